// Helpers of the server core's unit tests for the outside libraries, each
// reached through the library's own seam: node facts (upgrade state, NVRAM
// state, start-work features) through a private node configuration file,
// raised events through the event proxy's seam, and dirty-flag writes through
// the dirty-flag client's seam.
#ifndef VORN_SERVER_CORE_OUTSIDE_TEST_SUPPORT_H
#define VORN_SERVER_CORE_OUTSIDE_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <string>

#include "outside/dirtyflags/dirtyflags_seam.h"
#include "outside/nodefabric/node_config.h"
#include "outside/notifyproxy/notifyproxy_seam.h"
#include "outside/sysfacts/sysfacts_seam.h"
#include "platform/test_tmpdir.h"

namespace core_test {

// The node's facts from a configuration file of the test's own; the
// process's configuration and every query's answer come back at the end.
class NodeFacts {
public:
    NodeFacts() : saved_(getNodeConfigPath()) {}
    ~NodeFacts()
    {
        setSysFactsQueryFailingForTest(nullptr, false);
        setNodeConfigPath(saved_);
        (void)reloadNodeConfig();
    }
    NodeFacts(const NodeFacts &) = delete;
    NodeFacts &operator=(const NodeFacts &) = delete;

    // Sets one "key=value" fact of the file and makes the process read it.
    void set(const std::string &key, const std::string &value)
    {
        values_[key] = value;
        std::string path = dir_.file("vorn-node.conf");
        {
            std::ofstream out(path);
            for (const auto &[k, v] : values_) {
                out << k << "=" << v << "\n";
            }
        }
        ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        setNodeConfigPath(path);
        ASSERT_EQ(reloadNodeConfig(), 0);
    }
    void set(const std::string &key, u64 value) { set(key, std::to_string(value)); }

private:
    std::string saved_;
    zult_test::TempDir dir_;
    std::map<std::string, std::string> values_;
};

// The outside libraries' seams back to their real paths.
inline void resetOutsideSeams()
{
    setEventProxyRaiseForTest(nullptr);
    setDirtyFlagWriteForTest(nullptr);
    setSysFactsQueryFailingForTest(nullptr, false);
}

}  // namespace core_test

#endif
