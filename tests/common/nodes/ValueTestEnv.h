#pragma once
// Shared set-up of the value tests: a temporary device root (so the alarm log
// and the extrema export land in it), a finished deployment of an empty graph
// (alarm checks run only once one has ended), log capture and change-bitfield
// reads.

#include "nodes/Deployer.h"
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
        Deployer::destroy();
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

    std::string m_root;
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
