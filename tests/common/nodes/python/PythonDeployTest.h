#pragma once
// Deployed "python_function" nodes between tubes that the test feeds and
// captures that record what the scripts send. The interpreter is set up after
// the graph starts and finalised before it stops, on the test's thread, as
// the cycle thread does in the program.

#include "../CaptureDeployTest.h"
#include "../SendValues.h"
#include "nodes/python/NodePythonFunction.h"

#include <json/json.h>

#include <string>
#include <utility>
#include <vector>

namespace pytest {

using Targets = std::vector<std::pair<std::string, int>>; // node id, input

inline Json::Value wires(const std::vector<Targets>& outputs)
{
    Json::Value w(Json::arrayValue);
    for (const Targets& out : outputs) {
        Json::Value list(Json::arrayValue);
        for (const auto& t : out) {
            Json::Value link;
            link["node"] = t.first;
            link["targetPort"] = t.second;
            list.append(link);
        }
        w.append(list);
    }
    return w;
}

inline Json::Value tube(const std::string& id, const Targets& targets)
{
    Json::Value n;
    n["id"] = id;
    n["type"] = "tube";
    n["name"] = id;
    n["wires"] = wires({targets});
    return n;
}

inline Json::Value python(const std::string& id, const std::string& script, unsigned outputs,
                          const std::vector<Targets>& out)
{
    Json::Value n;
    n["id"] = id;
    n["type"] = "python_function";
    n["name"] = id;
    n["func"] = script;
    n["outputs"] = outputs;
    n["wires"] = wires(out);
    return n;
}

inline Json::Value captureNode(const std::string& id)
{
    Json::Value n;
    n["id"] = id;
    n["type"] = "capture";
    n["name"] = id;
    return n;
}

inline std::string text(const std::vector<Json::Value>& nodes)
{
    Json::Value all(Json::arrayValue);
    for (const Json::Value& n : nodes)
        all.append(n);
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, all);
}

inline NodePythonFunction* pyNode(const std::string& id)
{
    return dynamic_cast<NodePythonFunction*>(NodeBase::getNodeBaseByID(id));
}

// A String or Opaque value of output `output` of node `id` as text.
inline std::string outText(const std::string& id, const std::string& name, uint8_t output = 0)
{
    NodeData* out = deploytest::node(id)->getOutput(output);
    if (!out->has(name))
        return "<absent>";
    const NodeDataValue& v = out->get(name);
    if (v.isString())
        return v.asString();
    if (v.isOpaque()) {
        std::string s(v.opaqueSize(), '\0');
        if (!s.empty())
            v.getOpaqueBufferCopy(&s[0]);
        return s;
    }
    return "<type " + std::to_string(v.type()) + ">";
}

class PythonDeployTest : public nodetest::CaptureDeployTest
{
protected:
    void SetUp() override
    {
        CaptureDeployTest::SetUp();
        // A run past this many milliseconds (10 by default) turns its node to
        // WARNING "Process too long". On a loaded machine an ordinary run
        // can take that long; 1 s is also where an overdue run is shown, so
        // the cases about slow runs keep their timing or set their own.
        setenv("TOO_LONG_THREASHOLD", "1000", 1);
        NodePythonFunction::install();
    }
    void TearDown() override
    {
        stopInterpreter();
        CaptureDeployTest::TearDown();
        unsetenv("TOO_LONG_THREASHOLD");
    }
    // Deploys and starts the graph, then sets the interpreter up.
    bool startPython(const std::vector<Json::Value>& nodes)
    {
        if (!start(text(nodes)))
            return false;
        NodePythonFunction::pythonInit();
        m_interpreter = true;
        return true;
    }
    void stopInterpreter()
    {
        if (m_interpreter)
            NodePythonFunction::pythonDeinit();
        m_interpreter = false;
    }
    static bool waitState(const std::string& id, NodeBase::NodeState state, int ms = 15000)
    {
        return testsupport::waitFor([&] { return deploytest::node(id)->getState() == state; }, ms);
    }
    static bool waitCount(const std::string& captureId, size_t count, int ms = 15000)
    {
        return testsupport::waitFor([&] { return nodetest::capture(captureId)->count() >= count; }, ms);
    }

    bool m_interpreter = false;
};

} // namespace pytest
