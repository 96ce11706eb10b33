// Claiming a sid on a Unix endpoint: a socket file left by a dead process is
// taken over by exactly one of the processes that find it at once, and a stop
// gives the sid back without taking it from the next holder.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "outside/nodefabric/transport_socket.h"

namespace {

constexpr u16 kSid = 40;

// A socket file whose listener has gone, as a killed process leaves it.
bool leaveDeadSocket(const std::string &path)
{
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd.get() < 0 || path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 && listen(fd.get(), 1) == 0;
}

// How a holder of the sid lets it go.
enum class Release {
    DIE,   // the listener closes and its file stays behind, as a killed process leaves it
    STOP,  // the endpoint's own stop
};

struct ClaimRun {
    int most = 0;    // holders of the sid at one time, at most
    int claims = 0;  // claims that succeeded
};

// Eight processes claim one sid over and over, and each lets it go again as
// release says, while a shared count of holders records how many held it at
// once.
ClaimRun claimTogether(Release release)
{
    constexpr int kProcesses = 8;
    constexpr int kClaims = 400;
    ClaimRun run;
    char dir[] = "/tmp/sidclaimXXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp";
        return run;
    }
    NodeEndpoint ep;
    ep.kind = NodeEndpointKind::UNIX_DIR;
    ep.dir = std::string(dir) + "/n0";
    EXPECT_EQ(mkdir(ep.dir.c_str(), 0755), 0);
    EXPECT_TRUE(leaveDeadSocket(ep.dir + "/sid" + std::to_string(kSid) + ".sock"));
    struct Shared {
        std::atomic<int> holders;
        std::atomic<int> most;
        std::atomic<int> claims;
    };
    auto *shared = static_cast<Shared *>(
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (shared == MAP_FAILED) {
        ADD_FAILURE() << "mmap";
        return run;
    }
    new (shared) Shared{};
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork";
            break;
        }
        if (pid == 0) {
            for (int n = 0; n < kClaims; ++n) {
                UniqueFd fd;
                std::string error;
                if (listenOnEndpoint(ep, kSid, fd, error) != ListenResult::OK) {
                    continue;
                }
                int now = shared->holders.fetch_add(1) + 1;
                int seen = shared->most.load();
                while (now > seen && !shared->most.compare_exchange_weak(seen, now)) {
                }
                shared->claims.fetch_add(1);
                usleep(50);
                shared->holders.fetch_sub(1);
                if (release == Release::STOP) {
                    closeEndpointSocket(ep, kSid, fd);
                }
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    run.most = shared->most.load();
    run.claims = shared->claims.load();
    munmap(shared, sizeof(Shared));
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
    return run;
}

TEST(EndpointClaim, ProcessesThatFindADeadSocketFileNeverHoldTheSidTogether)
{
    // Every holder leaves its file behind, so every next claim finds a dead
    // socket file: one process at a time takes it over.
    ClaimRun run = claimTogether(Release::DIE);
    EXPECT_GT(run.claims, 8);  // the dead file was taken over again and again
    EXPECT_EQ(run.most, 1);
}

TEST(EndpointClaim, AnEndpointsStopNeverRemovesTheFileOfTheNextHolder)
{
    // A process claiming the sid right after a stop closed its listener keeps
    // its file: removed by the stop, the newcomer would be unreachable and the
    // sid free for a third process.
    ClaimRun run = claimTogether(Release::STOP);
    EXPECT_GT(run.claims, 8);  // the sid went from process to process again and again
    EXPECT_EQ(run.most, 1);
}

TEST(EndpointClaim, ALiveListenerKeepsItsSid)
{
    char dir[] = "/tmp/sidclaimXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    NodeEndpoint ep;
    ep.kind = NodeEndpointKind::UNIX_DIR;
    ep.dir = std::string(dir) + "/n0";
    UniqueFd first;
    UniqueFd second;
    std::string error;
    ASSERT_EQ(listenOnEndpoint(ep, kSid, first, error), ListenResult::OK) << error;
    EXPECT_EQ(listenOnEndpoint(ep, kSid, second, error), ListenResult::IN_USE);
    first.reset();
    // Its owner gone, the file is taken over.
    EXPECT_EQ(listenOnEndpoint(ep, kSid, second, error), ListenResult::OK) << error;
    std::string rm = std::string("rm -rf ") + dir;
    EXPECT_EQ(system(rm.c_str()), 0);
}

}  // namespace
