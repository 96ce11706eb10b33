/*
 * klp_nas_acl_usermap: the user-mapping upcalls of nas_acl refuse a client
 * address of "0.0.0.0" before anything is sent to user space.
 */
#include "kernel_patches/outside/nas_acl/nas_acl.h"
#include "kernel_patches/outside/nas/nas.h"
#include "kernel_patches/outside/kservices/kservices.h"
#include "kernel_patches/env/kp_bind.h"
#include "kernel_patches/env/kp_ratelimit.h"

/* Two entry points, one for a mapping node and one for a forward cookie, turn their argument into
   a five-item query and pass it to one shared sender. The node path first renders the binary
   address as text in a buffer of its own; the forward path uses the text the cookie already
   carries. Both check the address before they allocate the message, so a refused query costs no
   message buffer and no upcall. The sender encodes the items in XDR order, hands the bytes over
   with a callback and the caller's object as context, and closes the stream. Log lines pass
   through a filter with one bucket for each place that logs. */
#define NAS_ACL_BINDINGS(X)                                                          \
	X(xdrmem_create)                                                            \
	X(xdr_uint32_t)                                                             \
	X(xdr_uint64_t)                                                             \
	X(xdr_string)                                                               \
	X(nas_acl_cfg_upcall_netlink_async)                                         \
	X(usermap_node_get_from_userspace_async_callback)                           \
	X(usermap_forward_get_by_id_from_userspace_cb)
KP_BINDINGS(NAS_ACL_BINDINGS);

#define TAG_PROTO "NAS_PROTO"
#define TAG_ACL "NAS_ACL"
#define LINE_BUCKET 7500
#define UPCALL_MSG_LEN 128
#define NAS_EINVAL (-22)
#define NAS_ENOMEM (-12)
/* Positive, so it differs from the negative codes the entry points return for bad arguments and
   failed allocations. */
#define ENCODE_FAILED 1
#define OP_BY_UID 1
#define OP_BY_GID 2

/*
 * Whether a line of level is written now under the NAS log switches: the
 * function's debug flag writes it regardless; otherwise it needs its level, and
 * while rate limiting is on for that level its bucket must be full. The lines
 * held back since the last one written are handed back.
 */
static bool nas_acl_line_passes(struct kp_bucket *b, u32 level, const char *func, u64 *suppressed)
{
	*suppressed = 0;
	/* A flagged function returns before the bucket is touched, so the count of held-back lines
	   stays for the next line written under the limit. */
	if (naslog_func_debug_flag(func))
		return true;
	/* Debug lines answer to gDebugLevel alone and the others to gLevel, so raising gLevel does not
	   silence debug lines. */
	if (level < (level == NAS_LOG_DEBUG ? gDebugLevel : gLevel))
		return false;
	if (gLogRateLimitSwitch && level <= gLogRateLimitLevel) {
		/* Cost and capacity are the same 7500, so one line empties the bucket. Three refusals in a
		   row write one line, and once 7500 jiffies have passed the next one starts with "(2
		   suppressed)". */
		if (!kp_bucket_take(b, LINE_BUCKET, LINE_BUCKET))
			return false;
		*suppressed = b->missed;
		/* Cleared only once the count has been handed out, so a held-back line is reported once. */
		b->missed = 0;
	}
	return true;
}

/* The static bucket belongs to the place where the macro expands, so a flood of one message cannot
   hold back another. __func__ is also taken there: the encode failure is logged as usermap_send,
   not as the entry point that called it. */
#define NAS_ACL_LOG(level, tag, fmt, ...)                                            \
	do {                                                                        \
		static struct kp_bucket bucket_;                                    \
		u64 suppressed_;                                                    \
		if (nas_acl_line_passes(&bucket_, (level), __func__, &suppressed_)) { \
			if (suppressed_ != 0)                                       \
				nas_log((level), (tag), __func__, __LINE__,         \
					"(%llu suppressed) " fmt, suppressed_, ##__VA_ARGS__); \
			else                                                        \
				nas_log((level), (tag), __func__, __LINE__, fmt, ##__VA_ARGS__); \
		}                                                                   \
	} while (0)

/* ---- Client addresses as text ---- */
static char *put_hex16(char *p, u16 word)
{
	static const char digits[] = "0123456789abcdef";
	bool started = false;
	int shift;
	for (shift = 12; shift >= 0; shift -= 4) {
		u32 d = (word >> shift) & 0xF;
		/* Leading zeros are dropped but the last digit is always written: 0x0db8 gives "db8" and 0
		   gives "0". */
		if (d != 0 || started || shift == 0) {
			*p++ = digits[d];
			started = true;
		}
	}
	return p;
}

static char *put_ip4(char *p, const u8 *a)
{
	/* sprintf returns the length without the terminator, so the result points at the terminator
	   and more text can follow. */
	return p + sprintf(p, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
}

/*
 * The compressed IPv6 form of the kernel's "%pI6c": the longest run of two or
 * more zero groups (the first of equals) becomes "::", and an IPv4-mapped or
 * ISATAP address ends in dotted-quad form.
 */
static void format_ip6(char *out, const u8 *a)
{
	u16 words[8];
	/* zeros[i] is the length of the zero run that starts at group i. For 2001:0:0:1:0:0:0:1 it
	   holds 0 2 1 0 3 2 1 0, so the run of three at group 4 wins and the text is "2001:0:0:1::1". */
	int zeros[8] = { 0 };
	int i, j, range, longest = 0, colonpos = -1;
	bool needcolon = false;
	bool v4mapped, isatap, useIPv4;
	char *p = out;

	for (i = 0; i < 8; ++i)
		words[i] = (u16)(a[2 * i] << 8 | a[2 * i + 1]);
	v4mapped = !words[0] && !words[1] && !words[2] && !words[3] && !words[4] && words[5] == 0xFFFF;
	/* The 0x0200 mask lets group 4 be either 0 or 0x0200, the two forms an ISATAP interface
	   identifier starts with. */
	isatap = ((words[4] | 0x0200) == 0x0200) && words[5] == 0x5EFE;
	useIPv4 = v4mapped || isatap;
	/* With a dotted-quad ending the last two groups are left out of the run search, so zeros in
	   the IPv4 part are not compressed. */
	range = useIPv4 ? 6 : 8;
	for (i = 0; i < range; ++i)
		for (j = i; j < range && words[j] == 0; ++j)
			zeros[i]++;
	for (i = 0; i < range; ++i) {
		/* The strict comparison keeps the first of equally long runs. */
		if (zeros[i] > longest) {
			longest = zeros[i];
			colonpos = i;
		}
	}
	/* A lone zero group is written as "0". With no zero group at all colonpos is still -1 from the
	   start. */
	if (longest == 1)
		colonpos = -1;
	for (i = 0; i < range; ++i) {
		if (i == colonpos) {
			/* A run at the front needs both colons here. After a group, needcolon is still pending
			   and supplies the first of them. */
			if (needcolon || i == 0)
				*p++ = ':';
			*p++ = ':';
			needcolon = false;
			/* The loop's own increment adds the last step, so the next group handled is the one
			   right after the run. */
			i += longest - 1;
			continue;
		}
		if (needcolon)
			*p++ = ':';
		p = put_hex16(p, words[i]);
		needcolon = true;
	}
	if (useIPv4) {
		/* Group 5 is nonzero in both IPv4 forms and is the last one written, so a colon always
		   comes before the quad: ::ffff:10.0.0.1. */
		if (needcolon)
			*p++ = ':';
		p = put_ip4(p, a + 12);
	}
	*p = '\0';
}

/* The node's address as text; false for a family that is not IP. */
static bool format_node_ip(const nas_usermap_node_t *node, char *text)
{
	if (node->ip.family == NAS_AF_INET) {
		put_ip4(text, node->ip.addr);
		return true;
	}
	if (node->ip.family == NAS_AF_INET6) {
		format_ip6(text, node->ip.addr);
		return true;
	}
	return false;
}

/* ---- The upcall message ---- */
struct usermap_query {
	/* ip is borrowed and must outlive usermap_send. Both callers fill the structure by position,
	   so a reordered field must be reordered there too. */
	uint32_t opcode;
	uint32_t tenantId;
	uint32_t id;
	char *ip;
	uint64_t begintime;
};

/* The texts of a query's five items, as its failure lines name them. */
typedef const char *usermap_item_texts[5];

static u64 begin_time(void)
{
	struct kp_timeval tv;
	do_gettimeofday(&tv);
	/* Microseconds since the epoch: 1700000000 s and 123456 us give 1700000000123456. */
	return (u64)tv.tv_sec * 1000000ULL + (u64)tv.tv_usec;
}

/* One item of the message: how it is encoded and where its value is. */
enum { ITEM_U32, ITEM_STRING, ITEM_U64 };
struct usermap_item {
	int kind;
	void *value;
};

static int usermap_encode(XDR *xdrs, const struct usermap_item *item)
{
	switch (item->kind) {
	case ITEM_U32:
		return KP(xdr_uint32_t)(xdrs, (uint32_t *)item->value);
	case ITEM_STRING:
		/* The limit counts characters without a terminator; a longer text makes the encoder return
		   0, which ends the query in usermap_send. */
		return KP(xdr_string)(xdrs, (char **)item->value, NAS_INET6_ADDRSTRLEN);
	default:
		return KP(xdr_uint64_t)(xdrs, (uint64_t *)item->value);
	}
}

/*
 * Encodes the query into msg and sends it; 1 when an item does not encode,
 * else the upcall's result. The stream goes when done; msg is the caller's.
 */
static int usermap_send(struct usermap_query *q, const usermap_item_texts texts, char *msg, nas_acl_upcall_cb cb,
			void *context)
{
	/* This order is the order on the wire, and texts[i] must name the same item, since a failure
	   line is picked by the index. */
	const struct usermap_item items[] = {
		{ ITEM_U32, &q->opcode }, { ITEM_U32, &q->tenantId }, { ITEM_U32, &q->id },
		{ ITEM_STRING, &q->ip },  { ITEM_U64, &q->begintime },
	};
	XDR xdrs;
	int result = 0;
	size_t i;

	q->begintime = begin_time();
	/* Must come before any encoding, because it sets up the operations table used below. The
	   largest message is 12 + 4 + 48 + 8 = 72 bytes, within the 128 available. */
	KP(xdrmem_create)(&xdrs, msg, UPCALL_MSG_LEN, XDR_ENCODE);
	for (i = 0; i < ARRAY_SIZE(items); ++i) {
		if (!usermap_encode(&xdrs, &items[i])) {
			NAS_ACL_LOG(NAS_LOG_ERROR, TAG_PROTO, "Err: %s is FAILD,goto %s.", texts[i], "done");
			result = ENCODE_FAILED;
			break;
		}
	}
	if (result == 0) {
		u32 len = xdrs.x_ops->x_getpostn != NULL ? xdrs.x_ops->x_getpostn(&xdrs) : 0;
		result = KP(nas_acl_cfg_upcall_netlink_async)(NAS_ACL_UPCALL_USERMAP, msg, len, cb, context);
	}
	/* Reached after success and failure alike, since the encoding loop breaks out instead of
	   returning. */
	if (xdrs.x_ops->x_destroy != NULL)
		xdrs.x_ops->x_destroy(&xdrs);
	return result;
}

static const usermap_item_texts s_node_texts = {
	"!(xdr_uint32_t(&SndXdr, (uint32_t*)&opcode))",
	"!(xdr_uint32_t(&SndXdr, (uint32_t*)&node->tenantid))",
	"!(xdr_uint32_t(&SndXdr, (uint32_t*)&node->uid))",
	"!(xdr_string(&SndXdr, (char**)&ip_str, INET6_ADDRSTRLEN))",
	"!(xdr_uint64_t(&SndXdr, (uint64_t*) &begintime))",
};

static const usermap_item_texts s_forward_texts = {
	"!(xdr_uint32_t(&SndXdr, (uint32_t*)&opcode))",
	"!(xdr_uint32_t(&SndXdr, (uint32_t*) & (cookie->tenantId)))",
	"!(xdr_uint32_t(&SndXdr, (uint32_t*) & (cookie->id)))",
	"!(xdr_string(&SndXdr, (char**)&cookie->clientIp, INET6_ADDRSTRLEN))",
	"!(xdr_uint64_t(&SndXdr, (uint64_t*) &begintime))",
};

static bool ip_unspecified(const char *text)
{
	return strcmp(text, "0.0.0.0") == 0;
}

int usermap_node_get_from_userspace_async(nas_usermap_node_t *node)
{
	struct usermap_query q;
	char *ip_str, *msg;
	int result;

	if (node == NULL) {
		NAS_ACL_LOG(NAS_LOG_ERROR, TAG_PROTO, "Err: %s is NULL, return %s.", "node", "-EINVAL");
		return NAS_EINVAL;
	}
	/* Zeroed and owned by this function; each exit below has to free it. */
	ip_str = nas_mem_zalloc(NAS_INET6_ADDRSTRLEN);
	if (ip_str == NULL) {
		NAS_ACL_LOG(NAS_LOG_ERROR, TAG_ACL, "Acl: alloc buf failed.");
		return NAS_ENOMEM;
	}
	if (!format_node_ip(node, ip_str)) {
		nas_mem_free(ip_str);
		NAS_ACL_LOG(NAS_LOG_ERROR, TAG_ACL, "Client ip invalid.");
		return NAS_EINVAL;
	}
	if (ip_unspecified(ip_str)) {
		nas_mem_free(ip_str);
		NAS_ACL_LOG(NAS_LOG_WARN, TAG_ACL, "get uid from userspace, ip invalid.");
		return NAS_EINVAL;
	}
	NAS_ACL_LOG(NAS_LOG_DEBUG, TAG_ACL, "Get usermap, uid:%u, ip:%s, family:%u cookie:%p.", node->uid, ip_str,
		    node->ip.family, (void *)node);
	msg = nas_mem_zalloc(UPCALL_MSG_LEN);
	if (msg == NULL) {
		NAS_ACL_LOG(NAS_LOG_ERROR, TAG_ACL, "Acl: alloc buf failed.");
		nas_mem_free(ip_str);
		return NAS_ENOMEM;
	}
	q = (struct usermap_query){ OP_BY_UID, node->tenantid, node->uid, ip_str, 0 };
	/* Only node travels on, as the callback's context. The text and the message are freed as soon
	   as the call returns, whatever its result. */
	result = usermap_send(&q, s_node_texts, msg, KP(usermap_node_get_from_userspace_async_callback), node);
	nas_mem_free(msg);
	nas_mem_free(ip_str);
	return result;
}

int usermap_forward_get_by_id_from_userspace(nas_usermap_cookie_t *cookie)
{
	struct usermap_query q;
	char *msg;
	int result;

	if (cookie == NULL) {
		NAS_ACL_LOG(NAS_LOG_ERROR, TAG_PROTO, "Err: %s is NULL, return %s.", "cookie", "-EINVAL");
		return NAS_EINVAL;
	}
	if (cookie->clientIp == NULL) {
		NAS_ACL_LOG(NAS_LOG_ERROR, TAG_PROTO, "Err: %s is NULL, return %s.", "cookie->clientIp", "-EINVAL");
		return NAS_EINVAL;
	}
	/* Needs the NULL check above, since the comparison reads the text. */
	if (ip_unspecified(cookie->clientIp)) {
		NAS_ACL_LOG(NAS_LOG_WARN, TAG_ACL, "NAS_ACL_forward:get usid from userspace, ip invalid.");
		return NAS_EINVAL;
	}
	NAS_ACL_LOG(NAS_LOG_DEBUG, TAG_ACL, "NAS_ACL_forward:Get maped uid by id, tenant_id:%u, id:%u, ip:%s.",
		    cookie->tenantId, cookie->id, cookie->clientIp);
	msg = nas_mem_zalloc(UPCALL_MSG_LEN);
	if (msg == NULL) {
		NAS_ACL_LOG(NAS_LOG_ERROR, TAG_ACL, "NAS_ACL_forward:Acl: alloc buf failed.");
		return NAS_ENOMEM;
	}
	/* The query points at the cookie's own text, so there is no address buffer to free here. Any
	   nonzero kind selects the lookup by user id, and zero the one by group id. */
	q = (struct usermap_query){ cookie->kind != 0 ? OP_BY_UID : OP_BY_GID, cookie->tenantId, cookie->id,
				    cookie->clientIp, 0 };
	result = usermap_send(&q, s_forward_texts, msg, KP(usermap_forward_get_by_id_from_userspace_cb), cookie);
	nas_mem_free(msg);
	return result;
}

#include "kernel_patches/env/kp_patch.h"

/* The names are plain strings that the compiler does not check, so a renamed function must be
   changed here by hand. */
KP_FORCE("usermap_node_get_from_userspace_async,usermap_forward_get_by_id_from_userspace");
KP_LIVEPATCH("nas_acl", KP_REPLACE(usermap_node_get_from_userspace_async),
	     KP_REPLACE(usermap_forward_get_by_id_from_userspace));
