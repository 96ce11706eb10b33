/*
 * Copies one file between the directory trees of nodes that share a machine, steered by small text
 * files lying beside the program. placeOf settles the name, the directory and the node root;
 * runTransfer then records the call, asks fail.conf, checks the arguments, maps both paths through
 * nodePath and leaves the work to makeDirs and copyInto. rootOf and failStatus parse text rather
 * than open files, so they can be tried on plain strings. installTransferProgram stands apart and
 * puts the program under both names.
 */
#include "tools/node_transfer/node_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sstream>

namespace node_transfer {

namespace {

const std::string kScriptDir = "/ORX/script";
const std::string kPutName = "os_put_file.sh";
constexpr const char *kNames[] = {"os_put_file.sh", "os_get_file.sh"};

// A file that cannot be opened reads as empty, which the parsers take as no matching line: without
// fail.conf no call is made to fail, and without nodes.map each address is this node.
std::string readText(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) {
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

bool startsWithDir(const std::string &path, const std::string &dir)
{
    // The slash added to dir ends the match at a whole component: /ORX/a lies under /ORX, /ORXY/a
    // does not.
    return path == dir || path.rfind(dir + "/", 0) == 0;
}

// One record line, appended in one write as the shell's printf does.
void record(const Place &place, const std::vector<std::string> &args)
{
    std::string line = place.name;
    for (const std::string &a : args) {
        line += " " + a;
    }
    line += "\n";
    // O_APPEND sets each write at the file's current end, so transfers running at once do not
    // overwrite each other's lines. A log that cannot be opened does not change the transfer's
    // status.
    int fd = open((place.stubDir + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        (void)!write(fd, line.data(), line.size());
        close(fd);
    }
}

// Makes parents first by recursion: for /n/a/b with just /n there, /n/a is made before /n/a/b. A
// path that exists ends the recursion, and fails it unless it is a directory.
bool makeDirs(const std::string &dir)
{
    struct stat st {};
    if (stat(dir.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeDirs(dir.substr(0, slash))) {
        return false;
    }
    // Another transfer may make the directory between the stat and the mkdir, so EEXIST is
    // success.
    return mkdir(dir.c_str(), 0777) == 0 || errno == EEXIST;
}

// The file from copied into the directory to under its own name, with its
// mode, owner and times, as cp -p copies it.
bool copyInto(const std::string &from, const std::string &to)
{
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        return false;
    }
    struct stat st {};
    std::string target = to + "/" + from.substr(from.find_last_of('/') + 1);
    // The umask may cut the mode given here, which is why fchmod sets it again after the copy.
    int out = fstat(in, &st) == 0 ? open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777)
                                  : -1;
    bool ok = out >= 0;
    char buf[1 << 16];
    while (ok) {
        ssize_t n = read(in, buf, sizeof(buf));
        if (n == 0) {
            break;
        }
        ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
            // write may take fewer bytes than asked; the loop goes on from done until the whole
            // block is out.
            ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
            ok = w > 0;
            done += w;
        }
    }
    if (ok) {
        (void)!fchown(out, st.st_uid, st.st_gid);
        // The times are set after the last write, which would move them, and the mode after
        // fchown, which may clear the set-id bits. A refused fchown is let pass, since an ordinary
        // user cannot give files away.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ok = fchmod(out, st.st_mode & 07777) == 0 && futimens(out, times) == 0;
    }
    close(in);
    // close can report a write error that came late, so its failure fails the copy.
    if (out >= 0 && close(out) != 0) {
        ok = false;
    }
    return ok;
}

}  // namespace

Place placeOf(const std::string &argv0, const std::string &cwd, const std::string &stubDirSetting,
              const std::string &nameSetting)
{
    Place p;
    size_t slash = argv0.find_last_of('/');
    p.name = !nameSetting.empty() ? nameSetting : (slash == std::string::npos ? argv0 : argv0.substr(slash + 1));
    std::string dir = !stubDirSetting.empty() ? stubDirSetting : (slash == std::string::npos ? "." : argv0.substr(0, slash));
    if (dir == ".") {
        dir = cwd;
    } else if (dir.empty() || dir[0] != '/') {
        // A relative directory is completed from cwd: script/os_put_file.sh started in /r/ORX
        // gives /r/ORX/script, and so the root /r.
        dir = cwd + "/" + dir;
    }
    p.stubDir = dir;
    bool inScriptDir = dir.size() >= kScriptDir.size() &&
                       dir.compare(dir.size() - kScriptDir.size(), kScriptDir.size(), kScriptDir) == 0;
    p.root = inScriptDir ? dir.substr(0, dir.size() - kScriptDir.size()) : "";
    return p;
}

std::string nodePath(const std::string &root, const std::string &path)
{
    return startsWithDir(path, "/ORX") || startsWithDir(path, "/startup_disk") ? root + path : path;
}

std::string rootOf(const std::string &nodesMapText, const std::string &address)
{
    std::istringstream in(nodesMapText);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string a, r;
        // The first line for an address wins, words after the second are ignored, and a blank or
        // one-word line is skipped.
        if ((words >> a >> r) && a == address) {
            return r;
        }
    }
    return "";
}

int failStatus(const std::string &failConfText, const std::string &name)
{
    std::istringstream in(failConfText);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string n;
        int status = 1;
        if ((words >> n) && n == name) {
            // The stream's state decides, not the number: a missing or unreadable status gives 1.
            return (words >> status) ? status : 1;
        }
    }
    return 0;
}

int runTransfer(const Place &place, const std::vector<std::string> &args)
{
    // Recorded before any check, so refused calls and those made to fail are in calls.log too.
    record(place, args);
    if (int status = failStatus(readText(place.stubDir + "/fail.conf"), place.name); status != 0) {
        return status;
    }
    if (args.size() != 4) {
        return 2;
    }
    const std::string &src = args[1], &dest = args[2];
    // Paths are absolute: a relative one names no place on another node.
    if (src.empty() || src[0] != '/' || dest.empty() || dest[0] != '/') {
        return 2;
    }
    std::string remote = rootOf(readText(place.stubDir + "/nodes.map"), args[0]);
    const std::string &other = remote.empty() ? place.root : remote;
    bool put = place.name == kPutName;
    // With this root /n/a and the address at /n/b, a put of /ORX/f into /ORX/in copies /n/a/ORX/f
    // to /n/b/ORX/in/f; a get swaps the roots.
    std::string from = nodePath(put ? place.root : other, src);
    std::string to = nodePath(put ? other : place.root, dest);
    struct stat st {};
    // Checked before makeDirs, so a missing source leaves no new directories behind.
    if (stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return 1;
    }
    return makeDirs(to) && copyInto(from, to) ? 0 : 1;
}

bool installTransferProgram(const std::string &program, const std::string &scriptDir, std::string *err)
{
    namespace fs = std::filesystem;
    // A later success would clear ec, so each step runs only while it is unset; the first error is
    // the one reported.
    std::error_code ec;
    fs::create_directories(scriptDir, ec);
    // Each name is replaced whole (a copy beside it, then a rename): a node
    // may be running the program under that name, and a running program's
    // file cannot be written over.
    for (const char *name : kNames) {
        fs::path target = fs::path(scriptDir) / name;
        fs::path fresh = target.string() + ".new";
        if (!ec) {
            fs::copy_file(program, fresh, fs::copy_options::overwrite_existing, ec);
        }
        if (!ec) {
            fs::rename(fresh, target, ec);
        }
    }
    if (ec) {
        *err = "cannot install the transfer program " + program + " in " + scriptDir + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace node_transfer
