/*
 * smb2, the SMB2 protocol server of the array's file service: the records its
 * SET_INFO front end touches (by meaning) and the functions and data a patch
 * calls. The stand-in module is smb2.c.
 */
#ifndef SMB2_H
#define SMB2_H

#include "kernel_patches/env/kp_env.h"
#include "kernel_patches/outside/nas/nas.h"

#ifdef __cplusplus
extern "C" {
#endif

/* NT status codes set by the front end. */
#define STATUS_NOT_SUPPORTED 0xC00000BBu
#define STATUS_INVALID_PARAMETER 0xC000000Du
#define STATUS_ACCESS_DENIED 0xC0000022u
#define STATUS_OBJECT_NAME_NOT_FOUND 0xC0000034u
#define NT_STATUS_ERROR_BASE 0xC0000000u

#define NAS_OK 0
#define NAS_ERROR 1
/* The handler result passed back unchanged. */
#define SMB2_SET_INFO_PENDING 7

/* The SET_INFO request body: InfoType byte at 2, BufferLength at 4, FileId at 16. */
#define SMB2_SET_INFO_INFOTYPE_OFF 2
#define SMB2_SET_INFO_BUFLEN_OFF 4
#define SMB2_SET_INFO_FILEID_OFF 16
#define SMB2_FILEID_LEN 16
#define SMB2_SET_INFO_REQ_LEN 32
#define SMB2_INFO_TYPES 5 /* handler table: index 0 unused, 1 to 4 */

/* A share type the front end does not serve SET_INFO on. */
#define SMB2_SHARE_TYPE_UNSUPPORTED 3
/* The open kind whose file handle must be checked. */
#define SMB2_OPEN_KIND_CHECK_FH 0
/* The mark of a file that may not be changed. */
#define SMB2_FILE_READONLY_MARK ((u64)-3)

typedef struct SMB2_CONN_S {
	u32 maxTransactSize;
	u32 id;
	u16 dialect;
	u32 flags;
	char rip[48];
	char lip[48];
} SMB2_CONN_S;

typedef struct SMB2_SESSION_S {
	u64 id;
	u8 state;
	u32 flags;
	char uname[64];
	char dname[64];
} SMB2_SESSION_S;

typedef struct SMB2_SHARE_S {
	u32 type; /* low four bits */
	char name[64];
} SMB2_SHARE_S;

typedef struct SMB2_TREE_S {
	u32 tid;
	u32 flags;
	u32 access;
	u32 fsid;
	SMB2_SHARE_S *share;
} SMB2_TREE_S;

typedef struct SMB2_FILE_INNER_S {
	u64 reserved[2];
	u64 mark; /* SMB2_FILE_READONLY_MARK: may not be changed */
} SMB2_FILE_INNER_S;

typedef struct SMB2_FILE_S {
	SMB2_FILE_INNER_S *inner;
} SMB2_FILE_S;

typedef struct SMB2_FH_S {
	u32 valid;
	struct nas_entry *entry;
} SMB2_FH_S;

typedef struct SMB2_OPEN_S {
	u8 fileId[SMB2_FILEID_LEN];
	SMB2_FILE_S *file;
	u32 kind; /* low four bits */
	SMB2_FH_S fh;
	u64 did;
	u64 pid;
	u8 dh;
	u8 ph;
	u32 flags;
	u32 access;
	u32 modbit;
	char path[128];
} SMB2_OPEN_S;

typedef struct SMB2_REQ_CTX_S {
	const u8 *req;
	void *rsp;
	SMB2_OPEN_S *open;
	SMB2_CONN_S *conn;
	SMB2_SESSION_S *sess;
	SMB2_TREE_S *tree;
	u16 cmd;
	u32 status;
	u32 ioId;
	u32 tenantId;
} SMB2_REQ_CTX_S;

typedef struct SMB2_WORK_S {
	SMB2_REQ_CTX_S *ctx;
} SMB2_WORK_S;

typedef s32 (*smb2_set_info_handler_t)(SMB2_WORK_S *work);

/* Replaced by klp_smb2_set_info. */
s32 smb2_set_info_process(SMB2_WORK_S *work);

/* Called by the patch. */
s32 smb2_get_valid_open_and_update_cred(SMB2_REQ_CTX_S *ctx, const u8 *fileId, SMB2_OPEN_S **open);
s32 smb2_check_valid_fh(SMB2_FH_S *fh);
extern smb2_set_info_handler_t set_info_func[SMB2_INFO_TYPES];
u32 smb2_error_code_get(s32 result);
const char *smb_print_name_convert(const char *name, char *buf, u32 len);

/* The stand-in's open table and handler results (for tests and the trigger). */
#define SMB2_OPENS 8
extern SMB2_OPEN_S *g_smb2Opens[SMB2_OPENS];
extern s32 g_smb2HandlerResult[SMB2_INFO_TYPES];
extern u32 g_smb2HandlerStatus[SMB2_INFO_TYPES];
extern u32 g_smb2HandlerCalls[SMB2_INFO_TYPES];
/* The error code of a failed open lookup. */
#define SMB2_OPEN_NOT_FOUND 0x34

#ifdef __cplusplus
}
#endif

#endif
