// The services of the array's kernel for logic tests: they behave like the
// kernel stand-in and keep what a test needs to look at (kp_testing.h).
#include "kernel_patches/env/kp_testing.h"
#include "kernel_patches/outside/kservices/kservices_text.h"

#include <cstdarg>

namespace kp {

Services &services()
{
	static Services s;
	return s;
}

void reset()
{
	// Assigning a fresh object restores the defaults and empties the containers, so references to
	// their elements end here. Requests and archives still allocated are not freed; only their
	// counts return to zero.
	services() = Services{};
	// The statistics switches and interface table are globals outside Services, so they need a
	// reset of their own.
	g_isFtdsStatOn = 0;
	g_isFtdsCountOn = 0;
	g_ftdsIntf = FTDS_INTF_S{};
	kp_user_reset();
}

// Counts matching lines, not occurrences: a line holding the fragment twice adds one, and an empty
// fragment matches every line.
int logCount(const std::string &fragment)
{
	int n = 0;
	for (const auto &l : services().log)
		n += l.text.find(fragment) != std::string::npos;
	return n;
}

int consoleCount(const std::string &fragment)
{
	int n = 0;
	for (const auto &l : services().console)
		n += l.find(fragment) != std::string::npos;
	return n;
}

}  // namespace kp

using kp::services;

namespace {
std::string vformat(const char *fmt, va_list ap)
{
	char text[1024];
	// Text beyond 1023 characters is cut, so a test cannot match a fragment past that point.
	vsnprintf(text, sizeof(text), fmt, ap);
	return text;
}

// Returns 1 when the key exists and 0 when it does not, in which case the item keeps its former
// contents. Names and values longer than the item's arrays are cut to fit.
u32 config_get(const char *file, const char *section, const char *key, CST_ITEM_S *item)
{
	auto it = services().config.find({file, section, key});
	if (it == services().config.end())
		return 0;
	snprintf(item->name, sizeof(item->name), "%s", key);
	snprintf(item->value, sizeof(item->value), "%s", it->second.c_str());
	return 1;
}

// A nonzero queueResult is handed back and nothing is recorded, so the queued list holds only
// accepted items. No handler runs from here; a test takes the item from the list and carries on
// with it.
s32 queue(u32 mid, void *item, const char *which, u32 delay)
{
	if (services().queueResult == 0)
		services().queued.push_back({mid, item, which, delay});
	return services().queueResult;
}
}  // namespace

extern "C" {

void DBG_Log(u32 mid, u32 level, const char *func, u32, u32 cls, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	services().log.push_back({mid, level, cls, func, vformat(fmt, ap)});
	va_end(ap);
}

void DBG_Print(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	services().console.push_back(vformat(fmt, ap));
	va_end(ap);
}

void DBG_PrintBuf(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	services().console.push_back(vformat(fmt, ap));
	va_end(ap);
}

u32 CST_GetItem(const char *section, const char *key, CST_ITEM_S *item)
{
	return config_get("", section, key, item);
}

u32 CST_GetItemFromFile(const char *file, const char *section, const char *key, CST_ITEM_S *item)
{
	return config_get(file, section, key, item);
}

s32 CST_SetItem(const char *section, const CST_ITEM_S *item)
{
	// Stored under the empty file name, where CST_GetItem() looks, so a later read sees the new
	// value. Unlike ECONF_ModifyConfig(), this ignores modifyFails.
	services().config[{"", section, item->name}] = item->value;
	return 0;
}

s32 ECONF_ModifyConfig(const char *section, const char *key, const char *value)
{
	// Checked before the store is touched, so a failed change leaves the old value readable.
	if (services().modifyFails)
		return -1;
	services().config[{"", section, key}] = value;
	return 0;
}

u64 ZULT_StrToU64(const char *text) { return kservices_str_to_u64(text); }
s64 ZULT_StrToS64(const char *text) { return kservices_str_to_s64(text); }
s32 ZULT_IsUnsignedNumbericStr(const char *text) { return kservices_is_unsigned_str(text); }
u64 ZULT_GetNanoSecond(void) { return services().ns; }
u64 ZULT_GetMilliSecond(void) { return services().ms; }
unsigned long ZULT_kallsyms_lookup_name(const char *) { return 0; }
s32 memset_s(void *dest, size_t destMax, int c, size_t count) { return kservices_memset_s(dest, destMax, c, count); }
s32 memcpy_s(void *dest, size_t destMax, const void *src, size_t count) { return kservices_memcpy_s(dest, destMax, src, count); }
void meminitial(void *dest, size_t count) { memset(dest, 0, count); }
void set_bit_s(u32 nr, void *bitmap, u32 bits) { kservices_bit_s(nr, bitmap, bits, true); }
void clear_bit_s(u32 nr, void *bitmap, u32 bits) { kservices_bit_s(nr, bitmap, bits, false); }

s32 registerIntfMethod(const char *intf, const char *method, void *fn)
{
	// Registering the same pair again replaces the earlier function.
	services().methods[{intf, method}] = fn;
	return 0;
}

void unregisterIntfMethod(const char *intf, const char *method)
{
	services().methods.erase({intf, method});
}

void *lookupIntfMethod(const char *intf, const char *method, u32, u32)
{
	// Uses find() because indexing the map would insert a null entry for an unknown method.
	auto it = services().methods.find({intf, method});
	return it == services().methods.end() ? nullptr : it->second;
}

REQ_S *allocReq(REQ_S **out, u32 mid, const char *, u32)
{
	REQ_S *req = nullptr;
	// Counts down per call: with allocFailures at 2, the first two calls give null and the third
	// succeeds. The null is also written through out, replacing any stale pointer there.
	if (services().allocFailures > 0) {
		services().allocFailures--;
	} else {
		req = static_cast<REQ_S *>(calloc(1, kservicesReqSize(mid)));
		kservices_init_req(req, mid);
		services().reqsLive++;
	}
	if (out != nullptr)
		*out = req;
	return req;
}

void freeReq(REQ_S *req, const char *, u32)
{
	// A null request is accepted and leaves reqsLive alone, so the count stays level with the
	// successful allocReq() calls.
	if (req != nullptr)
		services().reqsLive--;
	free(req);
}

void copyReq2Genio(const REQ_S *req, GENIO_S *io) { kservices_copy_req_to_genio(req, io); }
void copyGenio2Req(const GENIO_S *io, REQ_S *req) { kservices_copy_genio_to_req(io, req); }
s32 IOD_AddStartQ(u32 mid, void *work) { return queue(mid, work, "start", 0); }
s32 IOD_AddDoneQ(u32 mid, void *work) { return queue(mid, work, "done", 0); }
s32 IOD_AddDelayStartQ(u32 mid, u32 delayMs, void *work) { return queue(mid, work, "delay", delayMs); }
s32 IOD_RegisterHandlers(u32, void (*)(void *), void (*)(void *)) { return 0; }
void IOD_UnregisterHandlers(u32) {}

u16 getLocalNid(void) { return services().localNid; }

s32 getNormalManagerNodeMap(u64 map[8])
{
	memset(map, 0, 8 * sizeof(u64));
	// Only the first of the eight words can be nonzero. The map is filled in even when the call
	// reports failure, so the result alone tells the caller whether it failed.
	map[0] = services().normalMap;
	return services().normalMapFails ? -1 : 0;
}

s32 getOnlineManagerNodeMap(u64 map[8])
{
	memset(map, 0, 8 * sizeof(u64));
	map[0] = services().onlineMap;
	return services().onlineMapFails ? -1 : 0;
}

s32 CLUSTER_IOD_INIT_LOOP_Timer(u32)
{
	services().loopTimerCalls++;
	return services().loopTimerResult;
}

void *newArchiveObj(u32 records, u32 items)
{
	if (services().archiveFails)
		return nullptr;
	services().archivesLive++;
	// The cast widens the product before it is formed: 65536 records of 65536 items would wrap to
	// 0 in 32 bits.
	return calloc(1, 16 + static_cast<size_t>(records) * items * 8);
}

void freeArchiveObj(void *archive)
{
	if (archive != nullptr)
		services().archivesLive--;
	free(archive);
}

void freeRemoteProcessMsg(void *msg)
{
	// Only the pointer is noted and the memory is left alone, so a message freed twice shows up as
	// two entries.
	services().freedMessages.push_back(msg);
}

void reportErrorInfo(u32 code, u32 kind, void *, u32)
{
	services().errorReports.emplace_back(code, kind);
}

u32 GET_LINKED(void) { return services().linked; }
// The three conversions hinge on bit 32: fsId 5 becomes srvId 0x100000005, the narrowing cast in
// getFsIdBySrvId() turns that back into 5, and the exclusive or in getObsIdBySrvId() gives volume
// 5.
s32 getSrvIdByFsId(u32 fsId, u64 *srvId) { *srvId = 0x100000000ULL | fsId; return 0; }
s32 getFsIdBySrvId(u64 srvId, u32 *fsId) { *fsId = static_cast<u32>(srvId); return 0; }
s32 getObsIdBySrvId(u64 srvId, u64 *volId) { *volId = srvId ^ 0x100000000ULL; return 0; }
// The mask keeps the shift within 32 bits, so bit 33 sets bit 1.
void repIoAdapterSetBit(void *req, u32 bit) { static_cast<REQ_S *>(req)->adapterFlags |= 1u << (bit & 31); }
void repIoIncStartCountInner(u32 slot) { services().repStart[slot]++; }
void repIoIncBackCountInner(u32 slot, s32 delta) { services().repBack[slot] += delta; }

/* A test fires a timer by calling its handler; arming only counts. */
void ZULT_DbgInitTimer(ZULT_TIMER_S *timer, u32 periodMs, void *data, ZULT_TIMER_FN handler, const char *, u32)
{
	timer->periodMs = periodMs;
	timer->data = data;
	timer->handler = handler;
	timer->armed = 0;
}

void ZULT_DbgAddTimer(ZULT_TIMER_S *timer, const char *, u32)
{
	// Adding a timer twice without deleting it leaves armed at 2, which lets a test notice double
	// arming; deleting sets it to 0 whatever the count.
	timer->armed++;
}

void ZULT_DbgDelTimer(ZULT_TIMER_S *timer)
{
	timer->armed = 0;
}

s32 IOD_ModifyTimer(u32 mid, u32 timerId, u32 cycleMs, IOD_TIMER_FN handler, void *data)
{
	if (cycleMs == 0 || handler == nullptr)
		return -1;
	// An existing timer with the same module and id is replaced, so cycles of 50 and then 80 leave
	// one timer at 80. With a nonzero iodTimerResult the earlier entry stays as it was.
	if (services().iodTimerResult == 0)
		services().iodTimers[{mid, timerId}] = {cycleMs, handler, data};
	return services().iodTimerResult;
}

void IOD_DeleteTimer(u32 mid, u32 timerId)
{
	services().iodTimers.erase({mid, timerId});
}

u8 g_isFtdsStatOn;
u8 g_isFtdsCountOn;
FTDS_INTF_S g_ftdsIntf;
}
