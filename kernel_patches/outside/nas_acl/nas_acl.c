/*
 * nas_acl (stand-in): the XDR encoder over memory, the upcall (which keeps a
 * copy of the last message and answers what a test sets), the callbacks, and
 * the originals of the two replaced queries.
 */
#include "kernel_patches/outside/nas_acl/nas_acl.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_standin.h"

/* The stand-in keeps the object's signatures; some arguments go unused. */
#pragma GCC diagnostic ignored "-Wunused-parameter"

struct nas_acl_upcall g_nasAclUpcall;
int g_nasAclUpcallResult;
int g_nasAclStreamsLive;

static u32 xdrmem_getpos(const XDR *xdrs)
{
	return xdrs->x_pos;
}

static void xdrmem_destroy(XDR *xdrs)
{
	g_nasAclStreamsLive--;
	xdrs->x_base = NULL;
}

static const struct xdr_ops s_xdrmem_ops = { xdrmem_getpos, xdrmem_destroy };

KP_STANDIN void xdrmem_create(XDR *xdrs, char *buf, u32 size, enum xdr_op op)
{
	xdrs->x_op = op;
	xdrs->x_ops = &s_xdrmem_ops;
	xdrs->x_base = buf;
	xdrs->x_pos = 0;
	xdrs->x_size = size;
	g_nasAclStreamsLive++;
}

/* Room for n more bytes: where they go, or NULL. */
static u8 *xdr_room(XDR *xdrs, u32 n)
{
	u8 *at;
	if (xdrs->x_op != XDR_ENCODE || xdrs->x_base == NULL || n > xdrs->x_size - xdrs->x_pos)
		return NULL;
	at = (u8 *)xdrs->x_base + xdrs->x_pos;
	xdrs->x_pos += n;
	return at;
}

static void put_be32(u8 *p, u32 v)
{
	p[0] = (u8)(v >> 24);
	p[1] = (u8)(v >> 16);
	p[2] = (u8)(v >> 8);
	p[3] = (u8)v;
}

KP_STANDIN int xdr_uint32_t(XDR *xdrs, uint32_t *v)
{
	u8 *p = xdr_room(xdrs, 4);
	if (p == NULL)
		return 0;
	put_be32(p, *v);
	return 1;
}

KP_STANDIN int xdr_uint64_t(XDR *xdrs, uint64_t *v)
{
	u8 *p = xdr_room(xdrs, 8);
	if (p == NULL)
		return 0;
	put_be32(p, (u32)(*v >> 32));
	put_be32(p + 4, (u32)*v);
	return 1;
}

/* Length, bytes, and zeros up to a multiple of four. */
KP_STANDIN int xdr_string(XDR *xdrs, char **s, u32 maxsize)
{
	u32 len, padded;
	u8 *p;
	if (*s == NULL)
		return 0;
	len = (u32)strnlen(*s, (size_t)maxsize + 1);
	if (len > maxsize)
		return 0;
	padded = (len + 3) & ~3u;
	if (xdrs->x_size - xdrs->x_pos < 4 || padded > xdrs->x_size - xdrs->x_pos - 4)
		return 0;
	p = xdr_room(xdrs, 4 + padded);
	put_be32(p, len);
	memcpy(p + 4, *s, len);
	memset(p + 4 + len, 0, padded - len);
	return 1;
}

KP_STANDIN int nas_acl_cfg_upcall_netlink_async(u32 type, const char *msg, u32 len, nas_acl_upcall_cb cb,
						  void *context)
{
	g_nasAclUpcall.calls++;
	g_nasAclUpcall.type = type;
	g_nasAclUpcall.len = len;
	memset(g_nasAclUpcall.msg, 0, sizeof(g_nasAclUpcall.msg));
	if (msg != NULL)
		memcpy(g_nasAclUpcall.msg, msg, len < sizeof(g_nasAclUpcall.msg) ? len : sizeof(g_nasAclUpcall.msg));
	g_nasAclUpcall.cb = cb;
	g_nasAclUpcall.context = context;
	return g_nasAclUpcallResult;
}

KP_STANDIN void usermap_node_get_from_userspace_async_callback(const void *answer, u32 len, void *context) {}
KP_STANDIN void usermap_forward_get_by_id_from_userspace_cb(const void *answer, u32 len, void *context) {}

/* Before the patch the queries go out whatever the client address; the
 * message they send is not modelled here. */
KP_STANDIN int KP_ORIGINAL(usermap_node_get_from_userspace_async)(nas_usermap_node_t *node)
{
	KP_ORIGINAL_CALLED();
	return node == NULL ? -22 : 0;
}

KP_STANDIN int KP_ORIGINAL(usermap_forward_get_by_id_from_userspace)(nas_usermap_cookie_t *cookie)
{
	KP_ORIGINAL_CALLED();
	return cookie == NULL ? -22 : 0;
}

#ifdef __KERNEL__
/* Both queries from the client 0.0.0.0: sent before the patch, refused with
 * it. */
static int s_answers[2];
static void call_node_query(void)
{
	nas_usermap_node_t node = { .tenantid = 0, .uid = 1000, .ip = { .family = NAS_AF_INET } };
	s_answers[0] = usermap_node_get_from_userspace_async(&node);
}
static void call_forward_query(void)
{
	static char ip[] = "0.0.0.0";
	nas_usermap_cookie_t cookie = { .id = 1000, .kind = 1, .tenantId = 0, .clientIp = ip };
	s_answers[1] = usermap_forward_get_by_id_from_userspace(&cookie);
}
static const kp_standin_call s_nas_acl_calls[] = { call_node_query, call_forward_query };

static const char *nas_acl_trigger(void)
{
	static char buf[32];
	const char *answer = kp_run_calls(s_nas_acl_calls, ARRAY_SIZE(s_nas_acl_calls), buf, sizeof(buf));
	if (strcmp(answer, "patched") == 0 && (s_answers[0] != -22 || s_answers[1] != -22))
		return "0.0.0.0 not refused";
	return answer;
}
KP_STANDIN_TRIGGER(nas_acl_trigger);

static int __init nas_acl_init(void) { return 0; }
static void __exit nas_acl_exit(void) {}
module_init(nas_acl_init);
module_exit(nas_acl_exit);
MODULE_LICENSE("GPL");
#endif
