#pragma once
// The polar and upwash node tests: a node of the kind under test built from
// its settings, with table files in the user folder of a temporary
// configuration directory, a sender wired to its four inputs, a recorder on
// each of its two outputs, and the engine's tick driven by hand.

#include "WindTableTestEnv.h"
#include "tests/common/nodes/ConfTestEnv.h"
#include "tests/common/support/JsonText.h"

#include "nodes/NodeBase.h"
#include "nodes/UcDataValue.h"
#include "nodes/wind/WindStage.h"

#include <cmath>
#include <cstdio>
#include <dirent.h>
#include <fstream>
#include <json/json.h>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <vector>

namespace tablenodetest {

using nodetest::RecordingNode;

class TableNodeTest : public nodetest::ConfNodeTest
{
protected:
    std::string userPath(const std::string& name) const { return m_conf.path() + "/userfiles/" + name; }
    // Writes a user file in place (the writer truncates and closes it).
    void writeUser(const std::string& name, const std::string& text) const
    {
        m_conf.write("userfiles/" + name, text);
    }
    void copyFixture(const std::string& fixture, const std::string& as) const
    {
        writeUser(as, windtest::readFile(windtest::dataDir() + "/" + fixture));
    }
    std::string readUser(const std::string& name) const { return windtest::readFile(userPath(name)); }

    // The node under test with id and name "n" of `type` and `settings`
    // (members without braces), its sender "src" and its recorders.
    template <class T>
    T* build(const std::string& type, const std::string& settings)
    {
        std::string wires;
        for (int i = 0; i < 4; ++i)
            wires += std::string(i ? "," : "") + R"([{"node":"n","targetPort":)" + std::to_string(i) + "}]";
        m_src = make(R"({"id":"src","type":"t","name":"src","wires":[)" + wires + "]}");
        T* n = makeAs<T>(R"({"id":"n","type":")" + type + R"(","name":"n",)" + settings +
                         R"(,"wires":[[{"node":"out0","targetPort":0}],[{"node":"out1","targetPort":0}]]})");
        m_out0 = make(R"({"id":"out0","type":"t","name":"out0"})");
        m_out1 = make(R"({"id":"out1","type":"t","name":"out1"})");
        m_node = n;
        return n;
    }

    // Sends `fields` on `input` and waits until the node has handled it.
    bool put(uint8_t input, const std::vector<std::pair<std::string, NodeDataValue>>& fields)
    {
        const uint32_t before = m_node->counts().messages;
        NodeData& out = m_src->out(input);
        out.clear();
        for (const auto& f : fields)
            out[f.first] = f.second;
        m_src->send(&out, input);
        return testsupport::waitFor([&] { return m_node->counts().messages > before; }, 20000);
    }

    // Value `name` of the node's output record `output` (what it sent last), NaN when absent.
    float out(int output, const std::string& name) const
    {
        const NodeData* o = m_node->getOutput(uint8_t(output));
        return o && o->has(name) ? o->get(name).asFloat() : NAN;
    }

    static void tick(int n = 1)
    {
        for (int i = 0; i < n; ++i)
            NodeBase::cycleTick();
    }
    UcDataValue* uc(const char* name) const { return m_node->findUcDataValue(name); }
    bool stateIs(NodeBase::NodeState state, const std::string& reason, int ms = 20000) const
    {
        return testsupport::waitFor(
            [&] { return m_node->getState() == state && m_node->getStateReason() == reason; }, ms);
    }
    std::string stateText() const
    {
        return std::to_string(int(m_node->getState())) + " " + m_node->getStateReason();
    }

    RecordingNode* m_src = nullptr;
    RecordingNode* m_out0 = nullptr;
    RecordingNode* m_out1 = nullptr;
    WindNode* m_node = nullptr;
};

// One inotify record of the given name (padded with NULs to `padded` bytes).
inline std::string inotifyRecord(int wd, uint32_t mask, const std::string& name, size_t padded)
{
    inotify_event e{};
    e.wd = wd;
    e.mask = mask;
    e.len = uint32_t(padded);
    std::string rec(reinterpret_cast<const char*>(&e), sizeof e);
    std::string n = name;
    n.resize(padded, '\0');
    return rec + n;
}

// The descriptor of this process's inotify watch on the folder `path`
// (matched by inode in /proc/self/fdinfo), or -1.
inline int inotifyWatchOf(const std::string& path)
{
    struct stat st;
    DIR* fds = opendir("/proc/self/fd");
    if (stat(path.c_str(), &st) != 0 || !fds)
        return fds ? (closedir(fds), -1) : -1;
    int found = -1;
    while (dirent* e = readdir(fds)) {
        std::ifstream info(std::string("/proc/self/fdinfo/") + e->d_name);
        std::string line;
        while (found < 0 && std::getline(info, line)) {
            unsigned wd = 0;
            unsigned long ino = 0;
            if (sscanf(line.c_str(), "inotify wd:%x ino:%lx", &wd, &ino) == 2 && ino == st.st_ino)
                found = int(wd);
        }
    }
    closedir(fds);
    return found;
}

using testsupport::parseJson;

} // namespace tablenodetest
