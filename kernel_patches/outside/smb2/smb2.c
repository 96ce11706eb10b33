/*
 * smb2 (stand-in): the open table, the SET_INFO handler table with results a
 * test or the trigger sets, and the original SET_INFO front end, which checks
 * BufferLength only when there is a connection.
 */
#include "kernel_patches/outside/smb2/smb2.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

SMB2_OPEN_S *g_smb2Opens[SMB2_OPENS];
s32 g_smb2HandlerResult[SMB2_INFO_TYPES];
u32 g_smb2HandlerStatus[SMB2_INFO_TYPES];
u32 g_smb2HandlerCalls[SMB2_INFO_TYPES];

KP_STANDIN s32 smb2_get_valid_open_and_update_cred(SMB2_REQ_CTX_S *ctx, const u8 *fileId, SMB2_OPEN_S **open)
{
	int i;
	(void)ctx;
	for (i = 0; i < SMB2_OPENS; ++i) {
		if (g_smb2Opens[i] != NULL && memcmp(g_smb2Opens[i]->fileId, fileId, SMB2_FILEID_LEN) == 0) {
			*open = g_smb2Opens[i];
			return NAS_OK;
		}
	}
	return SMB2_OPEN_NOT_FOUND;
}

KP_STANDIN s32 smb2_check_valid_fh(SMB2_FH_S *fh)
{
	return fh != NULL && fh->valid ? 0 : -1;
}

static s32 set_info_handler(SMB2_WORK_S *work, u32 type)
{
	g_smb2HandlerCalls[type]++;
	if (g_smb2HandlerStatus[type] != 0)
		work->ctx->status = g_smb2HandlerStatus[type];
	return g_smb2HandlerResult[type];
}

static s32 set_info_file(SMB2_WORK_S *work) { return set_info_handler(work, 1); }
static s32 set_info_fs(SMB2_WORK_S *work) { return set_info_handler(work, 2); }
static s32 set_info_security(SMB2_WORK_S *work) { return set_info_handler(work, 3); }
static s32 set_info_quota(SMB2_WORK_S *work) { return set_info_handler(work, 4); }

smb2_set_info_handler_t set_info_func[SMB2_INFO_TYPES] = {
	NULL, set_info_file, set_info_fs, set_info_security, set_info_quota,
};

/* The handler's own code without the error base. */
KP_STANDIN u32 smb2_error_code_get(s32 result)
{
	return result < 0 ? (u32)-result : (u32)result;
}

/* Names in logs: printable characters only. */
KP_STANDIN const char *smb_print_name_convert(const char *name, char *buf, u32 len)
{
	u32 i;
	if (buf == NULL || len == 0)
		return "";
	for (i = 0; name != NULL && name[i] != '\0' && i + 1 < len; ++i)
		buf[i] = (name[i] >= 0x20 && name[i] < 0x7f) ? name[i] : '?';
	buf[i] = '\0';
	return buf;
}

/* The front end before the patch. */
KP_STANDIN s32 KP_ORIGINAL(smb2_set_info_process)(SMB2_WORK_S *work)
{
	KP_ORIGINAL_CALLED();
	SMB2_REQ_CTX_S *ctx;
	SMB2_OPEN_S *open = NULL;
	u32 len;
	u8 type;
	s32 rc;

	if (work == NULL || work->ctx == NULL || work->ctx->req == NULL || work->ctx->rsp == NULL)
		return NAS_ERROR;
	ctx = work->ctx;
	rc = smb2_get_valid_open_and_update_cred(ctx, ctx->req + SMB2_SET_INFO_FILEID_OFF, &open);
	if (rc != NAS_OK)
		return rc;
	ctx->open = open;
	memcpy(&len, ctx->req + SMB2_SET_INFO_BUFLEN_OFF, sizeof(len));
	if (ctx->conn != NULL && (len == 0 || len > ctx->conn->maxTransactSize)) {
		ctx->status = STATUS_INVALID_PARAMETER;
		return NAS_ERROR;
	}
	type = ctx->req[SMB2_SET_INFO_INFOTYPE_OFF];
	if (type < 1 || type > 4) {
		ctx->status = STATUS_INVALID_PARAMETER;
		return NAS_ERROR;
	}
	rc = set_info_func[type] != NULL ? set_info_func[type](work) : 0;
	return rc;
}

#ifdef __KERNEL__
MODULE_LICENSE("GPL");

/* A SET_INFO without a connection and with BufferLength 0: the original passes
 * it to the handler (0), the patched front end refuses it (1, invalid parameter). */
static const char *smb2_trigger(void)
{
	static SMB2_FILE_INNER_S inner;
	static SMB2_FILE_S file = { &inner };
	static SMB2_OPEN_S open = { .fileId = { 7 }, .file = &file, .kind = 1 };
	static u8 body[SMB2_SET_INFO_REQ_LEN];
	static u8 rsp[8];
	SMB2_REQ_CTX_S ctx = { .req = body, .rsp = rsp };
	SMB2_WORK_S work = { &ctx };
	s32 rc;

	body[SMB2_SET_INFO_INFOTYPE_OFF] = 1;
	memcpy(body + SMB2_SET_INFO_FILEID_OFF, open.fileId, SMB2_FILEID_LEN);
	g_smb2Opens[0] = &open;
	rc = smb2_set_info_process(&work);
	g_smb2Opens[0] = NULL;
	if (rc == 0)
		return "original";
	if (rc == NAS_ERROR && ctx.status == STATUS_INVALID_PARAMETER)
		return "patched";
	return "unexpected";
}
KP_STANDIN_TRIGGER(smb2_trigger);
#endif
