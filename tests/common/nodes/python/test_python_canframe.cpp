// The CanFrame type of the script module, driven through the interpreter:
// its text form, attributes and their errors, and both conversions to and
// from the SocketCAN frame record, with the flag values taken from Python's
// own socket module.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "nodes/python/NodePythonFunction.h"
#include "nodes/python/PyCanFrame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Each test runs with its own globals dictionary and holds the interpreter lock from SetUp to
// TearDown. Names that exec() binds stay in that dictionary, so later eval(), text(), number() and
// toFrame() calls of the same test see them.
class CanFrameTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        NodePythonFunction::pythonInit();
        ASSERT_TRUE(NodePythonFunction::isReady());
        // The interpreter has to be up before the lock can be taken, and the Python calls below
        // need the lock.
        m_gil = PyGILState_Ensure();
        m_globals = PyDict_New();
        // PyEval_GetBuiltins lends its reference and the dictionary takes its own, so there is
        // nothing to release.
        PyDict_SetItemString(m_globals, "__builtins__", PyEval_GetBuiltins());
        // error() turns a TypeError into its text. Another exception passes through: eval() then
        // records a failure and text() gives "<not a str>". The snippet runs in the shared
        // globals, so its assignments last.
        exec("import kalvo, socket\n"
             "def error(code):\n"
             "    try:\n"
             "        exec(code, globals())\n"
             "        return 'ok'\n"
             "    except TypeError as e:\n"
             "        return str(e)\n");
    }
    void TearDown() override
    {
        // Reverse order of SetUp: the dictionary may only be released while the lock is held.
        Py_XDECREF(m_globals);
        PyGILState_Release(m_gil);
        NodePythonFunction::pythonDeinit();
    }

    void exec(const char* code)
    {
        PyObject* r = PyRun_String(code, Py_file_input, m_globals, m_globals);
        if (!r)
            PyErr_Print();
        // Leaves exec() before Py_DECREF, which must not get a null pointer. It ends this helper
        // only; the calling test goes on.
        ASSERT_NE(r, nullptr) << code;
        Py_DECREF(r);
    }
    // A new reference to the value of `expression`.
    PyObject* eval(const std::string& expression)
    {
        PyObject* r = PyRun_String(expression.c_str(), Py_eval_input, m_globals, m_globals);
        if (!r)
            PyErr_Print();
        EXPECT_NE(r, nullptr) << expression;
        return r;
    }
    std::string text(const std::string& expression)
    {
        PyObject* r = eval(expression);
        // The UTF-8 buffer belongs to the str object, so it is copied into `s` before the
        // reference is dropped.
        std::string s = r && PyUnicode_Check(r) ? PyUnicode_AsUTF8(r) : "<not a str>";
        Py_XDECREF(r);
        return s;
    }
    unsigned long number(const std::string& expression)
    {
        PyObject* r = eval(expression);
        // 0 also stands for a failed evaluation, but eval() has recorded the failure by then.
        unsigned long n = r ? PyLong_AsUnsignedLong(r) : 0;
        Py_XDECREF(r);
        return n;
    }
    can_frame toFrame(const std::string& expression)
    {
        can_frame f;
        // A field the conversion leaves unwritten keeps 0xEE and cannot pass for a zero it should
        // have set.
        memset(&f, 0xEE, sizeof f);
        PyObject* o = eval(expression);
        EXPECT_TRUE(o && PyCanFrame_Check(o)) << expression;
        if (o && PyCanFrame_Check(o))
            PyCanFrame_AsSocketCanFrame(o, f);
        Py_XDECREF(o);
        return f;
    }

    PyGILState_STATE m_gil;
    PyObject* m_globals = nullptr;
};

} // namespace

TEST_F(CanFrameTest, KeywordConstructorAndTextForm)
{
    // The identifier is printed in decimal (0x123 is 291), the data as two lower-case hex digits
    // per byte.
    EXPECT_EQ(text("repr(kalvo.CanFrame(id=0x123, bytes=bytearray([1, 2, 0xAB])))"), "{ ID: 291, bytes: [01 02 ab]}");
    EXPECT_EQ(text("str(kalvo.CanFrame(0x10, bytearray()))"), "{ ID: 16, bytes: []}");
    EXPECT_EQ(text("kalvo.CanFrame.__name__ + ':' + kalvo.CanFrame.__doc__"), "CanFrame:CanFrame objects");
    EXPECT_EQ(number("kalvo.CanFrame(id=7, bytes=b'').id"), 7u);
    // Both keywords are required.
    EXPECT_NE(text("error('kalvo.CanFrame(id=1)')"), "ok");
    EXPECT_NE(text("error('kalvo.CanFrame()')"), "ok");
    // A TypeError is needed to pass: with any other exception eval() itself fails the test.
    EXPECT_NE(text("error('kalvo.CanFrame(id=\"x\", bytes=bytearray())')"), "ok");
}

TEST_F(CanFrameTest, BytesAttributeTakesOnlyByteArrays)
{
    exec("f = kalvo.CanFrame(id=1, bytes=bytearray(b'\\x01'))\n");
    // The cases run in order on the same `f`, so the two accepted assignments at the end decide
    // the repr checked after the loop: 0x1FFFFFFF is 536870911.
    const struct {
        const char* code;
        const char* result;
    } cases[] = {
        {"f.bytes = 'ab'", "Argument must be a byte array"},
        {"f.bytes = b'ab'", "Argument must be a byte array"},
        {"f.bytes = [1, 2]", "Argument must be a byte array"},
        {"del f.bytes", "Cannot set NULL bytes"},
        {"f.bytes = bytearray(b'\\x05\\x06')", "ok"},
        {"f.id = 0x1FFFFFFF", "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(std::string("error(\"\"\"") + c.code + "\"\"\")"), c.result) << c.code;
    EXPECT_EQ(text("repr(f)"), "{ ID: 536870911, bytes: [05 06]}");
    // A subtype is a CanFrame for the node.
    exec("class Mine(kalvo.CanFrame):\n    pass\nm = Mine(id=3, bytes=bytearray(b'\\x09'))\n");
    EXPECT_EQ(toFrame("m").can_id, 3u);
    EXPECT_EQ(toFrame("m").data[0], 9);
}

TEST_F(CanFrameTest, IdentifierRuleAgainstSocketFlags)
{
    // 0x7FF is the largest 11-bit identifier, so 0x800 is the first to gain the extended flag. A
    // frame with the error flag does not gain it, even with 0x1234.
    const struct {
        const char* id;
        const char* sent;
    } cases[] = {
        {"0x1234", "socket.CAN_EFF_FLAG | 0x1234"},
        {"0x7FF", "0x7FF"},
        {"0x800", "socket.CAN_EFF_FLAG | 0x800"},
        {"0", "0"},
        // Flags set aside, a standard identifier stays standard.
        {"socket.CAN_RTR_FLAG | 0x123", "socket.CAN_RTR_FLAG | 0x123"},
        {"socket.CAN_EFF_FLAG | 0x123", "socket.CAN_EFF_FLAG | 0x123"},
        {"socket.CAN_RTR_FLAG | 0x1234", "socket.CAN_EFF_FLAG | socket.CAN_RTR_FLAG | 0x1234"},
        {"socket.CAN_ERR_FLAG | 0x1234", "socket.CAN_ERR_FLAG | 0x1234"},
    };
    for (const auto& c : cases) {
        can_frame f = toFrame(std::string("kalvo.CanFrame(id=") + c.id + ", bytes=bytearray(b'\\x01'))");
        EXPECT_EQ(f.can_id, number(c.sent)) << c.id;
        EXPECT_EQ(f.can_dlc, 1) << c.id;
    }
}

TEST_F(CanFrameTest, DataConversionKeepsAtMostEightBytes)
{
    // The source holds 0 to 11; data[i] == i shows that the first eight bytes are kept, not the
    // last.
    can_frame f = toFrame("kalvo.CanFrame(id=1, bytes=bytearray(range(12)))");
    ASSERT_EQ(f.can_dlc, 8);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(f.data[i], i);
    // The constructor takes bytes too (the byte string of the scripts' former
    // language); other objects give an empty frame.
    f = toFrame("kalvo.CanFrame(id=1, bytes=b'\\x07\\x08')");
    EXPECT_EQ(f.can_dlc, 2);
    EXPECT_EQ(f.data[1], 8);
    // The constructor accepts a str that the attribute would refuse. The data must then be zeroed,
    // not left at the 0xEE fill.
    f = toFrame("kalvo.CanFrame(id=1, bytes='ab')");
    EXPECT_EQ(f.can_dlc, 0);
    EXPECT_EQ(f.data[0], 0);

    can_frame in{};
    in.can_id = CAN_EFF_FLAG | 0x1234;
    in.can_dlc = 3;
    in.data[0] = 0xA;
    in.data[2] = 0xC;
    PyObject* o = PyCanFrame_FromSocketCanFrame(in);
    ASSERT_NE(o, nullptr);
    // The dictionary takes its own reference, so the one returned by the conversion is released
    // right after and `r` keeps the object alive.
    PyDict_SetItemString(m_globals, "r", o);
    Py_DECREF(o);
    EXPECT_EQ(number("len(r.bytes)"), 3u);
    EXPECT_EQ(number("r.id"), number("socket.CAN_EFF_FLAG | 0x1234"));
    EXPECT_EQ(text("type(r.bytes).__name__"), "bytearray");
    // The text form shows the identifier as a signed 32-bit number: 0x80001234 is -2147483648 +
    // 4660 = -2147478988. The `id` attribute checked above stays unsigned.
    EXPECT_EQ(text("repr(r)"), "{ ID: -2147478988, bytes: [0a 00 0c]}");
    // A length code past 8 never reads beyond the data field.
    in.can_dlc = 15;
    o = PyCanFrame_FromSocketCanFrame(in);
    ASSERT_NE(o, nullptr);
    PyDict_SetItemString(m_globals, "r", o);
    Py_DECREF(o);
    EXPECT_EQ(number("len(r.bytes)"), 8u);
}
