#pragma once
// Shared set-up of the value tests: a temporary device root (so the alarm log
// and the extrema export land in it), a finished deployment of an empty graph
// (alarm checks run only once one has ended), log capture and change-bitfield
// reads. Each test starts from fresh registries and leaves them so: group and
// variable identifiers, alarm counts, change marks, engine hooks, the default
// decimals and the deployer status are process-wide.

#include "Configuration.h"
#include "Decimals.h"
#include "nodes/Deployer.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValueAdd.h"
#include "utils/Bitfield.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

class ValuesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/corvane-values-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_root = tmpl;
        mkdir((m_root + "/var").c_str(), 0755);
        mkdir((m_root + "/var/log").c_str(), 0755);
        mkdir((m_root + "/tmp").c_str(), 0755);
        setenv("CORVANE_DEVICE_ROOT", m_root.c_str(), 1);
        NodeData::getEngineHooks(m_nodeIdHook, m_groupFullHook, m_createdHook);
        m_defaultDecimals = Decimals::getDefaultDecDisplay();
        resetProcessState();
        NodeDataValueAdd::reopenAlarmLog();
        if (m_deployed) {
            // No topology file: the unit runs an empty graph.
            testing::internal::CaptureStderr();
            const bool deployed = Deployer::create(m_root + "/no-topology.json")->deploy();
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(deployed);
        }
        drainMarks();
    }
    void TearDown() override
    {
        if (Deployer* d = Deployer::getInstance()) {
            testing::internal::CaptureStderr();
            if (Deployer::getStatus() == Deployer::RUNNING)
                d->stop();
            d->undeploy();
            testing::internal::GetCapturedStderr();
        }
        Configuration::destroy();
        resetProcessState();
        NodeData::setEngineHooks(m_nodeIdHook, m_groupFullHook, m_createdHook);
        Decimals::setDefaultDecDisplay(m_defaultDecimals);
        std::string cmd = "rm -rf '" + m_root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    // Set bits of the description and value bitfields since the last call.
    struct Marks {
        std::vector<uint32_t> vars;
        std::vector<uint32_t> values;
    };
    static Marks drainMarks()
    {
        Bitfield vars(NodeDataValueAdd::CHANGE_FIELD_BITS), values(NodeDataValueAdd::CHANGE_FIELD_BITS);
        NodeDataValueAdd::getAndResetVarsBF(vars);
        NodeDataValueAdd::getAndResetValuesBF(values);
        Marks m;
        for (uint32_t i = 0; i < NodeDataValueAdd::CHANGE_FIELD_BITS; ++i) {
            if (vars.get(i))
                m.vars.push_back(i);
            if (values.get(i))
                m.values.push_back(i);
        }
        return m;
    }

    // No deployer, status IDLE, empty value registries, no change marks.
    static void resetProcessState()
    {
        Deployer::destroy();
        Deployer::resetStatus();
        NodeData::resetRegistries();
        drainMarks();
    }

    std::string m_root;
    NodeData::NodeIdFn m_nodeIdHook = nullptr;
    NodeData::GroupFullFn m_groupFullHook = nullptr;
    NodeData::CreatedFn m_createdHook = nullptr;
    uint8_t m_defaultDecimals = 0;
    // False: the test runs before any deployment (alarm checks off).
    bool m_deployed = true;
};

// Runs `fn` and gives what it logged.
template <typename Fn>
std::string logOf(Fn fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}
