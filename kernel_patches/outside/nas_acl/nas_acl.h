/*
 * nas_acl, the ACL and user-mapping module of the NAS file service: its cache
 * nodes and forward cookies, the XDR encoder it carries (RFC 4506), and its
 * netlink upcall to the user-space configuration service.
 */
#ifndef NAS_ACL_H
#define NAS_ACL_H

#include "kernel_patches/env/kp_env.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NAS_AF_INET 2
#define NAS_AF_INET6 10
#define NAS_INET6_ADDRSTRLEN 48
#define NAS_ACL_UPCALL_USERMAP 13

/* A user-mapping cache node: whose mapping, asked from which client. */
typedef struct nas_usermap_node {
	u32 tenantid;
	u32 uid;
	struct {
		u16 family;
		u8 addr[16];
	} ip;
} nas_usermap_node_t;

/* A forwarded request's cookie: the id to map, for which client. */
typedef struct nas_usermap_cookie {
	u32 id;
	u32 kind; /* non-zero: by user id (operation 1), else by group (2) */
	u32 tenantId;
	char *clientIp;
} nas_usermap_cookie_t;

/* XDR streams over memory. */
enum xdr_op { XDR_ENCODE = 0, XDR_DECODE = 1 };
typedef struct XDR XDR;
struct xdr_ops {
	u32 (*x_getpostn)(const XDR *xdrs);
	void (*x_destroy)(XDR *xdrs);
};
struct XDR {
	enum xdr_op x_op;
	const struct xdr_ops *x_ops;
	char *x_base;
	u32 x_pos;
	u32 x_size;
};

void xdrmem_create(XDR *xdrs, char *buf, u32 size, enum xdr_op op);
/* Non-zero on success; nothing is written past the stream's buffer. */
int xdr_uint32_t(XDR *xdrs, uint32_t *v);
int xdr_uint64_t(XDR *xdrs, uint64_t *v);
int xdr_string(XDR *xdrs, char **s, u32 maxsize);

typedef void (*nas_acl_upcall_cb)(const void *answer, u32 len, void *context);
int nas_acl_cfg_upcall_netlink_async(u32 type, const char *msg, u32 len, nas_acl_upcall_cb cb, void *context);
void usermap_node_get_from_userspace_async_callback(const void *answer, u32 len, void *context);
void usermap_forward_get_by_id_from_userspace_cb(const void *answer, u32 len, void *context);

int usermap_node_get_from_userspace_async(nas_usermap_node_t *node);
int usermap_forward_get_by_id_from_userspace(nas_usermap_cookie_t *cookie);

/* The stand-in's record of the last upcall, and what the next one answers. */
struct nas_acl_upcall {
	u32 calls;
	u32 type;
	u32 len;
	u8 msg[128];
	nas_acl_upcall_cb cb;
	void *context;
};
extern struct nas_acl_upcall g_nasAclUpcall;
extern int g_nasAclUpcallResult;
/* Streams created and not yet destroyed. */
extern int g_nasAclStreamsLive;

#ifdef __cplusplus
}
#endif

#endif
