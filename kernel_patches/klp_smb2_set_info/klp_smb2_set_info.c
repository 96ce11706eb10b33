/*
 * klp_smb2_set_info: the SET_INFO front end of smb2, which now refuses a
 * BufferLength of 0, or one above a fixed ceiling, also when the request has no
 * connection whose maximum transaction size could bound it.
 */
#include "kernel_patches/outside/smb2/smb2.h"
#include "kernel_patches/outside/nas/nas.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"

/*
 * Without a connection nothing negotiated bounds BufferLength; the bound is then
 * the largest maximum transaction size the server ever negotiates (8 MiB), so no
 * request can pass here that no connection could have carried.
 */
#define SMB2_SET_INFO_MAX_LEN_WITHOUT_CONN (8u * 1024 * 1024)

#define NAS_PROTO_TAG "NAS_PROTO"
/* Per-line buckets: context lines and failure lines. */
#define CONTEXT_BUCKET 5000
#define FAILURE_BUCKET 7500
#define NAME_TEXT_LEN 256

#define SMB2_BINDINGS(X)                                                           \
	X(smb2_get_valid_open_and_update_cred)                                     \
	X(smb2_check_valid_fh)                                                     \
	X(set_info_func)                                                           \
	X(smb2_error_code_get)                                                     \
	X(smb_print_name_convert)
KP_BINDINGS(SMB2_BINDINGS);

/*
 * Whether a line of level is written now, under the NAS log switches: the
 * function's debug flag writes it regardless; otherwise it needs the level, and
 * while rate limiting is on for its level its bucket must let it through. The
 * count of lines suppressed since the last one written is handed back.
 */
static bool nas_line_passes(struct kp_bucket *b, u32 level, u64 capacity, const char *func, u64 *suppressed)
{
	*suppressed = 0;
	if (naslog_func_debug_flag(func))
		return true;
	if (level < gLevel)
		return false;
	if (gLogRateLimitSwitch && level <= gLogRateLimitLevel) {
		if (!kp_bucket_take(b, capacity, capacity))
			return false;
		*suppressed = b->missed;
		b->missed = 0;
	}
	return true;
}

/* One line through its own bucket; a failure line (console) is copied to the
 * console with the count of lines its bucket holds back. */
#define NAS_PROTO_LOG(level, capacity, console, fmt, ...)                           \
	do {                                                                        \
		static struct kp_bucket bucket_;                                    \
		u64 suppressed_;                                                    \
		if (nas_line_passes(&bucket_, (level), (capacity), __func__, &suppressed_)) { \
			if (suppressed_ != 0)                                       \
				nas_log((level), NAS_PROTO_TAG, __func__, __LINE__, \
					"(%llu suppressed) " fmt, suppressed_, ##__VA_ARGS__); \
			else                                                        \
				nas_log((level), NAS_PROTO_TAG, __func__, __LINE__, fmt, ##__VA_ARGS__); \
		}                                                                   \
		if ((console) && gPrintMod != 0 && (level) >= gLevel)              \
			nas_console_print(fmt ", %llu suppressed.", ##__VA_ARGS__, bucket_.missed); \
	} while (0)

#define CONTEXT_LOG(fmt, ...) NAS_PROTO_LOG(NAS_LOG_WARN, CONTEXT_BUCKET, false, fmt, ##__VA_ARGS__)
#define FAILURE_LOG(fmt, ...) NAS_PROTO_LOG(NAS_LOG_ERROR, FAILURE_BUCKET, true, fmt, ##__VA_ARGS__)
#define DEBUG_LOG(fmt, ...) NAS_PROTO_LOG(NAS_LOG_DEBUG, CONTEXT_BUCKET, false, fmt, ##__VA_ARGS__)

/* A name for a log line, in a buffer of the caller's (or "" without one). */
static const char *name_text(const char *name, char *buf)
{
	return buf != NULL ? KP(smb_print_name_convert)(name, buf, NAME_TEXT_LEN) : "";
}

static void log_context(const SMB2_REQ_CTX_S *ctx)
{
	char *a = nas_mem_zalloc(NAME_TEXT_LEN);
	char *b = nas_mem_zalloc(NAME_TEXT_LEN);
	const SMB2_OPEN_S *open = ctx->open;

	if (ctx->conn != NULL)
		CONTEXT_LOG("Io:%x, cid:%x, neg:%x, flags:%x, rip:%s, lip:%s.", ctx->ioId, ctx->conn->id,
			    ctx->conn->dialect, ctx->conn->flags, ctx->conn->rip, ctx->conn->lip);
	else
		CONTEXT_LOG("SMB2_WARN:Conntion is NULL.");
	if (ctx->sess != NULL)
		CONTEXT_LOG("Io:%x, sid:%x, state:%x, flags:%x, uname:%s, dname:%s. ", ctx->ioId,
			    (u32)ctx->sess->id, ctx->sess->state, ctx->sess->flags,
			    name_text(ctx->sess->uname, a), name_text(ctx->sess->dname, b));
	else
		CONTEXT_LOG("SMB2_WARN:Session is NULL.");
	if (ctx->tree != NULL && ctx->tree->share != NULL)
		CONTEXT_LOG("Io:%x, tid:%x, flags:%x, acc:%x, fsid:%x, shr:%s. ", ctx->ioId, ctx->tree->tid,
			    ctx->tree->flags, ctx->tree->access, ctx->tree->fsid,
			    name_text(ctx->tree->share->name, a));
	else
		CONTEXT_LOG("SMB2_WARN:Tree or Share is NULL.");
	if (open != NULL && open->path[0] != '\0')
		CONTEXT_LOG("Io:%x, did:%llu, dh:%d, ph:%d, flags:%x, acc:%x, modbit:%x, path:%s. ", ctx->ioId,
			    open->did, open->dh, open->ph, open->flags, open->access, open->modbit,
			    name_text(open->path, a));
	else if (open != NULL)
		CONTEXT_LOG("Io:%x, did:%llu, dh:%d, ph:%d, flags:%x, acc:%x, modbit:%x. ", ctx->ioId,
			    open->did, open->dh, open->ph, open->flags, open->access, open->modbit);
	else
		CONTEXT_LOG("SMB2_WARN:Open is NULL.");
	nas_mem_free(a);
	nas_mem_free(b);
}

/* A refusal after the open is known: context, failure line, status, result 1. */
static s32 refuse(SMB2_REQ_CTX_S *ctx, u32 status)
{
	ctx->status = status;
	log_context(ctx);
	FAILURE_LOG("Io:%x, cmd:%x, tenant_id:%u, Result %d,err %d,ret %s.", ctx->ioId, ctx->cmd,
		    ctx->tenantId, 0, (s32)status, "NAS_ERROR");
	return NAS_ERROR;
}

/* BufferLength within what the request may carry: not 0, and at most the
 * connection's maximum transaction size, or the fixed ceiling without one. */
static bool buffer_length_ok(const SMB2_REQ_CTX_S *ctx, u32 len)
{
	u32 max = ctx->conn != NULL ? ctx->conn->maxTransactSize : SMB2_SET_INFO_MAX_LEN_WITHOUT_CONN;
	return len != 0 && len <= max;
}

s32 smb2_set_info_process(SMB2_WORK_S *work)
{
	SMB2_REQ_CTX_S *ctx;
	SMB2_OPEN_S *open = NULL;
	const struct nas_entry *entry;
	const char *entry_name;
	u32 len;
	u8 type;
	s32 rc;

	if (work == NULL) {
		NAS_PROTO_LOG(NAS_LOG_ERROR, FAILURE_BUCKET, false, "Err: %s is NULL, return %s.", "pReq", "NAS_ERROR");
		return NAS_ERROR;
	}
	ctx = work->ctx;
	if (ctx == NULL) {
		NAS_PROTO_LOG(NAS_LOG_ERROR, FAILURE_BUCKET, false, "Err: %s is NULL, return %s.", "request", "NAS_ERROR");
		return NAS_ERROR;
	}
	if (ctx->req == NULL || ctx->rsp == NULL) {
		log_context(ctx);
		FAILURE_LOG("Io:%x, cmd:%x, tenant_id:%u, %s is NULL,ret:%s.", ctx->ioId, ctx->cmd, ctx->tenantId,
			    ctx->req == NULL ? "req" : "res", "NAS_ERROR");
		return NAS_ERROR;
	}

	rc = KP(smb2_get_valid_open_and_update_cred)(ctx, ctx->req + SMB2_SET_INFO_FILEID_OFF, &open);
	if (rc != NAS_OK) {
		NAS_PROTO_LOG(NAS_LOG_ERROR, FAILURE_BUCKET, false, "Err: %s is FAILD,return %s.", "NAS_OK != ret", "ret");
		return rc;
	}
	ctx->open = open;

	if ((ctx->tree != NULL && ctx->tree->share != NULL &&
	     (ctx->tree->share->type & 0xF) == SMB2_SHARE_TYPE_UNSUPPORTED) ||
	    open->file == NULL) {
		ctx->status = STATUS_NOT_SUPPORTED;
		return NAS_ERROR;
	}

	memcpy(&len, ctx->req + SMB2_SET_INFO_BUFLEN_OFF, sizeof(len));
	if (!buffer_length_ok(ctx, len)) {
		ctx->status = STATUS_INVALID_PARAMETER;
		log_context(ctx);
		FAILURE_LOG("Io:%x, cmd:%x, tenant_id:%u, Size %u,len %u.", ctx->ioId, ctx->cmd, ctx->tenantId,
			    ctx->conn != NULL ? ctx->conn->maxTransactSize : SMB2_SET_INFO_MAX_LEN_WITHOUT_CONN, len);
		return NAS_ERROR;
	}

	if (open->file->inner != NULL && open->file->inner->mark == SMB2_FILE_READONLY_MARK)
		return refuse(ctx, STATUS_ACCESS_DENIED);
	if ((open->kind & 0xF) == SMB2_OPEN_KIND_CHECK_FH && KP(smb2_check_valid_fh)(&open->fh) != 0)
		return refuse(ctx, STATUS_OBJECT_NAME_NOT_FOUND);
	type = ctx->req[SMB2_SET_INFO_INFOTYPE_OFF];
	if (type < 1 || type > 4)
		return refuse(ctx, STATUS_INVALID_PARAMETER);

	entry = open->fh.entry;
	entry_name = nas_entry_name_get(entry);
	DEBUG_LOG("%llu, %llu, %s, %llu", open->did, open->pid, entry_name != NULL ? entry_name : "NULL",
		  entry != NULL ? entry->number : 0ULL);

	rc = KP(set_info_func)[type] != NULL ? KP(set_info_func)[type](work) : 0;
	DEBUG_LOG("set info result: %d", rc);

	if (rc == SMB2_SET_INFO_PENDING || rc == NAS_OK)
		return rc;
	if (ctx->status == 0)
		ctx->status = NT_STATUS_ERROR_BASE + KP(smb2_error_code_get)(rc);
	return NAS_ERROR;
}

#include "kernel_patches/env/kp_patch.h"

KP_FORCE("smb2_set_info_process");
KP_LIVEPATCH("smb2", KP_REPLACE(smb2_set_info_process));
