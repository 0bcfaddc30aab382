#pragma once
// Set-up of the deployment tests: a temporary device root (the node error log
// lands in it), a topology file in a temporary directory, and the whole life
// of a deployment as the application drives it.

#include "Application.h"
#include "Configuration.h"
#include "nodes/Deployer.h"
#include "nodes/Node.h"
#include "nodes/NodeData.h"
#include "tests/common/support/StderrCapture.h"
#include "tests/common/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace deploytest {

inline Node* node(const std::string& id)
{
    return dynamic_cast<Node*>(NodeBase::getNodeBaseByID(id));
}

// `read` of the value `name` of output 0 of node `id`, `absent` when there is
// none. The node runs meanwhile and may replace its values (a tube does at
// every message): they are read from a picture of the output taken at once,
// as a send takes one.
template <typename T, typename Read>
T readOutput(const std::string& id, const std::string& name, T absent, Read read)
{
    Node* n = node(id);
    NodeData* out = n ? n->getOutput(0) : nullptr;
    if (!out)
        return absent;
    NodeData picture;
    picture.adoptMessage(*out, out->acquireMessageBlock());
    return picture.has(name) ? read(picture.get(name)) : absent;
}

// The value `name` of output 0 of node `id` as an integer, -1 when absent.
inline int32_t outInt(const std::string& id, const char* name)
{
    return readOutput(id, name, int32_t(-1), [](const NodeDataValue& v) { return v.asInteger(); });
}

// The value `name` of output 0 of node `id` as a float, NaN when absent.
inline float outFloat(const std::string& id, const std::string& name)
{
    return readOutput(id, name, float(NAN), [](const NodeDataValue& v) { return v.asFloat(); });
}

// Number of values on output 0 of node `id` (0 for a node never written).
inline size_t outSize(const std::string& id)
{
    Node* n = node(id);
    return n ? n->getOutput(0)->size() : 0;
}

class DeployTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mkdir((m_dir.path() + "/var").c_str(), 0755);
        mkdir((m_dir.path() + "/var/log").c_str(), 0755);
        setenv("CORVANE_DEVICE_ROOT", m_dir.path().c_str(), 1);
        Application::setEnd(false);
    }
    // Then the process-wide state goes back to what it was before the first
    // deployment, for the next test of the binary: the node sections of the
    // configuration (dashboard values, display settings) would otherwise be
    // taken up by the next test's nodes of the same name.
    void TearDown() override
    {
        finish();
        Deployer::resetStatus();
        NodeData::resetRegistries();
        testsupport::StderrCapture quiet;
        Configuration::clean([](const std::string&) { return false; });
    }

    // Writes `topology` as the topology file and deploys it.
    bool deploy(const std::string& topology)
    {
        return deployFile(m_dir.write("corvane.json", topology));
    }
    bool deployFile(const std::string& path)
    {
        m_log.reset(new testsupport::StderrCapture);
        return Deployer::create(path)->deploy();
    }
    // Stop, undeploy and destroy, as the application's stop does (also after
    // a failed deployment).
    void finish()
    {
        if (Deployer* d = Deployer::getInstance()) {
            d->stop();
            d->undeploy();
            Deployer::destroy();
        }
        m_log.reset();
    }
    std::string log() const { return m_log ? m_log->text() : std::string(); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }


    testsupport::TempDir m_dir;
    std::unique_ptr<testsupport::StderrCapture> m_log;
};

} // namespace deploytest
