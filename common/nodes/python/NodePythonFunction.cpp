#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nodes/python/NodePythonFunction.h"

#include "ThreadCycle.h"
#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "nodes/python/PyCanFrame.h"
#include "nodes/python/PythonLog.h"
#include "nodes/python/PythonScriptThread.h"
#include "nodes/python/PythonText.h"
#include "nodes/python/PythonValues.h"
#include "utils/Utils.h"
#include "web/WebHooks.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

std::forward_list<NodePythonFunction*> NodePythonFunction::m_pythonNodeList;
std::forward_list<PyObject*> NodePythonFunction::m_cleanupList;
std::atomic<bool> NodePythonFunction::overallInitCompleted{false};

namespace {

// Everything scripts print and every error report goes to the capture. It
// keeps the last CAPTURE_KEEP characters, and counts all it was given so that
// one error report can be told apart from the prints before it.
const char* const CAPTURE_SCRIPT = "import sys\n"
                                   "class CatchOutErr:\n"
                                   "    def __init__(self):\n"
                                   "        self.value = ''\n"
                                   "        self.total = 0\n"
                                   "    def write(self, txt):\n"
                                   "        self.total += len(txt)\n"
                                   "        self.value = (self.value + txt)[-65536:]\n"
                                   "    def flush(self):\n"
                                   "        pass\n"
                                   "catchOutErr = CatchOutErr()\n"
                                   "sys.stdout = catchOutErr\n"
                                   "sys.stderr = catchOutErr\n";
const char* const INIT_SCRIPT = "import math;\nimport kalvo;\n";
// Scripts run on a stack sized for the default recursion limit with room to
// spare (a recursion through C code takes up to about 5 KiB a level): a
// script may raise the limit only so far that a runaway recursion still ends
// in RecursionError, not in a stack overflow of the whole program.
const char* const RECURSION_CAP_SCRIPT =
    "import sys\n"
    "def _capped(setrecursionlimit, most):\n"
    "    def capped_setrecursionlimit(limit):\n"
    "        if limit > most:\n"
    "            raise ValueError('the recursion limit of scripts is at most %d' % most)\n"
    "        setrecursionlimit(limit)\n"
    "    return capped_setrecursionlimit\n"
    "sys.setrecursionlimit = _capped(sys.setrecursionlimit, 3000)\n";
const char* const REPLY_LINE = "rep=[ ];\n";
const char* const EMPTY_REPLY = "Python reply list is empty; Please set \"rep = [ something ]\" at the end of script";

// The cycle thread's state while no script runs (between set-up and tear-down).
PyThreadState* g_mainThreadState = nullptr;

PyObject* c_Log(PyObject*, PyObject* args)
{
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
        Log << PyTuple_GET_ITEM(args, i);
    Log << std::endl;
    Py_RETURN_NONE;
}

PyMethodDef KalvoMethods[] = {
    {"log", c_Log, METH_VARARGS, "Logs to application logger."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kalvoModule = {PyModuleDef_HEAD_INIT, "kalvo", nullptr, -1, KalvoMethods, nullptr, nullptr, nullptr,
                           nullptr};

PyObject* PyInit_kalvo()
{
    PyObject* module = PyModule_Create(&kalvoModule);
    if (module && addPythonCanFrameType(module) < 0)
        Py_CLEAR(module);
    return module;
}

long long captureCount(PyObject* capture)
{
    PyObject* total = capture ? PyObject_GetAttrString(capture, "total") : nullptr;
    long long n = total ? PyLong_AsLongLong(total) : 0;
    Py_XDECREF(total);
    PyErr_Clear();
    return n;
}

// Prints the pending error (traceback and message) into the capture and
// gives what that report added. The standard printing is not used: for
// SystemExit it would end the process.
std::string getPyErr()
{
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type)
        return std::string();
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value)
        PyException_SetTraceback(value, traceback);

    PyObject* capture = PyObject_GetAttrString(PyImport_AddModule("__main__"), "catchOutErr");
    PyErr_Clear();
    std::string text;
    if (capture) {
        const long long before = captureCount(capture);
        PyErr_Display(type, value, traceback);
        PyErr_Clear();
        const long long added = captureCount(capture) - before;
        PyObject* all = PyObject_GetAttrString(capture, "value");
        if (all && PyUnicode_Check(all) && added > 0) {
            const Py_ssize_t len = PyUnicode_GET_LENGTH(all);
            PyObject* tail = PyUnicode_Substring(all, std::max<Py_ssize_t>(0, len - Py_ssize_t(added)), len);
            if (tail)
                text = PythonText::utf8(tail);
            Py_XDECREF(tail);
        }
        Py_XDECREF(all);
        Py_DECREF(capture);
        PyErr_Clear();
    }
    if (text.empty()) // no capture to print into
        text = PythonText::typeName(value) + ": " + PythonText::str(value) + "\n";
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

void capRecursionLimit()
{
    PyObject* scope = PyDict_New();
    PyObject* result = scope ? PyRun_String(RECURSION_CAP_SCRIPT, Py_file_input, scope, scope) : nullptr;
    if (!result) {
        PyErr_Clear();
        Log << "ERROR, Python: the recursion limit of scripts could not be capped" << std::endl;
    }
    Py_XDECREF(result);
    Py_XDECREF(scope);
}

// The running program's own path; empty when it cannot be read.
std::string programPath()
{
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

// The interpreter finds its standard library from the program's own path
// (not from whatever python3 comes first on PATH).
void setProgramName(PyConfig& config)
{
    const std::string path = programPath();
    if (path.empty())
        return;
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, path.c_str());
    (void)status; // the default name is used when it cannot be set
}

// The extension modules delivered with the program (such as "_dummy") are
// in lib/python beside the program's own directory, in the installed tree as
// in the build tree.
void addProgramModules()
{
    std::string dir = programPath();
    if (dir.empty())
        return;
    dir = dir.substr(0, dir.rfind('/')) + "/../lib/python";
    PyObject* sysPath = PySys_GetObject("path"); // borrowed
    PyObject* entry = PyUnicode_DecodeFSDefault(dir.c_str());
    if (sysPath && PyList_Check(sysPath) && entry)
        PyList_Append(sysPath, entry);
    Py_XDECREF(entry);
    PyErr_Clear();
}

} // namespace

NodePythonFunction::NodePythonFunction(const Json::Value& object) : Node(object)
{
    // "revision" is read and ignored.
    // Checked before it is narrowed: 257 outputs are not 1.
    std::string refused;
    m_nbOut = uint8_t(NodeSettings::integer(object, "outputs", 0, UINT8_MAX, 0, refused));
    if (!refused.empty())
        setState(ERROR, refused, true);
    m_pythonNodeList.push_front(this);

    const Json::Value& func = TopologyFile::at(object, "func");
    std::string text = func.isString() ? func.asString() : std::string();
    const size_t tagLen = strlen(ENCODED_TAG);
    if (text.find(ENCODED_TAG) != std::string::npos)
        m_func = text.size() > tagLen ? Utils::b64decode(text.data() + tagLen, text.size() - tagLen) : std::string();
    else
        m_func = text;

    // The input thread's limit, from the same environment variable.
    m_maxTimeOnPython = m_maxTimeOnInput;
}

NodePythonFunction::~NodePythonFunction()
{
    // The interpreter objects belong to the cleanup list; only the node's
    // place in the list of nodes goes.
    m_pythonNodeList.remove(this);
}

void NodePythonFunction::install()
{
    static const bool done = [] {
        NodeFactory::add<NodePythonFunction>({TYPE});
        ThreadCycle::setThreadHooks([] { pythonInit(); }, [] { pythonDeinit(); });
        WebHooks::setPython({[](NodeBase* node) { return dynamic_cast<NodePythonFunction*>(node) != nullptr; },
                             [](NodeBase* node) { return static_cast<NodePythonFunction*>(node)->getPythonStatus(); }});
        return true;
    }();
    (void)done;
}

bool NodePythonFunction::pythonInit()
{
    if (Py_IsInitialized()) {
        Log << "ERROR, Python: the interpreter is already set up" << std::endl;
        return true;
    }

    Log << "Python: Init interpreter..." << std::endl;
    static const bool moduleAdded = PyImport_AppendInittab("kalvo", PyInit_kalvo) == 0;
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.install_signal_handlers = 0; // SIGINT and SIGTERM stay the application's
    config.parse_argv = 0;
    config.configure_c_stdio = 0;
    setProgramName(config);
    PyStatus status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status) || !moduleAdded) {
        const std::string why = status.err_msg ? status.err_msg : "the module kalvo could not be registered";
        Log << "ERROR, Python: the interpreter could not be set up: " << why << std::endl;
        for (NodePythonFunction* node : m_pythonNodeList)
            node->failSetUp("Python interpreter could not be set up: " + why);
        return true;
    }

    addProgramModules();

    // Python 3 needs the interpreter lock for the set-up: the cycle thread
    // keeps it until every node is ready, then hands it to the script thread.
    Log << "Python: Init threads..." << std::endl;
    capRecursionLimit();
    for (NodePythonFunction* node : m_pythonNodeList)
        node->oneInit();
    g_mainThreadState = PyEval_SaveThread();
    if (!PythonScriptThread::instance().start("PythonScripts")) {
        for (NodePythonFunction* node : m_pythonNodeList)
            node->failSetUp("Python script thread could not be created");
        return true;
    }
    overallInitCompleted.store(true, std::memory_order_release);
    return true;
}

void NodePythonFunction::failSetUp(const std::string& reason)
{
    setState(ERROR, reason, true);
}

void NodePythonFunction::oneInit()
{
    Log << "Python: Init node " << getName() << std::endl;
    m_pyMain = PyImport_AddModule("__main__");
    if (!m_pyMain) {
        PyErr_Clear();
        return failSetUp("Failed to get reference on python '__main__' module");
    }
    m_pyGlobal = PyModule_GetDict(m_pyMain);
    if (!m_pyGlobal) {
        PyErr_Clear();
        return failSetUp("Failed to get reference on dictionary of python '__main__' module");
    }
    m_pyLocal = PyDict_New();
    if (!m_pyLocal) {
        PyErr_Clear();
        return failSetUp("Failed to create the python dictionary of node " + getName());
    }
    m_cleanupList.push_front(m_pyLocal);

    PyObject* result = PyRun_String(CAPTURE_SCRIPT, Py_file_input, m_pyGlobal, m_pyGlobal);
    if (!result) {
        setExecErr(getPyErr());
        return failSetUp("Unable to redirect python output: " + m_execErr);
    }
    Py_DECREF(result);

    m_pyKalvo = PyImport_ImportModule("kalvo");
    if (!m_pyKalvo) {
        setExecErr(getPyErr());
        return failSetUp("Failed to execute python initialization script: " + m_execErr);
    }
    m_cleanupList.push_front(m_pyKalvo);

    result = PyRun_String(INIT_SCRIPT, Py_file_input, m_pyGlobal, m_pyGlobal);
    if (!result) {
        setExecErr(getPyErr());
        return failSetUp("Failed to execute python initialization script: " + m_execErr);
    }
    Py_DECREF(result);

    const std::string source = std::string(REPLY_LINE) + m_func + "\n";
    const std::string fileName = "/tmp/" + getName();
    PyObject* code = Py_CompileString(source.c_str(), fileName.c_str(), Py_file_input);
    if (!code) {
        setExecErr(getPyErr());
        return failSetUp("Bogus user python script: " + m_execErr);
    }
    Log << getName() << ": Python script successfully compiled" << std::endl;
    m_pParsedProg = code;
    m_cleanupList.push_front(code);
    m_initialized = true;
}

bool NodePythonFunction::pythonDeinit()
{
    overallInitCompleted.store(false, std::memory_order_release);

    // A run in progress ends, is interrupted, or (stuck in a call into C) is
    // abandoned: then the interpreter stays, as finalising under a running
    // script would crash.
    const bool ended = PythonScriptThread::instance().shutdown(DEINIT_WAIT_S * 1000u, INTERRUPT_WAIT_S * 1000u);
    for (NodePythonFunction* node : m_pythonNodeList)
        node->oneDeInit();

    if (g_mainThreadState && ended) {
        PyEval_RestoreThread(g_mainThreadState);
        g_mainThreadState = nullptr;
        for (PyObject* o : m_cleanupList)
            Py_XDECREF(o);
        m_cleanupList.clear();
        releasePythonCanFrameType();
        if (Py_FinalizeEx() < 0)
            Log << "Python: the interpreter reported errors while finalising" << std::endl;
        Log << "Python: interpreter finalised" << std::endl;
    } else if (g_mainThreadState) {
        Log << "ERROR, Python: a script still runs after " << DEINIT_WAIT_S + INTERRUPT_WAIT_S
            << " s, the interpreter is not finalised" << std::endl;
    }
    return true;
}

void NodePythonFunction::setExecErr(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_errMutex);
    m_execErr = text;
}

void NodePythonFunction::setRtErr(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_errMutex);
    m_rtErr = text;
}

void NodePythonFunction::onInput(const NodeData* message, uint8_t input, uint8_t)
{
    if (!isReady() || !m_initialized || getState() == ERROR)
        return;

    std::string error;
    bool ok = false;
    timespec t0{}, t1{};
    PythonScriptThread::Job job;
    job.owner = getName();
    job.overdueMs = std::max(m_maxTimeOnPython, OVERDUE_MIN_MS);
    job.prepare = [&] {
        Utils::now_monotonic(&t0);
        return prepareRun(message, input, error);
    };
    // Interpreter objects only: this part may outlive the wait at stop.
    job.evaluate = [code = m_pParsedProg, globals = m_pyGlobal, locals = m_pyLocal] {
        return PyEval_EvalCode(code, globals, locals);
    };
    job.finish = [&](PyObject* result) {
        ok = finishRun(result, error);
        Utils::now_monotonic(&t1);
    };
    // While waiting: past the limit, this node's own run shows as overdue;
    // a run of another node that keeps this one waiting is named.
    bool shownOwn = false, shownOther = false;
    auto waiting = [&](const PythonScriptThread::Progress& p) {
        if (p.started && p.overdue && !shownOwn) {
            shownOwn = true;
            Log << getName() << " warning, python script still running after " << p.runMs << " ms" << std::endl;
            setState(WARNING, "Process too long: " + getName() + " still running", false);
        } else if (!p.started && p.overdue && !shownOther) {
            shownOther = true;
            setState(WARNING, "Waiting for " + p.runningOwner + ", whose script is still running", false);
        }
    };
    const PythonScriptThread::Outcome outcome = PythonScriptThread::instance().run(std::move(job), waiting);
    switch (outcome) {
    case PythonScriptThread::Outcome::RAN: break;
    case PythonScriptThread::Outcome::INTERRUPTED:
        Log << getName() << ": python script interrupted at stop" << std::endl;
        return;
    case PythonScriptThread::Outcome::NOT_RUN:
    case PythonScriptThread::Outcome::ABANDONED: return;
    }
    if (!ok) {
        setState(ERROR, error, true);
        return;
    }

    // The state of this run first: whoever sees its outputs sees it.
    const uint64_t d = Utils::timespec2msec(&t1) - Utils::timespec2msec(&t0);
    if (d > m_maxTimeOnPython) {
        Log << getName() << " warning, python process too long: " << d << " ms" << std::endl;
        setState(WARNING, "Process too long", false);
    } else {
        setState(OPERATIONAL, "", false);
    }
    for (uint16_t i = 0; i < m_nbOut && i < getNbOutputs(); ++i)
        if (m_sendReply[i])
            send(&m_nodeData[i], uint8_t(i));
}

bool NodePythonFunction::prepareRun(const NodeData* message, uint8_t input, std::string& error)
{
    PyObject* msg = PyDict_New();
    if (!msg) {
        PyErr_Clear();
        error = "Failed to insert msg in python dictionary";
        return false;
    }
    for (const auto& entry : *message) {
        PyObject* value = PythonValues::toPython(*entry.second);
        if (!value && !PyErr_Occurred())
            continue; // a value of unknown type has no entry
        PyObject* key = value ? PyUnicode_DecodeUTF8(entry.first.data(), Py_ssize_t(entry.first.size()),
                                                     "surrogateescape")
                              : nullptr;
        const bool added = key && PyDict_SetItem(msg, key, value) == 0;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (!added) {
            PyErr_Clear();
            Py_DECREF(msg);
            error = "Unable to build python variable from " + entry.first;
            return false;
        }
    }
    const int msgSet = PyDict_SetItemString(m_pyLocal, "msg", msg);
    Py_DECREF(msg); // the locals keep it until the next run
    if (msgSet < 0) {
        PyErr_Clear();
        error = "Failed to insert msg in python dictionary";
        return false;
    }
    PyObject* port = PyLong_FromLong(input);
    const int portSet = port ? PyDict_SetItemString(m_pyLocal, "port", port) : -1;
    Py_XDECREF(port);
    if (portSet < 0) {
        PyErr_Clear();
        error = "Failed to insert port in python dictionary";
        return false;
    }
    return true;
}

bool NodePythonFunction::finishRun(PyObject* result, std::string& error)
{
    if (!result) {
        setExecErr(getPyErr());
        std::lock_guard<std::mutex> lock(m_errMutex);
        error = "Failed to exec python script: " + m_execErr;
        return false;
    }

    PyObject* rep = PyDict_GetItemString(m_pyLocal, "rep");
    if (!rep)
        return true; // the script deleted its reply: nothing to send
    Py_INCREF(rep);
    const bool converted = buildNodeDataOut(rep);
    Py_DECREF(rep);
    if (!converted) {
        std::lock_guard<std::mutex> lock(m_errMutex);
        error = "Failed to interpret python result: " + m_rtErr;
        return false;
    }
    return true;
}

bool NodePythonFunction::buildNodeDataOut(PyObject* rep)
{
    // Only outputs that exist can take an item, whatever "outputs" says.
    const unsigned ports = std::min<unsigned>(m_nbOut, getNbOutputs());
    bool send = false;
    if (!PyList_Check(rep)) {
        if (!pyItemToNodeData(rep, &m_nodeData[0], &send))
            return false;
        m_sendReply[0] = send;
        return true;
    }
    const Py_ssize_t n = PyList_GET_SIZE(rep);
    if (n == 0) {
        setRtErr(EMPTY_REPLY);
        return false;
    }
    if (size_t(n) > ports) {
        setRtErr("Python node only has " + std::to_string(ports) + " output ports," + " but reply ('rep') uses " +
                 std::to_string(n) + " ports");
        return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The list may change under a user's __str__: read each item afresh.
        PyObject* item = PyList_GetItem(rep, i);
        PyErr_Clear();
        Py_XINCREF(item);
        const bool ok = pyItemToNodeData(item, &m_nodeData[i], &send);
        Py_XDECREF(item);
        if (!ok)
            return false;
        m_sendReply[i] = send;
    }
    return true;
}

bool NodePythonFunction::pyItemToNodeData(PyObject* item, NodeData* out, bool* send)
{
    *send = false;
    if (!item) {
        setRtErr("Python: reply item is NULL");
        return false;
    }
    if (item == Py_None)
        return true;
    if (PyCanFrame_Check(item)) {
        can_frame frame{};
        PyCanFrame_AsSocketCanFrame(item, frame);
        (*out)["can"] = frame;
        *send = true;
        return true;
    }
    if (!PyDict_Check(item)) {
        setRtErr("Python: reply item '" + PythonText::str(item) + "' is not a dictionary");
        return false;
    }
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    std::string error;
    while (PyDict_Next(item, &pos, &key, &value)) {
        if (!PythonValues::setEntry(*out, key, value, error)) {
            setRtErr(error);
            return false;
        }
    }
    *send = true;
    return true;
}

Json::Value NodePythonFunction::getPythonStatus()
{
    Json::Value status(Json::objectValue);
    if (getState() != ERROR) {
        status["status"] = "ok";
        return status;
    }
    status["status"] = "nok";
    std::string rtErr, execErr;
    {
        std::lock_guard<std::mutex> lock(m_errMutex);
        rtErr = m_rtErr;
        execErr = m_execErr;
    }
    if (!rtErr.empty()) {
        status["parserMsg"] = rtErr;
        return status;
    }
    Log << "Python status; parsing:\n" << execErr << std::endl;
    const std::vector<std::string> lines = Utils::split(execErr, "\n");
    if (lines.size() <= 2) {
        Log << "too small traceback" << std::endl;
        return status;
    }
    status["parserMsg"] = lines.back();
    const std::string& located = lines[0].find("Traceback") != std::string::npos ? lines[1] : lines[0];
    const size_t file = located.find("File ");
    const size_t line = located.find(", line ");
    if (file == std::string::npos || line == std::string::npos || line < file + 7)
        return status;
    status["file"] = located.substr(file + 6, line - 1 - (file + 6));
    std::string number = located.substr(line + 7);
    Utils::strip(number);
    status["line"] = int(strtol(number.c_str(), nullptr, 10)) - 1;
    status["error"] = execErr;
    return status;
}
