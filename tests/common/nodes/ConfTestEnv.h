#pragma once
// Node tests that need the configuration file: a graph with a configuration
// directory of its own, and one run of the unit in a child process for what
// must survive a restart.

#include "tests/common/nodes/NodeTestEnv.h"
#include "tests/common/support/TestSupport.h"

#include "Configuration.h"
#include "ThreadPeon.h"
#include "nodes/Deployer.h"

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace nodetest {

// NodeTest with the configuration in a temporary directory (m_conf).
class ConfNodeTest : public NodeTest
{
protected:
    void SetUp() override
    {
        NodeTest::SetUp();
        Configuration::setConfDir(m_conf.path());
        Configuration::create();
    }
    void TearDown() override
    {
        NodeTest::TearDown();
        Configuration::destroy();
    }
    testsupport::TempDir m_conf;
};

// One run of the unit on `dir`: reads its configuration, deploys and starts
// its corvane.json, runs `work` on the running graph and stops as the
// application does (queued configuration saves included). The child's exit
// status is what `work` gives (100: the deployment failed, -1: no exit).
inline int runUnit(const std::string& dir, const std::function<int()>& work)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("CORVANE_DEVICE_ROOT", dir.c_str(), 1);
        Configuration::setConfDir(dir);
        Configuration::create();
        Configuration::parse();
        ThreadPeon::create();
        Deployer* d = Deployer::create(dir + "/corvane.json");
        int rc = d->deploy() ? 0 : 100;
        d->start();
        if (rc == 0)
            rc = work();
        d->stop();
        d->undeploy();
        ThreadPeon::destroy();
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace nodetest
