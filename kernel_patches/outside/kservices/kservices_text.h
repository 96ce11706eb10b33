/* The text, memory and bit helpers of the services, shared by the kernel module
 * and the user-space library so both convert and check alike. */
#ifndef KSERVICES_TEXT_H
#define KSERVICES_TEXT_H

#include "kernel_patches/outside/kservices/kservices.h"

/* Decimal or "0x" hexadecimal text to a number; anything else is all ones. */
static inline u64 kservices_str_to_u64(const char *text)
{
	unsigned base = 10;
	u64 v = 0;
	if (text == NULL || *text == '\0')
		return ~0ULL;
	if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
		base = 16;
		text += 2;
		if (*text == '\0')
			return ~0ULL;
	}
	for (; *text != '\0'; ++text) {
		unsigned d;
		char c = *text;
		if (c >= '0' && c <= '9')
			d = (unsigned)(c - '0');
		else if (base == 16 && c >= 'a' && c <= 'f')
			d = (unsigned)(c - 'a' + 10);
		else if (base == 16 && c >= 'A' && c <= 'F')
			d = (unsigned)(c - 'A' + 10);
		else
			return ~0ULL;
		if (v > (~0ULL - d) / base)
			return ~0ULL;
		v = v * base + d;
	}
	return v;
}

static inline s64 kservices_str_to_s64(const char *text)
{
	if (text != NULL && *text == '-') {
		u64 v = kservices_str_to_u64(text + 1);
		return v == ~0ULL ? -1 : -(s64)v;
	}
	return (s64)kservices_str_to_u64(text);
}

/* 0 when the text is an unsigned decimal number. */
static inline s32 kservices_is_unsigned_str(const char *text)
{
	if (text == NULL || *text == '\0')
		return -1;
	for (; *text != '\0'; ++text)
		if (*text < '0' || *text > '9')
			return -1;
	return 0;
}

/* Bounds-checked memory calls: nothing is written past destMax; non-zero on error. */
static inline s32 kservices_memset_s(void *dest, size_t destMax, int c, size_t count)
{
	if (dest == NULL)
		return -1;
	if (count > destMax) {
		memset(dest, c, destMax);
		return -1;
	}
	memset(dest, c, count);
	return 0;
}

static inline s32 kservices_memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
	if (dest == NULL || src == NULL || count > destMax)
		return -1;
	memmove(dest, src, count);
	return 0;
}

static inline void kservices_bit_s(u32 nr, void *bitmap, u32 bits, bool set)
{
	u8 *b = (u8 *)bitmap;
	if (bitmap == NULL || nr >= bits)
		return;
	if (set)
		b[nr / 8] |= (u8)(1u << (nr % 8));
	else
		b[nr / 8] &= (u8)~(1u << (nr % 8));
}

static inline void kservices_copy_req_to_genio(const REQ_S *req, GENIO_S *io)
{
	io->opcode = req->opcode;
	io->objId = req->objId;
	io->lba = req->lba;
	io->len = req->len;
	io->result = req->result;
	io->sn = req->sn;
	io->rssFlag = req->rssFlag;
	io->timePoint = req->timePoint;
	io->owner = (void *)req;
}

static inline void kservices_copy_genio_to_req(const GENIO_S *io, REQ_S *req)
{
	req->opcode = io->opcode;
	req->objId = io->objId;
	req->lba = io->lba;
	req->len = io->len;
	req->result = io->result;
	req->sn = io->sn;
	req->rssFlag = io->rssFlag;
	req->timePoint = io->timePoint;
}

static inline void kservices_init_req(REQ_S *req, u32 mid)
{
	memset(req, 0, sizeof(*req));
	INIT_LIST_HEAD(&req->node);
	INIT_LIST_HEAD(&req->waitList);
	INIT_LIST_HEAD(&req->childList);
	INIT_LIST_HEAD(&req->link1);
	INIT_LIST_HEAD(&req->link2);
	INIT_LIST_HEAD(&req->link3);
	req->moduleId = mid;
}

#endif
