/*
 * Turns key=value text into a NodeConfig and keeps one such configuration for the whole process.
 * Each line goes through a table of plain keys, then the indexed keys, into a scratch object that
 * replaces the caller's only when the whole text has passed. The process-wide part keeps path,
 * snapshot, last result and reload hooks under one mutex. Readers share an immutable snapshot, so
 * a reload never changes what they already hold; a path change drops it and the next reader loads
 * again. Hooks run with the mutex released, and removing one waits for its calls on other threads.
 */
#include "outside/nodefabric/node_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "outside/nodefabric/fabric_log.h"
#include "platform/log.h"

namespace {

constexpr size_t kMaxFileBytes = 1u << 20;
constexpr size_t kMaxTextValue = 127;
constexpr size_t kMaxVersionText = 128;
constexpr size_t kSunPathMax = 107;  // sizeof(sockaddr_un::sun_path) - 1

// Carriage returns go too, so CRLF files parse alike. The result is a view into the caller's text
// and lives no longer than that.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

// Decimal, or hexadecimal with a 0x prefix; the whole text must be the number.
bool parseUnsigned(std::string_view s, u64 maxValue, u64 &out)
{
    int base = 10;
    // A bare "0x" stays decimal and fails at the x, because a prefix needs at least one digit
    // behind it.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty()) {
        return false;
    }
    u64 v = 0;
    // from_chars takes no blanks and no plus sign, and a minus sign only for signed types, so "-1"
    // fails. Overflow beyond 64 bits shows in ec, and trailing text as in "1x" shows in end.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size() || v > maxValue) {
        return false;
    }
    out = v;
    return true;
}

// Refuses control bytes and DEL. Bytes from 0x80 up pass, so UTF-8 text is accepted; the unsigned
// loop variable keeps them from comparing as negative. An empty text passes too, so a caller that
// needs a value must test for that itself.
bool printableText(std::string_view s, size_t maxLen, bool allowSpace)
{
    if (s.size() > maxLen) {
        return false;
    }
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f || (!allowSpace && c == ' ')) {
            return false;
        }
    }
    return true;
}

// Looks at the form only: a leading slash, no space or control byte, under 4096 bytes. Whether the
// path exists is not asked.
bool absolutePath(std::string_view s)
{
    return !s.empty() && s.front() == '/' && s.size() < 4096 && printableText(s, 4095, false);
}

// Collects the bits in a local, so a bad item leaves out alone. "1, 3" gives 0x2 | 0x8 = 0xA; a
// repeated id sets the same bit again, and an empty item as in "1,,2" fails in parseUnsigned.
bool parseNodeSet(std::string_view s, u32 &out)
{
    u32 map = 0;
    while (!s.empty()) {
        size_t comma = s.find(',');
        std::string_view item = trim(s.substr(0, comma));
        u64 id = 0;
        if (!parseUnsigned(item, NODE_CONFIG_MAX_NODES - 1, id)) {
            return false;
        }
        // The limit above keeps id at 15 or less, well inside the 32-bit map.
        map |= 1u << id;
        if (comma == std::string_view::npos) {
            break;
        }
        s.remove_prefix(comma + 1);
        if (s.empty()) {
            return false;  // trailing comma
        }
    }
    out = map;
    return true;
}

// Writes ep only when the whole value has passed; a value with neither prefix is refused.
bool parseEndpoint(std::string_view v, NodeEndpoint &ep)
{
    if (v.substr(0, 5) == "unix:") {
        // Of the 107 usable bytes 12 are kept for the socket name, so the directory may have at
        // most 95.
        std::string_view dir = v.substr(5);
        // Room for "/sid199.sock" behind the directory.
        if (!absolutePath(dir) || dir.size() + 12 > kSunPathMax) {
            return false;
        }
        ep = NodeEndpoint{NodeEndpointKind::UNIX_DIR, std::string(dir), {}, 0};
        return true;
    }
    if (v.substr(0, 4) == "tcp:") {
        std::string_view rest = v.substr(4);
        // Splitting at the last colon keeps an IPv6 host whole: "::1:7000" gives host "::1" and
        // port 7000.
        size_t colon = rest.rfind(':');
        if (colon == std::string_view::npos || colon == 0) {
            return false;
        }
        std::string_view host = rest.substr(0, colon);
        u64 port = 0;
        // Processes listen on base port plus sid. With sids up to 199 the base may be at most
        // 65535 - 199 = 65336, so that the highest sum is still a port number.
        if (!printableText(host, 253, false) ||
            !parseUnsigned(rest.substr(colon + 1), 65535 - (NODE_CONFIG_MAX_SID - 1), port) || port == 0) {
            return false;
        }
        ep = NodeEndpoint{NodeEndpointKind::TCP, {}, std::string(host), static_cast<u16>(port)};
        return true;
    }
    return false;
}

// Numeric addresses only: inet_pton does no name lookup, so a host name fails. It needs a
// terminated string, hence the copy, and the IPv6-sized buffer serves both families.
bool ipAddress(std::string_view v)
{
    if (v.size() > INET6_ADDRSTRLEN) {
        return false;
    }
    std::string s(v);
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The cast loses nothing as long as maxValue fits the type of the field, which the caller must see
// to.
template <typename T>
bool setNumber(std::string_view v, u64 maxValue, T &field)
{
    u64 n = 0;
    if (!parseUnsigned(v, maxValue, n)) {
        return false;
    }
    field = static_cast<T>(n);
    return true;
}

// Spaces inside the text are allowed, and an empty value passes and clears the field.
bool setText(std::string_view v, size_t maxLen, std::string &field)
{
    if (!printableText(v, maxLen, true)) {
        return false;
    }
    field = std::string(v);
    return true;
}

// An empty value is refused here, so a path is left unset by omitting its key, not by giving it no
// value.
bool setPath(std::string_view v, std::string &field)
{
    if (!absolutePath(v)) {
        return false;
    }
    field = std::string(v);
    return true;
}

using KeySetter = bool (*)(std::string_view, NodeConfig &);

// One plain key with the function that checks and stores its value. The table's lambdas capture
// nothing, which is what lets them convert to this function pointer.
struct KeyRow {
    std::string_view key;
    KeySetter set;
};

// Keys must match in full, case included. A new numeric row needs a limit that fits its field; the
// one on node_id also bounds the shift in nodeConfigOnlineMap. The site row calls printableText
// first because setText alone would let spaces through.
const KeyRow kKeys[] = {
    {"node_id", [](std::string_view v, NodeConfig &c) { return setNumber(v, NODE_CONFIG_MAX_NODES - 1, c.nodeId); }},
    {"site", [](std::string_view v, NodeConfig &c) { return !v.empty() && printableText(v, NODE_CONFIG_SITE_MAX, false) && setText(v, NODE_CONFIG_SITE_MAX, c.site); }},
    {"master", [](std::string_view v, NodeConfig &c) { return setNumber(v, NODE_CONFIG_MAX_NODES - 1, c.masterId); }},
    {"sid", [](std::string_view v, NodeConfig &c) { return setNumber(v, NODE_CONFIG_MAX_SID - 1, c.serverSid); }},
    {"monitor_node", [](std::string_view v, NodeConfig &c) { return setNumber(v, NODE_CONFIG_MAX_NODES - 1, c.monitorNode); }},
    {"fault_rules", [](std::string_view v, NodeConfig &c) { return setPath(v, c.faultRulesPath); }},
    {"trace", [](std::string_view v, NodeConfig &c) { return setPath(v, c.tracePath); }},
    {"product_sn", [](std::string_view v, NodeConfig &c) { return setText(v, kMaxTextValue, c.productSn); }},
    {"product_model", [](std::string_view v, NodeConfig &c) { return setText(v, kMaxTextValue, c.productModel); }},
    {"product_name", [](std::string_view v, NodeConfig &c) { return setText(v, kMaxTextValue, c.productName); }},
    {"engine_id", [](std::string_view v, NodeConfig &c) { return setNumber(v, 0xFFFFFFFFull, c.engineId); }},
    {"upgrade_state", [](std::string_view v, NodeConfig &c) { return setNumber(v, 0xFFFFFFFFull, c.upgradeState); }},
    {"upgrade_src_version", [](std::string_view v, NodeConfig &c) { return setText(v, kMaxVersionText, c.upgradeSrcVersion); }},
    {"sys_upgrade_finish", [](std::string_view v, NodeConfig &c) { return setNumber(v, 1, c.sysUpgradeFinish); }},
    {"start_features", [](std::string_view v, NodeConfig &c) { return setNumber(v, ~0ull, c.startFeatures); }},
    {"nvram_state", [](std::string_view v, NodeConfig &c) { return setNumber(v, 0xFFFFFFFFull, c.nvramState); }},
    {"online_nodes", [](std::string_view v, NodeConfig &c) {
         // Tells an empty list from a missing one: "online_nodes=" means no node at all, while
         // without the key the map is derived from the endpoints.
         c.onlineNodesGiven = true;
         return v.empty() ? (c.onlineNodes = 0, true) : parseNodeSet(v, c.onlineNodes);
     }},
};

// Keys of the form <prefix>.<node id>.
bool setIndexedKey(std::string_view key, std::string_view v, NodeConfig &c, bool &known)
{
    // The id behind the prefix is parsed and checked once, before the row's function runs, so set
    // may index the 16-entry arrays with it directly.
    struct IndexedRow {
        std::string_view prefix;
        bool (*set)(std::string_view, NodeConfig &, u16);
    };
    static const IndexedRow rows[] = {
        {"node.", [](std::string_view val, NodeConfig &cfg, u16 id) { return parseEndpoint(val, cfg.endpoints[id]); }},
        {"node_ip.", [](std::string_view val, NodeConfig &cfg, u16 id) {
             if (!ipAddress(val)) {
                 return false;
             }
             cfg.nodeIp[id] = std::string(val);
             return true;
         }},
    };
    for (const auto &row : rows) {
        // The dot is part of the prefix, so "node_ip.1" does not match "node." and the order of
        // the rows does not matter.
        if (key.substr(0, row.prefix.size()) != row.prefix) {
            continue;
        }
        known = true;
        u64 id = 0;
        if (!parseUnsigned(key.substr(row.prefix.size()), NODE_CONFIG_MAX_NODES - 1, id)) {
            return false;
        }
        return row.set(v, c, static_cast<u16>(id));
    }
    // Returning true for an unknown key lets parseNodeConfig pass over the line instead of
    // refusing the file.
    known = false;
    return true;
}

}  // namespace

// Fills a local object and moves it to out at the very end, so an error leaves out as it was. When
// a key is repeated, the last line wins.
int parseNodeConfig(std::string_view text, NodeConfig &out, std::string &error)
{
    NodeConfig c;
    unsigned lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A last line without a newline uses up the rest. Adding 1 to npos would wrap to 0, remove
        // nothing and loop forever.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        ++lineNo;
        line = trim(line);
        // '#' starts a comment only as the first character of the trimmed line; further on it
        // belongs to the value.
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The first '=' splits the line, so a value may contain more of them.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            error = "line " + std::to_string(lineNo) + ": no '=' in \"" + std::string(line.substr(0, 64)) + "\"";
            return -1;
        }
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        bool ok = true;
        bool known = false;
        for (const auto &row : kKeys) {
            if (row.key == key) {
                known = true;
                ok = row.set(value, c);
                break;
            }
        }
        if (!known) {
            ok = setIndexedKey(key, value, c, known);
        }
        if (!ok) {
            error = "line " + std::to_string(lineNo) + ": bad value for " + std::string(key.substr(0, 64)) + ": \"" +
                    std::string(value.substr(0, 64)) + "\"";
            return -1;
        }
    }
    out = std::move(c);
    return 0;
}

// Opens the file first and checks the open descriptor, so type, mode and size belong to the very
// file that is read, not to another one put under the same name in between.
int readPrivateTextFile(const std::string &path, bool followLinks, std::string &text, bool &absent,
                        std::string &error)
{
    text.clear();
    absent = false;
    // O_NOFOLLOW concerns the last path component only. It makes even a dangling link an error;
    // when links are followed, a dangling one gives ENOENT and counts as absent.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ENOENT) {
            absent = true;
            return 0;
        }
        error = "cannot open " + path + ": " + strerror(errno);
        return -1;
    }
    struct stat st {};
    // Every refusing branch below leaves this -1 in place and falls through to the single close.
    int rc = -1;
    if (fstat(fd, &st) != 0) {
        error = "cannot stat " + path;
    } else if (!S_ISREG(st.st_mode)) {
        error = path + " is not a regular file";
    } else if ((st.st_mode & S_IWOTH) != 0) {
        error = path + " is world-writable, refused";
    } else if (static_cast<size_t>(st.st_size) > kMaxFileBytes) {
        error = path + " is too large";
    } else {
        text.resize(static_cast<size_t>(st.st_size));
        size_t got = 0;
        rc = 0;
        // read may deliver less than asked for, so it is repeated up to the size fstat gave. A
        // file that shrank meanwhile ends the loop at 0, and one that grew is read only up to the
        // old size.
        while (got < text.size()) {
            ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                error = "cannot read " + path + ": " + strerror(errno);
                rc = -1;
                break;
            }
            if (n == 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        // Cuts the text to what arrived, or empties it after an error so that no partial file
        // reaches the caller.
        text.resize(rc == 0 ? got : 0);
    }
    close(fd);
    return rc;
}

int readNodeConfigFile(const std::string &path, NodeConfig &out, std::string &error)
{
    std::string text;
    bool absent = false;
    if (readPrivateTextFile(path, true, text, absent, error) != 0) {
        return -1;
    }
    if (absent) {
        out = NodeConfig{};
        return 0;
    }
    NodeConfig parsed;
    if (parseNodeConfig(text, parsed, error) != 0) {
        error = path + ": " + error;
        return -1;
    }
    // No key can set this, so a non-empty sourcePath always marks facts taken from a file.
    parsed.sourcePath = path;
    out = std::move(parsed);
    return 0;
}

// For node_id=2 with endpoints for nodes 0 and 5, and no list, the map is 0x04 | 0x01 | 0x20 =
// 0x25.
u32 nodeConfigOnlineMap(const NodeConfig &config)
{
    if (config.onlineNodesGiven) {
        return config.onlineNodes;
    }
    u32 map = 1u << config.nodeId;
    for (u32 id = 0; id < NODE_CONFIG_MAX_NODES; ++id) {
        if (config.endpoints[id].kind != NodeEndpointKind::NONE) {
            map |= 1u << id;
        }
    }
    return map;
}

// An endpoint from the file wins over the default, for the local node too. When the result is
// false, out is untouched.
bool nodeConfigEndpoint(const NodeConfig &config, u16 nodeId, NodeEndpoint &out)
{
    if (nodeId >= NODE_CONFIG_MAX_NODES) {
        return false;
    }
    const NodeEndpoint &ep = config.endpoints[nodeId];
    if (ep.kind != NodeEndpointKind::NONE) {
        out = ep;
        return true;
    }
    if (nodeId == config.nodeId) {
        out = NodeEndpoint{NodeEndpointKind::UNIX_DIR, NODE_CONFIG_DEFAULT_RUN_DIR, {}, 0};
        return true;
    }
    return false;
}

// Meant for UNIX_DIR endpoints: parseEndpoint leaves dir empty for TCP, which would give a path in
// the root directory.
std::string nodeEndpointSocketPath(const NodeEndpoint &endpoint, u16 sid)
{
    return endpoint.dir + "/sid" + std::to_string(sid) + ".sock";
}

// --- process-wide state -----------------------------------------------------

namespace {

// mu guards all fields, and also callers and removed in each hook. fn is set before the hook
// enters the map and is called without the lock. current is null before the first load and after a
// path change.
struct ConfigState {
    std::mutex mu;
    std::string path = NODE_CONFIG_DEFAULT_PATH;
    std::shared_ptr<const NodeConfig> current;
    int loadResult = 0;
    int nextHook = 1;
    // A hook being called is marked so that its removal waits for the call:
    // its owner may be freed as soon as the removal returns.
    struct Hook {
        std::function<void()> fn;
        // A list and not a flag, because reloads on several threads may be inside the same hook at
        // once.
        std::vector<std::thread::id> callers;
        bool removed = false;
    };
    // Handles only grow, so hooks run in the order they were added. Shared ownership keeps a hook
    // alive for a reload that copied it before it left the map.
    std::map<int, std::shared_ptr<Hook>> hooks;
    std::condition_variable hookDone;
};

ConfigState &state()
{
    static ConfigState *s = new ConfigState();  // lives to the end: used from library threads at exit
    return *s;
}

// The caller holds s.mu, also during the file read. If the very first load fails, defaults are
// stored so that current is not null, and only loadResult tells them from a real configuration.
int loadLocked(ConfigState &s)
{
    NodeConfig fresh;
    std::string error;
    if (readNodeConfigFile(s.path, fresh, error) != 0) {
        FABRIC_LOG(DBG_LOG_ERROR, "node configuration refused: %s", error.c_str());
        s.loadResult = -1;
        if (!s.current) {
            s.current = std::make_shared<const NodeConfig>();
        }
        return -1;
    }
    s.current = std::make_shared<const NodeConfig>(std::move(fresh));
    s.loadResult = 0;
    return 0;
}

}  // namespace

std::string getNodeConfigPath()
{
    std::lock_guard<std::mutex> lock(state().mu);
    return state().path;
}

void setNodeConfigPath(const std::string &path)
{
    ConfigState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    s.path = path;
    s.current.reset();  // next use reads the new file
}

int useNodeConfigFromEnvironment()
{
    const char *env = getenv(NODE_CONFIG_ENV);
    // An empty variable counts as unset.
    if (env == nullptr || env[0] == '\0') {
        return 0;
    }
    setNodeConfigPath(env);
    return 1;
}

std::shared_ptr<const NodeConfig> currentNodeConfig()
{
    ConfigState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    // A refused file is not read again on every call: loadLocked leaves a snapshot in that case
    // too, which stays until a reload or a path change.
    if (!s.current) {
        loadLocked(s);
    }
    return s.current;
}

int nodeConfigLoadResult()
{
    // Performs a load still pending from start or a path change; loadResult would otherwise be the
    // initial 0 or belong to the old file. It must come before the lock, because it takes the same
    // non-recursive mutex.
    currentNodeConfig();
    std::lock_guard<std::mutex> lock(state().mu);
    return state().loadResult;
}

// Hooks are copied under the lock and called without it, so a hook may read the configuration or
// add and remove hooks without deadlock. One added meanwhile first runs at the next reload.
int reloadNodeConfig()
{
    ConfigState &s = state();
    std::vector<std::shared_ptr<ConfigState::Hook>> hooks;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (loadLocked(s) != 0) {
            return -1;
        }
        for (auto &h : s.hooks) {
            hooks.push_back(h.second);
        }
    }
    const std::thread::id me = std::this_thread::get_id();
    for (auto &h : hooks) {
        {
            std::lock_guard<std::mutex> lock(s.mu);
            // The copy may be older than a removal. Testing removed and entering the caller under
            // one lock leaves no gap: a remover either prevents the call or sees it and waits.
            if (h->removed) {
                continue;
            }
            h->callers.push_back(me);
        }
        h->fn();
        {
            std::lock_guard<std::mutex> lock(s.mu);
            h->callers.erase(std::find(h->callers.begin(), h->callers.end(), me));
        }
        // All waiters are woken, since removals of different hooks share this one condition
        // variable.
        s.hookDone.notify_all();
    }
    return 0;
}

int addNodeConfigReloadHook(std::function<void()> hook)
{
    ConfigState &s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    int handle = s.nextHook++;
    auto entry = std::make_shared<ConfigState::Hook>();
    entry->fn = std::move(hook);
    s.hooks.emplace(handle, std::move(entry));
    return handle;
}

// An unknown or already removed handle returns at once. The caller must not hold a lock that the
// hook needs, or the wait for a running call would never end.
void removeNodeConfigReloadHook(int handle)
{
    ConfigState &s = state();
    std::unique_lock<std::mutex> lock(s.mu);
    auto it = s.hooks.find(handle);
    if (it == s.hooks.end()) {
        return;
    }
    std::shared_ptr<ConfigState::Hook> entry = std::move(it->second);
    s.hooks.erase(it);
    // Set before the wait gives up the mutex, so a reload that still holds a copy skips the hook
    // from here on.
    entry->removed = true;
    // Calls on other threads end first; one on this thread (the hook removing
    // itself) cannot be waited for.
    const std::thread::id me = std::this_thread::get_id();
    s.hookDone.wait(lock, [&] {
        return std::all_of(entry->callers.begin(), entry->callers.end(),
                           [&](std::thread::id caller) { return caller == me; });
    });
}
