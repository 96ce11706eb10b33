/*
 * The asynchronous-work services of kservices_ctx.h, one implementation for the
 * kernel stand-in (included by kservices.c) and the logic tests' environment
 * (env/kservices_ctx_user.c). Included once per program.
 */
#include "kernel_patches/outside/kservices/kservices_ctx.h"
#include "kernel_patches/outside/kservices/kservices.h"

/* Drives contexts through their step tables: an allocated context gets its table from
   initContextSafe, then enters context_run either at once or from the dispatched list. The loop
   runs a row's action and then its check until a row waits or the context ends. callbackContext
   re-enters a waiting context, and a finished child resumes its parent the same way. Around this
   sit small in-memory services (bucket lock, space-object rows, counters, clock, ordered list),
   with most of their state in g_kservicesCtx. */
struct kservices_ctx_state g_kservicesCtx;
static DEFINE_SPINLOCK(s_ctx_lock);

#ifdef __KERNEL__
#include <linux/ktime.h>
#include <linux/workqueue.h>
static void kservices_ctx_drain(struct work_struct *w) { kservicesRunDispatched(); }
static DECLARE_WORK(s_ctx_work, kservices_ctx_drain);
#endif

void kservicesCtxReset(void)
{
	memset(&g_kservicesCtx, 0, sizeof(g_kservicesCtx));
	/* The memset leaves null links in the list head, so it must be made a valid empty list again. */
	INIT_LIST_HEAD(&g_kservicesCtx.dispatched);
}

/* The list of dispatched contexts, set up on first use. */
static struct list_head *dispatched_list(void)
{
	/* A zeroed static head has null links. Both callers hold s_ctx_lock, so the first-use setup
	   cannot race. */
	if (g_kservicesCtx.dispatched.next == NULL)
		INIT_LIST_HEAD(&g_kservicesCtx.dispatched);
	return &g_kservicesCtx.dispatched;
}

static CONTEXT_S *context_alloc(CONTEXT_S *parent, u32 size, u32 mid)
{
	CONTEXT_S *ctx;
	if (g_kservicesCtx.allocFailures > 0) {
		g_kservicesCtx.allocFailures--;
		return NULL;
	}
	/* One block holds the context and, right behind it, its private data, so a single kfree
	   releases both. Zeroing leaves steps null, which is how the run, dispatch and callback calls
	   recognise a context without a step table. */
	ctx = (CONTEXT_S *)kzalloc(sizeof(*ctx) + size, GFP_ATOMIC);
	if (ctx == NULL)
		return NULL;
	ctx->parent = parent;
	ctx->mid = mid;
	ctx->size = size;
	ctx->next = -1;
	INIT_LIST_HEAD(&ctx->dispatched);
	ctx->data = ctx + 1;
	g_kservicesCtx.contextsLive++;
	return ctx;
}

CONTEXT_S *allocContextAndScheduler(void *sched, u32 size, u32 prio, s32 cpu, u32 mid, const char *func)
{
	(void)sched, (void)prio, (void)cpu, (void)func;
	return context_alloc(NULL, size, mid);
}
EXPORT_SYMBOL_GPL(allocContextAndScheduler);

CONTEXT_S *allocContextFromParent(CONTEXT_S *parent, u32 size, s32 cpu, u32 mid, const char *func)
{
	(void)cpu, (void)func;
	return context_alloc(parent, size, mid);
}
EXPORT_SYMBOL_GPL(allocContextFromParent);

s32 initContextSafe(CONTEXT_S *ctx, const CONTEXT_STEP_S *steps, u32 stepNum)
{
	if (ctx == NULL || steps == NULL || stepNum == 0)
		return -1;
	/* Only the pointer is kept, so the table must outlive the context. */
	ctx->steps = steps;
	ctx->stepNum = stepNum;
	ctx->cur = 0;
	ctx->next = -1;
	return 0;
}
EXPORT_SYMBOL_GPL(initContextSafe);

void *getDataSafe(CONTEXT_S *ctx)
{
	return ctx != NULL ? ctx->data : NULL;
}
EXPORT_SYMBOL_GPL(getDataSafe);

/* Only records the row; context_check makes the move once the current check has run. With ids 10,
   20, 30, asking for 30 sets next to 2. An unknown id returns -1 and leaves next as it was. */
s32 gotoStepSafe(CONTEXT_S *ctx, u32 stepId)
{
	u32 i;
	for (i = 0; i < ctx->stepNum; ++i) {
		if (ctx->steps[i].id == stepId) {
			ctx->next = (s32)i;
			return 0;
		}
	}
	return -1;
}
EXPORT_SYMBOL_GPL(gotoStepSafe);

/* The context is over: it goes, and its parent resumes. */
static void context_finish(CONTEXT_S *ctx)
{
	CONTEXT_S *parent = ctx->parent;
	/* Context data is found by the context's address, so it has to go before that address can be
	   reused by a new allocation. */
	kservicesFreeContextData(ctx);
	kfree(ctx);
	g_kservicesCtx.contextsLive--;
	if (parent != NULL)
		callbackContext(parent);
}

/* The check of the current step; false when the context ended. */
static bool context_check(CONTEXT_S *ctx)
{
	const CONTEXT_STEP_S *step = &ctx->steps[ctx->cur];
	s32 rc = step->check != NULL ? step->check(ctx) : CONTEXT_GO_ON;
	if (rc == CONTEXT_END) {
		context_finish(ctx);
		return false;
	}
	/* Any answer but CONTEXT_END moves on. From row 1, next = -1 leads to row 2, while next = 0
	   loops back to row 0. */
	ctx->cur = ctx->next >= 0 ? (u32)ctx->next : ctx->cur + 1;
	ctx->next = -1;
	return true;
}

/* Runs steps until one waits or the context ends. A waiting action's operation
 * may already have resumed (and even ended) the context: it is not touched
 * after an action answered WAIT. */
static void context_run(CONTEXT_S *ctx)
{
	for (;;) {
		const CONTEXT_STEP_S *step;
		s32 rc = CONTEXT_GO_ON;
		/* Running past the last row ends the context just as CONTEXT_END does. */
		if (ctx->cur >= ctx->stepNum) {
			context_finish(ctx);
			return;
		}
		step = &ctx->steps[ctx->cur];
		ctx->next = -1;
		if (step->action != NULL)
			rc = step->action(ctx);
		if (rc == CONTEXT_WAIT)
			return;
		if (rc == CONTEXT_END) {
			context_finish(ctx);
			return;
		}
		if (!context_check(ctx))
			return;
	}
}

void executeContextWithLoc(CONTEXT_S *ctx, const char *func, u32 line)
{
	(void)func, (void)line;
	if (ctx != NULL && ctx->steps != NULL)
		context_run(ctx);
}
EXPORT_SYMBOL_GPL(executeContextWithLoc);

s32 dispatchContextToIodWithLoc(CONTEXT_S *ctx, const char *func, u32 line)
{
	(void)func, (void)line;
	if (ctx == NULL || ctx->steps == NULL)
		return -1;
	spin_lock(&s_ctx_lock);
	list_add_tail(&ctx->dispatched, dispatched_list());
	spin_unlock(&s_ctx_lock);
#ifdef __KERNEL__
	/* Scheduled after the list insertion, so the worker finds the context. Outside the kernel
	   nothing runs until kservicesRunDispatched is called. */
	schedule_work(&s_ctx_work);
#endif
	return 0;
}
EXPORT_SYMBOL_GPL(dispatchContextToIodWithLoc);

int kservicesRunDispatched(void)
{
	int n = 0;
	for (;;) {
		CONTEXT_S *ctx = NULL;
		spin_lock(&s_ctx_lock);
		if (!list_empty(dispatched_list())) {
			ctx = list_first_entry(dispatched_list(), CONTEXT_S, dispatched);
			/* Unlinked and run without the lock, because a step may dispatch again and take
			   s_ctx_lock itself. Contexts added meanwhile are also run and counted by this call. */
			list_del_init(&ctx->dispatched);
		}
		spin_unlock(&s_ctx_lock);
		if (ctx == NULL)
			return n;
		context_run(ctx);
		n++;
	}
}

/* The operation a waiting step started is over: its check decides, then the
 * context goes on. */
void callbackContext(CONTEXT_S *ctx)
{
	if (ctx == NULL || ctx->steps == NULL)
		return;
	/* Waiting did not advance cur, so this is the check of the row that waited. On false the
	   context is already freed. */
	if (context_check(ctx))
		context_run(ctx);
}
EXPORT_SYMBOL_GPL(callbackContext);

/* Never waits for the holder: 0 means taken, -1 means already held. The spinlock covers just the
   flag, so the hold itself can span steps and threads. */
s32 asyncWriteLock(ASYNC_WRITE_LOCK_S *lock)
{
	s32 rc = -1;
	spin_lock(&lock->lock);
	if (!lock->held) {
		lock->held = 1;
		rc = 0;
	}
	spin_unlock(&lock->lock);
	return rc;
}
EXPORT_SYMBOL_GPL(asyncWriteLock);

void asyncWriteUnlock(ASYNC_WRITE_LOCK_S *lock)
{
	spin_lock(&lock->lock);
	lock->held = 0;
	spin_unlock(&lock->lock);
}
EXPORT_SYMBOL_GPL(asyncWriteUnlock);

struct kservices_spc_object *kservicesSpcObject(u64 objId)
{
	int i;
	struct kservices_spc_object *free_row = NULL;
	for (i = 0; i < KSERVICES_SPC_OBJECTS; ++i) {
		struct kservices_spc_object *o = &g_kservicesCtx.objects[i];
		if (o->objId == objId)
			return o;
		/* The free row is only remembered, since a later row may already carry this id. With all
		   eight rows taken by other ids the result is null. */
		if (o->objId == 0 && free_row == NULL)
			free_row = o;
	}
	if (free_row != NULL)
		free_row->objId = objId;
	return free_row;
}

void getObjectMaxLogicOffset(SPC_MAX_OFFSET_REQ_S *req, s32 *result, CONTEXT_S *ctx)
{
	struct kservices_spc_object *o = kservicesSpcObject(req->objId);
	s32 rc = o != NULL ? o->maxOffsetResult : -1;
	if (rc == 0)
		req->maxLogicOffset = o->maxLogicOffset;
	*result = rc;
	/* The result is stored first because the resumed check may read it. The context resumes, and
	   may end, inside this call, so the action that made it must answer CONTEXT_WAIT and leave the
	   context alone. */
	callbackContext(ctx);
}
EXPORT_SYMBOL_GPL(getObjectMaxLogicOffset);

void setObjectSizeImpl(SPC_SET_SIZE_REQ_S *req, s32 *result, CONTEXT_S *ctx)
{
	struct kservices_spc_object *o = kservicesSpcObject(req->objId);
	s32 rc = o != NULL ? o->setSizeResult : -1;
	if (o != NULL) {
		/* Counts failed attempts too; the size changes only on success. */
		o->setSizeCalls++;
		if (rc == 0)
			o->size = req->size;
	}
	*result = rc;
	callbackContext(ctx);
}
EXPORT_SYMBOL_GPL(setObjectSizeImpl);

u64 getSpcObjectSize(void *objSet, u64 objId)
{
	(void)objSet;
	struct kservices_spc_object *o = kservicesSpcObject(objId);
	return o != NULL ? o->size : 0;
}
EXPORT_SYMBOL_GPL(getSpcObjectSize);

void releaseSpcObjectBonusImpl(void *bonus)
{
	if (bonus != NULL)
		g_kservicesCtx.bonusesReleased++;
}
EXPORT_SYMBOL_GPL(releaseSpcObjectBonusImpl);

void cancelSpcHandleImpl(SPC_HANDLE_S *handle)
{
	if (handle == NULL)
		return;
	handle->cancelled = 1;
	g_kservicesCtx.handlesCancelled++;
}
EXPORT_SYMBOL_GPL(cancelSpcHandleImpl);

void enableSpcHandleUsingRsvCapacity(SPC_HANDLE_S *handle, u32 kind)
{
	if (handle != NULL)
		handle->rsvCapacity = kind;
}
EXPORT_SYMBOL_GPL(enableSpcHandleUsingRsvCapacity);

void volsIncStartCountIntf(u32 id, u32 sub)
{
	(void)sub;
	/* Ids 512 apart share a counter: 513 counts in slot 1. */
	g_kservicesCtx.startCount[id % 512]++;
}
EXPORT_SYMBOL_GPL(volsIncStartCountIntf);

void volsIncBackCountIntf(u32 id, u32 sub, s32 result)
{
	(void)sub, (void)result;
	g_kservicesCtx.backCount[id % 512]++;
}
EXPORT_SYMBOL_GPL(volsIncBackCountIntf);

void do_gettimeofday(struct kp_timeval *tv)
{
#ifdef __KERNEL__
	struct timespec64 ts;
	ktime_get_real_ts64(&ts);
	tv->tv_sec = ts.tv_sec;
	tv->tv_usec = ts.tv_nsec / 1000;
#else
	*tv = g_kservicesCtx.now;
#endif
}
EXPORT_SYMBOL_GPL(do_gettimeofday);

/* ---- Ordered trees ---- */
void rbTreeInit(RB_TREE_S *tree)
{
	spin_lock_init(&tree->lock);
	INIT_LIST_HEAD(&tree->nodes);
}
EXPORT_SYMBOL_GPL(rbTreeInit);

void rbTreeInsert(RB_TREE_S *tree, RB_TREE_NODE_S *node)
{
	struct list_head *at = &tree->nodes;
	RB_TREE_NODE_S *n;
	list_for_each_entry(n, &tree->nodes, link) {
		/* The strict comparison puts a new node behind those with an equal key: adding 20 to 10,
		   20, 30 inserts it before 30. Without a larger key, it goes to the end. */
		if (n->key > node->key) {
			at = &n->link;
			break;
		}
	}
	list_add_tail(&node->link, at);
}
EXPORT_SYMBOL_GPL(rbTreeInsert);

void rbTreeErase(RB_TREE_S *tree, RB_TREE_NODE_S *node)
{
	(void)tree;
	list_del_init(&node->link);
}
EXPORT_SYMBOL_GPL(rbTreeErase);

/* Every node in key order; a handler's result does not stop the walk. */
s32 scanRbTreewithFuncIntf(RB_TREE_S *root, RB_SCAN_FN fn, void *ctx)
{
	RB_TREE_NODE_S *n, *next;
	if (root == NULL || fn == NULL)
		return -1;
	/* The next node is read before the handler runs, so the handler may unlink or free the node it
	   is given, but not the following one. */
	list_for_each_entry_safe(n, next, &root->nodes, link)
		fn(n, ctx);
	return 0;
}
EXPORT_SYMBOL_GPL(scanRbTreewithFuncIntf);

/* The grain of thin LUNs, in sectors. */
u32 g_thinLunGrainSize = 128;
EXPORT_SYMBOL_GPL(g_thinLunGrainSize);
