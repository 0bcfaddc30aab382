// The "cloud-config" node deployed from real topologies: its settings, its
// dashboard values and the single-instance rule.
#include "../DeployTestEnv.h"

#include "nodes/UcDataValue.h"
#include "nodes/cloud/NodeCloudConfig.h"

#include <gtest/gtest.h>

using namespace deploytest;

namespace {

std::string node(const std::string& id, const std::string& samp, const std::string& div, const std::string& send,
                 const std::string& revision = "20")
{
    std::string n = R"({"id":")" + id + R"(","type":"cloud-config","name":")" + id + R"(","revision":")" + revision
                    + '"';
    const std::pair<const char*, std::string> keys[] = {{"samp_period", samp}, {"divfactor", div}, {"send_period", send}};
    for (const auto& k : keys)
        if (!k.second.empty())
            n += std::string(",\"") + k.first + "\":\"" + k.second + '"';
    return n + "}";
}

NodeCloudConfig* config(const std::string& id = "cc")
{
    return dynamic_cast<NodeCloudConfig*>(deploytest::node(id));
}

struct Case {
    const char* samp;
    const char* div;
    const char* send;
    NodeBase::NodeState state; // after the first tick
    const char* reason;        // part of the state's reason
    int sampling, divFactor, sending;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.samp << "/" << c.div << "/" << c.send; }

class CloudConfigSettings : public DeployTest, public testing::WithParamInterface<Case>
{
};

// Nothing that divides by zero or wraps reaches the export: 0, a missing key
// or a text that is not a whole number is a permanent ERROR naming the key;
// a number outside the dashboard's range is clamped with a permanent WARNING.
TEST_P(CloudConfigSettings, ReadAsTheDashboardAllows)
{
    const Case& c = GetParam();
    ASSERT_TRUE(deploy("[" + node("cc", c.samp, c.div, c.send) + "]"));
    NodeCloudConfig* cc = config();
    ASSERT_NE(cc, nullptr);
    cc->onCycleTick();
    EXPECT_EQ(cc->getState(), c.state) << cc->getStateReason();
    EXPECT_NE(cc->getStateReason().find(c.reason), std::string::npos) << cc->getStateReason();
    EXPECT_EQ(cc->isInitialised(), c.state != NodeBase::ERROR);
    if (c.state == NodeBase::ERROR) {
        EXPECT_TRUE(cc->isStatePermanent());
        EXPECT_EQ(cc->findUcDataValue("Sampling"), nullptr);
        return;
    }
    EXPECT_EQ(cc->isStatePermanent(), c.state == NodeBase::WARNING);
    EXPECT_EQ(cc->getSampPeriodMs(), c.sampling);
    EXPECT_EQ(cc->getDivFactor(), c.divFactor);
    EXPECT_EQ(cc->getSendPeriodS(), c.sending);
    for (const auto& uc : {std::make_pair("Sampling", c.sampling), std::make_pair("Div factor", c.divFactor),
                           std::make_pair("Sending", c.sending)}) {
        UcDataValue* v = cc->findUcDataValue(uc.first);
        ASSERT_NE(v, nullptr) << uc.first;
        EXPECT_EQ(v->asInteger(), uc.second) << uc.first;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloudConfigSettings,
    testing::Values(Case{"100", "10", "10", NodeBase::OPERATIONAL, "", 100, 10, 10},
                    Case{" 1000 ", "1", "60", NodeBase::OPERATIONAL, "", 1000, 1, 60},
                    Case{"100", "10", "3600", NodeBase::WARNING, "send_period (3600) is outside 10 to 900, using 900",
                         100, 10, 900},
                    Case{"70000", "10", "60", NodeBase::WARNING, "samp_period (70000) is outside 100 to 10000", 10000,
                         10, 60},
                    Case{"50", "256", "5", NodeBase::WARNING, "divfactor (256) is outside 1 to 100, using 100", 100,
                         100, 10},
                    Case{"-5", "10", "60", NodeBase::WARNING, "samp_period (-5) is outside", 100, 10, 60},
                    Case{"99999999999999999999", "10", "60", NodeBase::WARNING, "using 10000", 10000, 10, 60},
                    Case{"0", "10", "60", NodeBase::ERROR, "samp_period (0) is not a positive number", 0, 0, 0},
                    Case{"abc", "10", "60", NodeBase::ERROR, "samp_period (abc) is not a positive number", 0, 0, 0},
                    Case{"1e3", "10", "60", NodeBase::ERROR, "samp_period (1e3) is not a positive number", 0, 0, 0},
                    Case{"100", "0", "60", NodeBase::ERROR, "divfactor (0) is not a positive number", 0, 0, 0},
                    Case{"100", "10", "", NodeBase::ERROR, "send_period is missing", 0, 0, 0}));

typedef DeployTest CloudConfig;

// One instance: a second node is in ERROR and is not the configuration; a
// node of the wrong revision is neither.
TEST_F(CloudConfig, OnlyOneInstance)
{
    ASSERT_TRUE(deploy("[" + node("old", "100", "10", "10", "10") + "," + node("cc", "100", "10", "10") + ","
                       + node("cc2", "1000", "1", "60") + "]"));
    EXPECT_EQ(config("old")->getStateReason(), "Node revision mismatch, please replace this box");
    EXPECT_EQ(NodeCloudConfig::getInstance(), config("cc"));
    EXPECT_TRUE(config("cc")->isInitialised());
    NodeCloudConfig* second = config("cc2");
    EXPECT_EQ(second->getState(), NodeBase::ERROR);
    EXPECT_EQ(second->getStateReason(), "Conflicting Cloud config detected");
    EXPECT_TRUE(second->isStatePermanent());
    EXPECT_FALSE(second->isInitialised());
    EXPECT_FALSE(config("old")->isInitialised());

    // A new deployment brings its own configuration, not a conflict.
    finish();
    EXPECT_EQ(NodeCloudConfig::getInstance(), nullptr);
    ASSERT_TRUE(deploy("[" + node("cc3", "1000", "1", "60") + "]"));
    EXPECT_EQ(NodeCloudConfig::getInstance(), config("cc3"));
    EXPECT_TRUE(config("cc3")->isInitialised());
}

// The dashboard values are what the export reads: a change is seen at the
// next read, a value the dashboard refuses changes nothing.
TEST_F(CloudConfig, GettersFollowTheDashboard)
{
    ASSERT_TRUE(deploy("[" + node("cc", "100", "10", "10") + "]"));
    NodeCloudConfig* cc = config();
    UcDataValue* sending = cc->findUcDataValue("Sending");
    UcDataValue* sampling = cc->findUcDataValue("Sampling");
    ASSERT_NE(sending, nullptr);
    ASSERT_NE(sampling, nullptr);
    EXPECT_TRUE(sending->setVal(300)); // "5 min"
    EXPECT_EQ(cc->getSendPeriodS(), 300);
    EXPECT_EQ(cc->getSampPeriodMs(), 100);
    EXPECT_TRUE(sampling->setVal(1000)); // "1 s"
    EXPECT_EQ(cc->getSampPeriodMs(), 1000);
}

} // namespace
