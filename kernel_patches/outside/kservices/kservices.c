/*
 * kservices: stands in for the services the array's kernel gives its modules.
 * Small and faithful: a log line per DBG_Log, an in-memory configuration store
 * (set from user space through the "config" parameter), an interface registry
 * the stand-in objects fill, requests from the slab and I/O queues on the
 * system work queue.
 */
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/outside/kservices/kservices_text.h"
#include "kernel_patches/env/kp_kallsyms.h"

#include <linux/ktime.h>
#include <linux/workqueue.h>

/* Provides the logging, configuration, interface lookup, request, queue and timer services that
   other modules link against through exported symbols. State lives in fixed-size static tables,
   where an unused slot is recognised by an empty field, and registering fails once a table is
   full. Queued items and cyclic timers run as delayed work on the system work queue, whereas the
   ZULT timers run straight from kernel timers. Users register handlers or methods before queueing
   or looking them up, and must take them back before their own code goes away. */
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Stand-in of the array kernel's services for the live patches");

/* Guards the configuration store, the interface registry and the choice of a timer slot in
   IOD_ModifyTimer. It is a spinlock, so nothing that sleeps may run under it. */
static DEFINE_SPINLOCK(s_lock);

/* Log and console. */
void DBG_Log(u32 mid, u32 level, const char *func, u32 line, u32 cls, const char *fmt, ...)
{
	va_list ap;
	char text[256];
	va_start(ap, fmt);
	/* Longer messages are cut to 255 characters. The newline is added by the printk below, so
	   callers leave it out. */
	vscnprintf(text, sizeof(text), fmt, ap);
	va_end(ap);
	printk(KERN_INFO "dbg[%u/%u/%u] %s:%u %s\n", mid, level, cls, func, line, text);
}
EXPORT_SYMBOL_GPL(DBG_Log);

/* Shared by both console functions, which start and end the va_list themselves. Unlike DBG_Log it
   adds no newline; the caller's format has to carry it. */
static void console_line(const char *fmt, va_list ap)
{
	char text[256];
	vscnprintf(text, sizeof(text), fmt, ap);
	printk(KERN_INFO "console: %s", text);
}

void DBG_Print(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	console_line(fmt, ap);
	va_end(ap);
}
EXPORT_SYMBOL_GPL(DBG_Print);

void DBG_PrintBuf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	console_line(fmt, ap);
	va_end(ap);
}
EXPORT_SYMBOL_GPL(DBG_PrintBuf);

/* Configuration store: file "" is the running configuration. */
#define CONF_ITEMS 32
struct conf_item {
	char file[64];
	char section[32];
	CST_ITEM_S item;
};
static struct conf_item s_conf[CONF_ITEMS];

/* The caller must hold s_lock, because the returned pointer leads into the shared table. The whole
   table is searched for an existing item before a free slot is claimed, so setting a key again
   reuses its slot. A new item gets only its names here; conf_set fills in the value. */
static struct conf_item *conf_find(const char *file, const char *section, const char *key, bool create)
{
	struct conf_item *free_slot = NULL;
	int i;
	for (i = 0; i < CONF_ITEMS; ++i) {
		struct conf_item *c = &s_conf[i];
		if (c->item.name[0] == '\0') {
			if (free_slot == NULL)
				free_slot = c;
			continue;
		}
		if (!strcmp(c->file, file) && !strcmp(c->section, section) && !strcmp(c->item.name, key))
			return c;
	}
	if (!create || free_slot == NULL)
		return NULL;
	/* strscpy cuts names to the field sizes. To be found again, a file name must stay under 64
	   characters and a section under 32. */
	strscpy(free_slot->file, file, sizeof(free_slot->file));
	strscpy(free_slot->section, section, sizeof(free_slot->section));
	strscpy(free_slot->item.name, key, sizeof(free_slot->item.name));
	return free_slot;
}

/* Fails only when the item is new and all slots are taken; an existing item can still be changed
   in a full table. */
static s32 conf_set(const char *file, const char *section, const char *key, const char *value)
{
	struct conf_item *c;
	s32 rc = -1;
	spin_lock(&s_lock);
	c = conf_find(file, section, key, true);
	if (c != NULL) {
		strscpy(c->item.value, value, sizeof(c->item.value));
		rc = 0;
	}
	spin_unlock(&s_lock);
	return rc;
}

/* Returns 1 when found and 0 when not, the reverse of the zero-for-success setters. On a miss item
   is left unwritten. The copy is made under the lock, so a concurrent conf_set cannot leave it
   half old and half new. */
u32 CST_GetItemFromFile(const char *file, const char *section, const char *key, CST_ITEM_S *item)
{
	struct conf_item *c;
	u32 found = 0;
	spin_lock(&s_lock);
	c = conf_find(file, section, key, false);
	if (c != NULL) {
		*item = c->item;
		found = 1;
	}
	spin_unlock(&s_lock);
	return found;
}
EXPORT_SYMBOL_GPL(CST_GetItemFromFile);

u32 CST_GetItem(const char *section, const char *key, CST_ITEM_S *item)
{
	return CST_GetItemFromFile("", section, key, item);
}
EXPORT_SYMBOL_GPL(CST_GetItem);

s32 CST_SetItem(const char *section, const CST_ITEM_S *item)
{
	return conf_set("", section, item->name, item->value);
}
EXPORT_SYMBOL_GPL(CST_SetItem);

s32 ECONF_ModifyConfig(const char *section, const char *key, const char *value)
{
	return conf_set("", section, key, value);
}
EXPORT_SYMBOL_GPL(ECONF_ModifyConfig);

/* "config" takes "FILE SECTION KEY VALUE" with FILE "-" for the running one. */
static int config_param_set(const char *val, const struct kernel_param *kp)
{
	/* Each buffer is one byte larger than its width in the sscanf format, for the terminator;
	   change both together. Words are split at white space, so a value cannot contain blanks.
	   Writing "- net mtu 9000" stores key mtu with value 9000 in section net of the running
	   configuration. */
	char file[64], section[32], key[33], value[257];
	if (sscanf(val, "%63s %31s %32s %256s", file, section, key, value) != 4)
		return -EINVAL;
	return conf_set(strcmp(file, "-") ? file : "", section, key, value) ? -ENOSPC : 0;
}
static const struct kernel_param_ops config_param_ops = { .set = config_param_set };
/* There is no get operation, and mode 0200 makes the parameter write-only for its owner. */
module_param_cb(config, &config_param_ops, NULL, 0200);

/* OS layer. */
u64 ZULT_StrToU64(const char *text) { return kservices_str_to_u64(text); }
EXPORT_SYMBOL_GPL(ZULT_StrToU64);
s64 ZULT_StrToS64(const char *text) { return kservices_str_to_s64(text); }
EXPORT_SYMBOL_GPL(ZULT_StrToS64);
s32 ZULT_IsUnsignedNumbericStr(const char *text) { return kservices_is_unsigned_str(text); }
EXPORT_SYMBOL_GPL(ZULT_IsUnsignedNumbericStr);
u64 ZULT_GetNanoSecond(void) { return ktime_get_ns(); }
EXPORT_SYMBOL_GPL(ZULT_GetNanoSecond);
u64 ZULT_GetMilliSecond(void) { return ktime_get_ns() / 1000000ULL; }
EXPORT_SYMBOL_GPL(ZULT_GetMilliSecond);
unsigned long ZULT_kallsyms_lookup_name(const char *name) { return kp_lookup_name(name); }
EXPORT_SYMBOL_GPL(ZULT_kallsyms_lookup_name);
s32 memset_s(void *dest, size_t destMax, int c, size_t count) { return kservices_memset_s(dest, destMax, c, count); }
EXPORT_SYMBOL_GPL(memset_s);
s32 memcpy_s(void *dest, size_t destMax, const void *src, size_t count) { return kservices_memcpy_s(dest, destMax, src, count); }
EXPORT_SYMBOL_GPL(memcpy_s);
void meminitial(void *dest, size_t count) { memset(dest, 0, count); }
EXPORT_SYMBOL_GPL(meminitial);
void set_bit_s(u32 nr, void *bitmap, u32 bits) { kservices_bit_s(nr, bitmap, bits, true); }
EXPORT_SYMBOL_GPL(set_bit_s);
void clear_bit_s(u32 nr, void *bitmap, u32 bits) { kservices_bit_s(nr, bitmap, bits, false); }
EXPORT_SYMBOL_GPL(clear_bit_s);

/* Interface registry. */
#define INTF_METHODS 64
struct intf_method {
	char intf[32];
	char method[48];
	void *fn;
};
static struct intf_method s_methods[INTF_METHODS];

/* A NULL fn marks a free slot, so names left behind by an unregistered method do no harm. The pair
   is not checked for duplicates: registering it twice takes two slots. */
s32 registerIntfMethod(const char *intf, const char *method, void *fn)
{
	s32 rc = -1;
	int i;
	spin_lock(&s_lock);
	for (i = 0; i < INTF_METHODS; ++i) {
		if (s_methods[i].fn == NULL) {
			strscpy(s_methods[i].intf, intf, sizeof(s_methods[i].intf));
			strscpy(s_methods[i].method, method, sizeof(s_methods[i].method));
			s_methods[i].fn = fn;
			rc = 0;
			break;
		}
	}
	spin_unlock(&s_lock);
	return rc;
}
EXPORT_SYMBOL_GPL(registerIntfMethod);

void unregisterIntfMethod(const char *intf, const char *method)
{
	int i;
	spin_lock(&s_lock);
	/* Goes through the whole table, so duplicates of the pair are removed together. */
	for (i = 0; i < INTF_METHODS; ++i)
		if (s_methods[i].fn != NULL && !strcmp(s_methods[i].intf, intf) && !strcmp(s_methods[i].method, method))
			s_methods[i].fn = NULL;
	spin_unlock(&s_lock);
}
EXPORT_SYMBOL_GPL(unregisterIntfMethod);

void *lookupIntfMethod(const char *intf, const char *method, u32 caller, u32 flag)
{
	void *fn = NULL;
	int i;
	spin_lock(&s_lock);
	/* The loop does not stop at a match, so among duplicates the one in the highest slot is
	   returned. The lock covers only the search: the caller must make sure the method's module
	   stays loaded while it uses the pointer. */
	for (i = 0; i < INTF_METHODS; ++i)
		if (s_methods[i].fn != NULL && !strcmp(s_methods[i].intf, intf) && !strcmp(s_methods[i].method, method))
			fn = s_methods[i].fn;
	spin_unlock(&s_lock);
	return fn;
}
EXPORT_SYMBOL_GPL(lookupIntfMethod);

/* I/O request framework. */
REQ_S *allocReq(REQ_S **out, u32 mid, const char *func, u32 line)
{
	/* GFP_ATOMIC lets callers that must not sleep allocate a request. The size depends on the
	   module id, and on failure both out and the return value are NULL. */
	REQ_S *req = kzalloc(kservicesReqSize(mid), GFP_ATOMIC);
	if (req != NULL)
		kservices_init_req(req, mid);
	if (out != NULL)
		*out = req;
	return req;
}
EXPORT_SYMBOL_GPL(allocReq);

void freeReq(REQ_S *req, const char *func, u32 line) { kfree(req); }
EXPORT_SYMBOL_GPL(freeReq);
void copyReq2Genio(const REQ_S *req, GENIO_S *io) { kservices_copy_req_to_genio(req, io); }
EXPORT_SYMBOL_GPL(copyReq2Genio);
void copyGenio2Req(const GENIO_S *io, REQ_S *req) { kservices_copy_genio_to_req(io, req); }
EXPORT_SYMBOL_GPL(copyGenio2Req);

/* A queued item is handed to the handler its module registered. */
#define IOD_MODULES 8
struct iod_module {
	u32 mid;
	void (*start)(void *item);
	void (*done)(void *item);
};
static struct iod_module s_iod[IOD_MODULES];

/* One is allocated for each queued item, so the same module can have many items waiting at once. */
struct iod_work {
	struct delayed_work work;
	void (*handler)(void *item);
	void *item;
};

s32 IOD_RegisterHandlers(u32 mid, void (*start)(void *), void (*done)(void *))
{
	int i;
	for (i = 0; i < IOD_MODULES; ++i) {
		/* A slot counts as free only when both handlers are NULL, so a module may register just
		   one of them. */
		if (s_iod[i].start == NULL && s_iod[i].done == NULL) {
			s_iod[i] = (struct iod_module){ mid, start, done };
			return 0;
		}
	}
	return -1;
}
EXPORT_SYMBOL_GPL(IOD_RegisterHandlers);

void IOD_UnregisterHandlers(u32 mid)
{
	int i;
	/* The slot is cleared before the flush, so iod_queue no longer finds a handler for this id
	   while the flush waits for work already on the system queue. The wait can sleep, and a
	   handler must not call this from that queue. */
	for (i = 0; i < IOD_MODULES; ++i)
		if (s_iod[i].mid == mid)
			s_iod[i] = (struct iod_module){ 0, NULL, NULL };
	flush_scheduled_work();
}
EXPORT_SYMBOL_GPL(IOD_UnregisterHandlers);

static void iod_run(struct work_struct *w)
{
	struct iod_work *iw = container_of(to_delayed_work(w), struct iod_work, work);
	/* The wrapper is freed only after the handler returns. The item itself is not touched
	   afterwards, so the handler may free it or queue it again. */
	iw->handler(iw->item);
	kfree(iw);
}

static s32 iod_queue(u32 mid, void *item, bool start, u32 delay_ms)
{
	void (*handler)(void *) = NULL;
	struct iod_work *iw;
	int i;
	for (i = 0; i < IOD_MODULES; ++i)
		if (s_iod[i].mid == mid)
			handler = start ? s_iod[i].start : s_iod[i].done;
	/* Refuses a module that has not registered the requested kind of handler, and a NULL item. On
	   any -1 the item was not queued and stays with the caller. */
	if (handler == NULL || item == NULL)
		return -1;
	iw = kmalloc(sizeof(*iw), GFP_ATOMIC);
	if (iw == NULL)
		return -1;
	INIT_DELAYED_WORK(&iw->work, iod_run);
	iw->handler = handler;
	iw->item = item;
	/* With a delay of 0 the work goes onto the queue at once, yet still runs in a worker and not
	   in the caller's context. */
	schedule_delayed_work(&iw->work, msecs_to_jiffies(delay_ms));
	return 0;
}

s32 IOD_AddStartQ(u32 mid, void *work) { return iod_queue(mid, work, true, 0); }
EXPORT_SYMBOL_GPL(IOD_AddStartQ);
s32 IOD_AddDoneQ(u32 mid, void *work) { return iod_queue(mid, work, false, 0); }
EXPORT_SYMBOL_GPL(IOD_AddDoneQ);
s32 IOD_AddDelayStartQ(u32 mid, u32 delayMs, void *work) { return iod_queue(mid, work, true, delayMs); }
EXPORT_SYMBOL_GPL(IOD_AddDelayStartQ);

/* Node identity and cluster maps (first 64 bits settable). */
static ushort local_nid;
module_param(local_nid, ushort, 0644);
/* 0x3 sets bits 0 and 1, so two nodes are present by default. */
static ulong normal_map = 0x3;
module_param(normal_map, ulong, 0644);
static ulong online_map = 0x3;
module_param(online_map, ulong, 0644);
static uint linked = 1;
module_param(linked, uint, 0644);

u16 getLocalNid(void) { return local_nid; }
EXPORT_SYMBOL_GPL(getLocalNid);

s32 getNormalManagerNodeMap(u64 map[8])
{
	/* The caller must provide all eight words; those after the first are always zero here. */
	memset(map, 0, 8 * sizeof(u64));
	map[0] = normal_map;
	return 0;
}
EXPORT_SYMBOL_GPL(getNormalManagerNodeMap);

s32 getOnlineManagerNodeMap(u64 map[8])
{
	memset(map, 0, 8 * sizeof(u64));
	map[0] = online_map;
	return 0;
}
EXPORT_SYMBOL_GPL(getOnlineManagerNodeMap);

s32 CLUSTER_IOD_INIT_LOOP_Timer(u32 which) { return 0; }
EXPORT_SYMBOL_GPL(CLUSTER_IOD_INIT_LOOP_Timer);

/* Archives and remote messages: opaque blocks here. */
void *newArchiveObj(u32 records, u32 items) { return kzalloc(16 + (size_t)records * items * 8, GFP_ATOMIC); }
EXPORT_SYMBOL_GPL(newArchiveObj);
void freeArchiveObj(void *archive) { kfree(archive); }
EXPORT_SYMBOL_GPL(freeArchiveObj);
void freeRemoteProcessMsg(void *msg) { kfree(msg); }
EXPORT_SYMBOL_GPL(freeRemoteProcessMsg);
void reportErrorInfo(u32 code, u32 kind, void *data, u32 len)
{
	printk(KERN_WARNING "error report %u kind %u\n", code, kind);
}
EXPORT_SYMBOL_GPL(reportErrorInfo);

/* Replication helpers. */
static u32 s_rep_start[128];
static u32 s_rep_back[128];
u32 GET_LINKED(void) { return linked; }
EXPORT_SYMBOL_GPL(GET_LINKED);
/* The service id is the file system id with bit 32 set: 5 becomes 0x100000005. getFsIdBySrvId gets
   5 back by dropping the upper half, and getObsIdBySrvId by flipping that bit. */
s32 getSrvIdByFsId(u32 fsId, u64 *srvId) { *srvId = 0x100000000ULL | fsId; return 0; }
EXPORT_SYMBOL_GPL(getSrvIdByFsId);
s32 getFsIdBySrvId(u64 srvId, u32 *fsId) { *fsId = (u32)srvId; return 0; }
EXPORT_SYMBOL_GPL(getFsIdBySrvId);
s32 getObsIdBySrvId(u64 srvId, u64 *volId) { *volId = srvId ^ 0x100000000ULL; return 0; }
EXPORT_SYMBOL_GPL(getObsIdBySrvId);
/* The mask keeps the shift within 32 bits, so bit 33 sets the same flag as bit 1. */
void repIoAdapterSetBit(void *req, u32 bit) { ((REQ_S *)req)->adapterFlags |= 1u << (bit & 31); }
EXPORT_SYMBOL_GPL(repIoAdapterSetBit);
void repIoIncStartCountInner(u32 slot) { s_rep_start[slot % 128]++; }
EXPORT_SYMBOL_GPL(repIoIncStartCountInner);
/* A negative delta lowers the unsigned counter through modular addition. */
void repIoIncBackCountInner(u32 slot, s32 delta) { s_rep_back[slot % 128] += delta; }
EXPORT_SYMBOL_GPL(repIoIncBackCountInner);

u8 g_isFtdsStatOn;
EXPORT_SYMBOL_GPL(g_isFtdsStatOn);
u8 g_isFtdsCountOn;
EXPORT_SYMBOL_GPL(g_isFtdsCountOn);
FTDS_INTF_S g_ftdsIntf;
EXPORT_SYMBOL_GPL(g_ftdsIntf);

/* Contexts, bucket locks, space objects, time of day. */
#include "kernel_patches/outside/kservices/kservices_ctx_impl.h"
/* SGLs, CRC-32C, XRB heads, locked lists, traces, request sizes. */
#include "kernel_patches/outside/kservices/kservices_xrb_impl.h"
/* Task steps, the microsecond clock, test-and-clear, the pool check table. */
#include "kernel_patches/outside/kservices/kservices_task_impl.h"

/* Timers. */
static void zult_timer_fire(struct timer_list *t)
{
	/* Recovers the enclosing ZULT_TIMER_S from its embedded timer. The handler runs in timer
	   context and must not sleep. */
	ZULT_TIMER_S *z = from_timer(z, t, timer);
	z->handler(z->data);
}

/* Only prepares the timer; ZULT_DbgAddTimer arms it. This must come first, and must not be
   repeated while the timer is pending. */
void ZULT_DbgInitTimer(ZULT_TIMER_S *timer, u32 periodMs, void *data, ZULT_TIMER_FN handler, const char *func, u32 line)
{
	timer_setup(&timer->timer, zult_timer_fire, 0);
	timer->periodMs = periodMs;
	timer->data = data;
	timer->handler = handler;
}
EXPORT_SYMBOL_GPL(ZULT_DbgInitTimer);

void ZULT_DbgAddTimer(ZULT_TIMER_S *timer, const char *func, u32 line)
{
	/* Fires once per call, so a handler that wants a period has to add the timer again. Adding a
	   pending timer moves its expiry instead of queueing it twice. */
	mod_timer(&timer->timer, jiffies + msecs_to_jiffies(timer->periodMs));
}
EXPORT_SYMBOL_GPL(ZULT_DbgAddTimer);

void ZULT_DbgDelTimer(ZULT_TIMER_S *timer)
{
	/* Also waits for a handler running on another CPU, after which the caller can release data.
	   The handler must not call this on its own timer, as it would wait for itself. */
	del_timer_sync(&timer->timer);
}
EXPORT_SYMBOL_GPL(ZULT_DbgDelTimer);

/* Cyclic I/O timers: the handler runs on the work queue once a cycle. */
#define IOD_TIMERS 16
struct iod_timer {
	bool used;
	u32 mid;
	u32 id;
	u32 cycle_ms;
	IOD_TIMER_FN handler;
	void *data;
	struct delayed_work work;
};
static struct iod_timer s_iod_timers[IOD_TIMERS];

static void iod_timer_run(struct work_struct *w)
{
	struct iod_timer *t = container_of(to_delayed_work(w), struct iod_timer, work);
	t->handler(t->data);
	/* Rearmed only after the handler returns, so runs of one timer do not overlap and the real
	   period is the cycle plus the handler's run time. cycle_ms is read afresh, so a change made
	   meanwhile applies to the next round. */
	schedule_delayed_work(&t->work, msecs_to_jiffies(t->cycle_ms));
}

s32 IOD_ModifyTimer(u32 mid, u32 timerId, u32 cycleMs, IOD_TIMER_FN handler, void *data)
{
	struct iod_timer *t = NULL, *free_slot = NULL;
	bool fresh = false;
	int i;

	/* A zero cycle would make the work requeue itself without pause. */
	if (cycleMs == 0 || handler == NULL)
		return -1;
	spin_lock(&s_lock);
	/* The search continues past a free slot, because the same mid and id may sit further on and
	   must be updated rather than duplicated. */
	for (i = 0; i < IOD_TIMERS; ++i) {
		if (s_iod_timers[i].used && s_iod_timers[i].mid == mid && s_iod_timers[i].id == timerId)
			t = &s_iod_timers[i];
		else if (!s_iod_timers[i].used && free_slot == NULL)
			free_slot = &s_iod_timers[i];
	}
	if (t == NULL && free_slot != NULL) {
		t = free_slot;
		t->used = true;
		t->mid = mid;
		t->id = timerId;
		/* Done only for a newly claimed slot; initialising work that is still pending would
		   corrupt the queue's bookkeeping. */
		INIT_DELAYED_WORK(&t->work, iod_timer_run);
		fresh = true;
	}
	if (t != NULL) {
		t->cycle_ms = cycleMs;
		t->handler = handler;
		t->data = data;
	}
	spin_unlock(&s_lock);
	if (t == NULL)
		return -1;
	/* A pending timer is moved to the new cycle, counted from now: one with 5000 ms left that is
	   changed to 100 ms fires after about 100 ms. */
	if (fresh)
		schedule_delayed_work(&t->work, msecs_to_jiffies(cycleMs));
	else
		mod_delayed_work(system_wq, &t->work, msecs_to_jiffies(cycleMs));
	return 0;
}
EXPORT_SYMBOL_GPL(IOD_ModifyTimer);

void IOD_DeleteTimer(u32 mid, u32 timerId)
{
	int i;
	for (i = 0; i < IOD_TIMERS; ++i) {
		struct iod_timer *t = &s_iod_timers[i];
		if (t->used && t->mid == mid && t->id == timerId) {
			/* Waits for a running handler and stops the work from requeueing itself, so a handler
			   must not delete its own timer. As this can sleep, s_lock is not held. The slot is
			   released only afterwards, so it cannot be claimed again while its work is still
			   active. */
			cancel_delayed_work_sync(&t->work);
			t->used = false;
		}
	}
}
EXPORT_SYMBOL_GPL(IOD_DeleteTimer);

static int __init kservices_init(void) { return 0; }
static void __exit kservices_exit(void)
{
	int i;
	/* Timers still in use must be stopped at unload, because iod_timer_run lies in this module.
	   Unused slots are skipped, since their work may never have been initialised. */
	for (i = 0; i < IOD_TIMERS; ++i)
		if (s_iod_timers[i].used)
			cancel_delayed_work_sync(&s_iod_timers[i].work);
}
module_init(kservices_init);
module_exit(kservices_exit);
