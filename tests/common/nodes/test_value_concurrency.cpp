// Many writers change the type and contents of shared values while readers
// copy, compare and render them; a group is cleared while the registry renders
// it. Run under AddressSanitizer, these catch a buffer released while it is
// read and a value deleted while it is rendered.
#include "ValueTestEnv.h"
#include "nodes/NodeData.h"
#include "nodes/NodeDataValue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <json/json.h>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Turns k into one of six kinds of write, so consecutive k change the stored type at each call. k
// must not be negative, or k % 40 would become a huge string length. The static buffers are shared
// by the writer threads.
void writeRound(NodeDataValue& v, int k)
{
    static char bytes[NodeDataValue::MAX_OPAQUE_SIZE];
    static float floats[NodeDataValue::MAX_FLOAT_ARRAY_ITEMS];
    // With k = 9, 9 % 6 = 3 selects the string case and 9 % 40 gives nine characters. Any k
    // reaching that case is odd, so the string has 1 to 39 characters and is never empty.
    switch (k % 6) {
    case 0: v.setOpaque(bytes, NodeDataValue::MAX_OPAQUE_SIZE); break;
    case 1: v.setFloatArray(floats, NodeDataValue::MAX_FLOAT_ARRAY_ITEMS); break;
    case 2: v = float(k); break;
    case 3: v = std::string(k % 40, 'a'); break;
    case 4: v.setFloatTable(floats, 32, 32); break;
    default: v = int32_t(k); break;
    }
}

} // namespace

TEST_F(ValuesTest, WritersChangingTypesWhileReadersRender)
{
    NodeData group;
    group.setGroup("g");
    // Looked up before any thread starts, so the threads contend on the values and not on
    // inserting entries in the group. The pointers rely on the group not being cleared in this
    // test.
    NodeDataValue* values[3] = {&group["a"], &group["b"], &group["c"]};
    NodeDataValue plain;
    plain = 1;
    constexpr int ROUNDS = 1500;
    std::atomic<int> rendered{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&, w] {
            for (int k = 0; k < ROUNDS; ++k) {
                // The index and the kind both come from k + w, so values[0] alternates opaque and
                // string, values[1] float array and float table, values[2] float and integer.
                writeRound(*values[(w + k) % 3], k + w);
                // 7 leaves remainder 1 when divided by 6, so this is the same kind as the line
                // above, but here all six kinds land on one value.
                writeRound(plain, k * 7 + w);
            }
        });
    for (int r = 0; r < 3; ++r)
        threads.emplace_back([&, r] {
            char opaque[NodeDataValue::MAX_OPAQUE_SIZE];
            for (int k = 0; k < ROUNDS; ++k) {
                NodeDataValue& v = *values[(r + k) % 3];
                std::ostringstream os;
                os << v << plain;
                NodeDataValue copy(v);
                copy = plain;
                // Either answer is right: copy now holds what plain held, and writers may have
                // changed v since.
                bool same = (v == copy);
                (void)same;
                v.getOpaqueBufferCopy(opaque);
                char text[64];
                v.toCString(text, sizeof text, '.', TALUNE, 2);
                Json::Value j = NodeData::getVarJson(v.getVarId(), false, false);
                // The group keeps its values throughout, so each render must give an object: 3
                // readers of 1500 rounds make 4500.
                rendered += j.isObject() ? 1 : 0;
                NodeDataValue sum = copy + plain;
                (void)sum;
            }
        });
    testing::internal::CaptureStderr(); // wrong-type reads log on purpose
    for (auto& t : threads)
        t.join();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rendered.load(), 3 * ROUNDS);
}

TEST_F(ValuesTest, GroupClearedWhileTheRegistryRendersIt)
{
    constexpr int ROUNDS = 200;
    NodeData group;
    group.setGroup("g");
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            while (!done.load()) {
                VarId n = NodeData::getNbVariables();
                for (VarId id = 0; id < n; ++id)
                    NodeData::getVarJson(id, false, false);
                NodeData::getGroupValuesJson(group.getGroupId(), false);
            }
        });
    char big[NodeDataValue::MAX_OPAQUE_SIZE] = {};
    // Each round creates the three entries anew and clears them under the readers. Avoid a fatal
    // assertion before the joins: returning early would destroy joinable threads and terminate the
    // program.
    for (int k = 0; k < ROUNDS; ++k) {
        for (const char* name : {"x", "y", "z"})
            group[name].setOpaque(big, sizeof big);
        group.clear();
    }
    // Must precede the joins, since the readers loop until they see it.
    done = true;
    for (auto& t : readers)
        t.join();
    // Cleared values are out of the registry.
    for (VarId id = 0; id < NodeData::getNbVariables(); ++id)
        EXPECT_TRUE(NodeData::getVarJson(id, false, false).isNull());
}

// Checks on the writers' threads, acknowledgements and registry readers on
// others: no lock-order deadlock, and the counters and flags end consistent.
TEST_F(ValuesTest, AlarmChecksAcknowledgementsAndExportsTogether)
{
    NodeData group;
    group.setGroup("g");
    AlarmInfo settings;
    settings.setSeverity(AlarmInfo::S2);
    settings.setHighAlarm(10.f);
    settings.setHighWarning(5.f);
    NodeDataValue* values[3] = {&group["a"], &group["b"], &group["c"]};
    for (const char* name : {"a", "b", "c"})
        group.updateAlarmInfo(name, settings);
    constexpr int ROUNDS = 3000;
    std::atomic<int> writersLeft{3};
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int w = 0; w < 3; ++w)
        threads.emplace_back([&, w] {
            // Steps of 7 modulo 15 visit 0 to 14: writer 0 stores 0, 7, 14, 6, crossing the
            // warning level 5 and the alarm level 10 both ways.
            for (int k = 0; k < ROUNDS; ++k)
                *values[w] = float((k * 7 + w) % 15);
            *values[w] = 0.f;
            // Counted down after the closing 0, so the other two threads keep running until the
            // last value is written.
            writersLeft--;
        });
    threads.emplace_back([&] {
        bool res[2];
        while (writersLeft.load() > 0) {
            NodeData::ackAlarmAndWarning(0xFFFF, res, AlarmInfo::ANY);
            NodeData::ackAlarmAndWarning(values[0]->getVarId(), res, AlarmInfo::S2);
        }
    });
    threads.emplace_back([&] {
        while (writersLeft.load() > 0) {
            NodeData::exportExtremas();
            NodeData::getGroupValuesJson(group.getGroupId(), false);
            NodeData::resetExtremas();
        }
    });
    for (auto& t : threads)
        t.join();
    bool res[2];
    // Alarms raised in the last rounds may still await acknowledgement. All values are now 0,
    // below both levels, so nothing raises them again after this call.
    EXPECT_TRUE(NodeData::ackAlarmAndWarning(0xFFFF, res, AlarmInfo::ANY));
    testing::internal::GetCapturedStderr();
    for (NodeDataValue* v : values) {
        EXPECT_FALSE(v->getAdd()->isOnAlarm());
        EXPECT_FALSE(v->getAdd()->isOnWarning());
    }
    EXPECT_FALSE(group.isOnAlarm());
    EXPECT_FALSE(group.isOnWarning());
    EXPECT_EQ(NodeData::nodesOnAlarm(AlarmInfo::ANY), 0);
    EXPECT_EQ(NodeData::nodesOnAlarm(AlarmInfo::S2), 0);
    EXPECT_EQ(NodeData::nodesOnWarning(AlarmInfo::ANY), 0);
}
