#pragma once
// "python_function": runs the user's Python 3 script on every message and
// sends the values it leaves in "rep". The script finds the message as the
// dict "msg" (one entry per value) and the input number as "port"; "rep" is
// a dict (output 0), a CanFrame, None, or a list of those, one per output.
//
// All nodes of the kind share one interpreter, set up and finalised on the
// engine's cycle thread (pythonInit / pythonDeinit through install()); the
// globals are shared, each node keeps its own locals between messages.
// Scripts run one at a time in the whole process on one script thread with a
// large stack (PythonScriptThread); a node's input thread hands its run over
// and waits for it under the node mutex. A run that lasts past
// max(TOO_LONG_THREASHOLD, 1 s) shows as a WARNING on its node, and on the
// nodes whose runs wait behind it; at stop it is interrupted.
//
// The built-in module "kalvo" gives log(...) (one log line) and the CanFrame
// type. The python status route reports the last error with its script
// file ("/tmp/" + node name, never written) and line.

#include "nodes/Node.h"

#include <atomic>
#include <forward_list>
#include <json/value.h>
#include <mutex>
#include <string>

typedef struct _object PyObject;

class NodePythonFunction : public Node
{
public:
    static constexpr const char* TYPE = "python_function";
    static constexpr const char* ENCODED_TAG = "Awsdfrez13";
    static constexpr uint32_t DEFAULT_MAX_TIME_MS = 10;
    // At stop, a run in progress is waited for, then interrupted for so long.
    static constexpr uint32_t DEINIT_WAIT_S = 6;
    static constexpr uint32_t INTERRUPT_WAIT_S = 4;
    // A run counts as overdue (a WARNING while it lasts) past the longer of
    // this and TOO_LONG_THREASHOLD.
    static constexpr uint32_t OVERDUE_MIN_MS = 1000;

    explicit NodePythonFunction(const Json::Value& object);
    ~NodePythonFunction() override;

    // Registers the kind with the node factory, the interpreter's set-up and
    // tear-down with the cycle thread and the status with the python route.
    // Once per process, before the application starts.
    static void install();

    // Set-up of the interpreter and of every node's script; on the cycle
    // thread before its first cycle. Always true.
    static bool pythonInit();
    // Waits for a run in progress (up to DEINIT_WAIT_S), interrupts it (up to
    // INTERRUPT_WAIT_S more), then finalises the interpreter; after it no run
    // starts. Always true.
    static bool pythonDeinit();
    static bool isReady() { return overallInitCompleted.load(std::memory_order_acquire); }

    void onInput(const NodeData* message, uint8_t input, uint8_t channel) override;

    // {"status": "ok"} unless in ERROR; then "nok" with "parserMsg" and, for a
    // script error, "file", "line" (within the user's script) and "error".
    // From any thread.
    Json::Value getPythonStatus();

    // The decoded script text.
    const std::string& script() const { return m_func; }

private:
    void oneInit();
    void oneDeInit() { m_initialized = false; }
    // One run on the script thread: "msg" and "port" into the locals, then,
    // after the evaluation, the reply into the outputs; false with the error
    // in `error`.
    bool prepareRun(const NodeData* message, uint8_t input, std::string& error);
    bool finishRun(PyObject* result, std::string& error);
    bool buildNodeDataOut(PyObject* rep);
    bool pyItemToNodeData(PyObject* item, NodeData* out, bool* send);
    void setExecErr(const std::string& text);
    void setRtErr(const std::string& text);
    void failSetUp(const std::string& reason);

    std::string m_func;
    PyObject* m_pyMain = nullptr;
    PyObject* m_pyGlobal = nullptr;
    PyObject* m_pyLocal = nullptr;
    PyObject* m_pyKalvo = nullptr;
    PyObject* m_pParsedProg = nullptr;
    // Written on the set-up and input threads, read by the status route.
    std::mutex m_errMutex;
    std::string m_execErr;
    std::string m_rtErr;
    bool m_initialized = false;
    bool m_sendReply[MAX_OUTPUTS] = {};
    uint8_t m_nbOut = 0;
    uint32_t m_maxTimeOnPython = DEFAULT_MAX_TIME_MS;

    static std::forward_list<NodePythonFunction*> m_pythonNodeList;
    static std::forward_list<PyObject*> m_cleanupList;
    static std::atomic<bool> overallInitCompleted;
};
