/*
 * Evaluates a configured formula each time a message arrives. The constructor reads the symbols,
 * registers their storage with the symbol table and compiles the formula against it. onInput()
 * then copies message values into the input symbols, evaluates, and converts the output symbols
 * back into typed values on output 0. The formula works directly on the symbols' `value`,
 * `valueStr` and `valueVector`, so these must stay in place after registration. Symbols keep their
 * contents between messages, which lets a formula carry state.
 */
#include "nodes/expression/NodeExpression.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/NodeData.h"
#include "nodes/NodeFactory.h"
#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/can_utils.h"
#include "utils/math/MathUtils.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

CORVANE_NODE_KIND(NodeExpression, "expression");

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// The texts of "vartype", in the order of the types.
const char* const VARIABLE_TYPES[] = {"Double", "Integer", "Boolean", "String", "CanFrame", "TimeStamp"};

// Pairs a text of "internaltype" with a symbol type. "Float" maps to DOUBLE, as numbers are
// computed in double precision.
struct InternalType {
    const char* text;
    NodeExpression::ExprSymbolType type;
};
const InternalType INTERNAL_TYPES[] = {
    {"Float", NodeExpression::DOUBLE},
    {"String", NodeExpression::STRING},
    {"Vector", NodeExpression::VECTOR},
};

// strtol (base 10) clipped to the 32-bit range.
int32_t toInt32(const std::string& text)
{
    // Text without a leading number gives 0, and "12abc" gives 12. Where long has 64 bits,
    // "3000000000" is cut to 2147483647 by the tests below.
    long v = strtol(text.c_str(), nullptr, 10);
    if (v > std::numeric_limits<int32_t>::max())
        return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min())
        return std::numeric_limits<int32_t>::min();
    return int32_t(v);
}

bool isOneOf(const std::string& text, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (text == w)
            return true;
    return false;
}

// The start value of an input variable from its "initial" text.
void readInitial(NodeExpression::ExprSymbolInfo& s, const std::string& text)
{
    switch (s.type) {
    case NodeExpression::DOUBLE:
        // An empty text means "no value yet" and has to be caught here, since strtod would turn it
        // into 0.
        if (isOneOf(text, {"", "NAN", "nan"}))
            s.value = NaN;
        else if (isOneOf(text, {"INFINITY", "INF", "inf"}))
            s.value = INF;
        else if (isOneOf(text, {"-INFINITY", "-INF", "-inf"}))
            s.value = -INF;
        else
            s.value = strtod(text.c_str(), nullptr);
        break;
    case NodeExpression::INTEGER:
    case NodeExpression::TIME_STAMP:
        s.value = text.empty() ? 0 : toInt32(text);
        break;
    case NodeExpression::BOOLEAN:
        // Any other text, the empty one included, counts as false.
        s.value = isOneOf(text, {"True", "true", "1"}) ? 1 : 0;
        break;
    default: // String and CanFrame
        s.valueStr = text;
        break;
    }
}

// Angles wrapped by unit, in single precision; other units unchanged.
double wrapByUnit(double x, PhysicalUnit::UNIT unit)
{
    // The unit belongs to the output and not to the formula, so angles may run out of range during
    // the computation and are wrapped only when written.
    switch (unit) {
    case PhysicalUnit::ANGULAR_DEGREES_180:
        return MathUtils::modulo180(float(x));
    case PhysicalUnit::ANGULAR_DEGREES_360:
    case PhysicalUnit::ANGULAR_MAGNETIC_DEGREES:
    case PhysicalUnit::ANGULAR_TRUE_DEGREES:
        return MathUtils::modulo360(float(x));
    default:
        return x;
    }
}

// Half away from zero, saturated at the 32-bit limits; NaN gives 0.
int32_t roundToInt32(double x)
{
    // Needed before the range tests: NaN fails both comparisons and would reach the cast, which is
    // undefined for it.
    if (std::isnan(x))
        return 0;
    double r = std::round(x);
    // The limits are compared as doubles before the cast. 2.5 gives 3, -2.5 gives -3, and 3e9
    // gives 2147483647.
    if (r >= double(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (r <= double(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return int32_t(r);
}

// Microseconds to a time stamp; negative and NaN give 0, values beyond the
// unsigned 64-bit range its largest value (a plain cast would be undefined).
timespec microsecondsToTimespec(double us)
{
    uint64_t u = 0;
    // The constant is 2 to the power of 64, the first value that no longer fits. NaN fails this
    // test and the next one, so it leaves 0.
    if (us >= 18446744073709551616.0)
        u = std::numeric_limits<uint64_t>::max();
    else if (us > 0)
        u = uint64_t(us);
    timespec ts;
    // 1500000 µs become 1 s and 500000 * 1000 = 500000000 ns.
    ts.tv_sec = time_t(u / 1000000);
    ts.tv_nsec = long(u % 1000000) * 1000;
    return ts;
}

} // namespace

NodeExpression::NodeExpression(const Json::Value& object) : Node(object)
{
    // "revision" is read and ignored.
    const Json::Value& expression = TopologyFile::at(object, "expression");
    const std::string formula = expression.isString() ? expression.asString() : std::string();
    const Json::Value& result = TopologyFile::at(object, "result");
    // The result is exported unless it is switched off by a JSON false or the text "false"; an
    // absent setting counts as on.
    m_exportResult = result.isNull() || (result.isBool() ? result.asBool() : TopologyFile::member(object, "result") != "false");

    const Json::Value& symbols = TopologyFile::at(object, "symbols");
    if (symbols.isArray())
        for (const Json::Value& element : symbols) {
            // Tested before the slot is written, so the element beyond the limit cannot land
            // outside the storage. The symbols read so far are kept.
            if (m_nbSymbols == MAX_SYMBOLS) {
                setState(ERROR,
                         "Configuration error: Maximum number of symbols is reached (max " +
                             std::to_string(unsigned(MAX_SYMBOLS)) + ").",
                         true);
                break;
            }
            // The element is read straight into the next free slot. A skipped one may have filled
            // part of it, so the slot is reset before the next element uses it.
            if (readSymbol(element, m_exprSymbolInfo[m_nbSymbols]))
                ++m_nbSymbols;
            else
                m_exprSymbolInfo[m_nbSymbols] = ExprSymbolInfo();
        }

    for (uint8_t i = 0; i < m_nbSymbols; ++i)
        registerSymbol(m_exprSymbolInfo[i]);
    // A formula can set "rep" to 0 to hold back the outputs of an evaluation; the start value 1
    // lets them through.
    m_repValue = 1;
    // A user symbol called "rep" takes the name: the node's own then stays 1.
    m_symbolTable.add_variable("rep", m_repValue);

    // The table has to be complete and attached before compiling, as the parser looks up the names
    // of the formula in it.
    m_compiledExpr.register_symbol_table(m_symbolTable);
    if (!m_parser.compile(formula, m_compiledExpr))
        setState(ERROR, "Failed to compile: " + m_parser.error(), true);

    // "result" exists from the start, with NaN until the first evaluation.
    if (m_exportResult)
        m_nodeData[0]["result"] = float(NaN);
}

NodeExpression::~NodeExpression() = default;

// One element of "symbols" into `s`; false for an element that is skipped.
bool NodeExpression::readSymbol(const Json::Value& element, ExprSymbolInfo& s)
{
    // `alias` is the name used in the formula, `varName` the one used in messages; the two may
    // differ.
    s.alias = TopologyFile::member(element, "alias");
    s.value = NaN;
    s.valueStr.clear();
    const std::string nature = TopologyFile::member(element, "nature");
    if (nature == "Constant") {
        s.nature = CONSTANT;
        const Json::Value& v = TopologyFile::at(element, "cstvalue");
        if (v.isNumeric())
            s.value = v.asDouble();
        else
            Log << getName() << ": constant '" << s.alias << "' has no numeric cstvalue" << std::endl;
        // A constant without a number is still registered, with NaN, so a formula that uses it
        // finds the name.
        s.initialized = true;
        return true;
    }
    if (nature == "Variable") {
        s.nature = VARIABLE;
        s.varName = TopologyFile::member(element, "varname");
        const std::string type = TopologyFile::member(element, "vartype");
        // The index found here is cast to the enum below, so VARIABLE_TYPES must keep the order of
        // ExprSymbolType.
        size_t t = 0;
        while (t < sizeof VARIABLE_TYPES / sizeof VARIABLE_TYPES[0] && type != VARIABLE_TYPES[t])
            ++t;
        if (t == sizeof VARIABLE_TYPES / sizeof VARIABLE_TYPES[0]) {
            Log << getName() << ": variable '" << s.alias << "' of unknown vartype '" << type << "' skipped"
                << std::endl;
            return false;
        }
        s.type = ExprSymbolType(t);
        if (TopologyFile::member(element, "direction") == "Input") {
            s.dirInput = true;
            const Json::Value& init = TopologyFile::at(element, "init");
            // Without an initial value the input stays uninitialized, and onInput() evaluates
            // nothing until a message has brought one.
            if (init.isBool() && init.asBool()) {
                readInitial(s, TopologyFile::member(element, "initial"));
                s.initialized = true;
            }
            return true;
        }
        s.dirInput = false;
        // These types have no NaN of their own, so they start at 0, matching the values
        // createOutput() writes. A Double output keeps the NaN set above.
        if (s.type == INTEGER || s.type == BOOLEAN || s.type == TIME_STAMP)
            s.value = 0;
        const Json::Value& unit = TopologyFile::at(element, "unit");
        // The range is checked before the cast, so that no number outside the enum's units becomes
        // a unit.
        if (unit.isIntegral() && unit.asLargestInt() >= 0 && unit.asLargestInt() < PhysicalUnit::LAST)
            s.unit = PhysicalUnit::UNIT(unit.asInt());
        else if (!unit.isNull())
            Log << getName() << ": output '" << s.varName << "' has an invalid unit, left unset" << std::endl;
        s.initialized = true;
        return true;
    }
    if (nature == "Internal variable") {
        s.nature = INTERNAL_VAR;
        const std::string type = TopologyFile::member(element, "internaltype");
        const InternalType* found = nullptr;
        for (const InternalType& it : INTERNAL_TYPES)
            if (type == it.text)
                found = &it;
        if (!found) {
            Log << getName() << ": internal variable '" << s.alias << "' of unknown type '" << type << "' skipped"
                << std::endl;
            return false;
        }
        s.type = found->type;
        const std::string initial = TopologyFile::member(element, "internalvalue");
        if (s.type == DOUBLE) {
            s.value = strtod(initial.c_str(), nullptr);
        } else if (s.type == STRING) {
            s.valueStr = initial;
        } else {
            // A negative size counts as 0: the empty vector is refused by the
            // table and a formula using it fails to compile. A size that is no
            // whole number ("2.5", "1e3") is refused rather than cut.
            long long n = 0;
            std::string error;
            if (!NodeSettings::integer(element, "internalvectorsize", n, error))
                setState(ERROR, error, true);
            // The size is clipped at both ends: -3 becomes 0, and anything above MAX_VECTOR_SIZE
            // becomes that limit.
            n = n < 0 ? 0 : (n > MAX_VECTOR_SIZE ? MAX_VECTOR_SIZE : n);
            // Each element starts with the same number, the one in "internalvalue".
            s.valueVector.assign(size_t(n), strtod(initial.c_str(), nullptr));
        }
        s.initialized = true;
        return true;
    }
    Log << getName() << ": symbol '" << s.alias << "' of unknown nature '" << nature << "' skipped" << std::endl;
    return false;
}

// The kind of symbol decides which member is bound: text types bind `valueStr`, vectors
// `valueVector`, the rest `value`. The nature is tested first because readSymbol() sets no type
// for a constant.
void NodeExpression::registerSymbol(ExprSymbolInfo& s)
{
    bool added;
    if (s.nature == CONSTANT)
        added = m_symbolTable.add_constant(s.alias, s.value);
    else if (s.type == STRING || s.type == CAN_FRAME)
        added = m_symbolTable.add_stringvar(s.alias, s.valueStr);
    else if (s.type == VECTOR)
        added = m_symbolTable.add_vector(s.alias, s.valueVector);
    else
        added = m_symbolTable.add_variable(s.alias, s.value);
    if (!added)
        Log << getName() << ": symbol '" << s.alias
            << "' not added (invalid, reserved or repeated name, or empty vector)" << std::endl;
    // The output is made even when the name was refused by the table; it then shows the symbol's
    // start value.
    if (s.nature == VARIABLE && !s.dirInput)
        createOutput(s);
}

void NodeExpression::createOutput(const ExprSymbolInfo& s)
{
    NodeDataValue& out = m_nodeData[0][s.varName];
    // Gives the output its kind before any message arrives, so its type is known from the start.
    // The default case is left to TimeStamp, as a vector cannot be a "Variable".
    switch (s.type) {
    case DOUBLE:
        out = float(NaN);
        break;
    case INTEGER:
        out = int32_t(0);
        break;
    case BOOLEAN:
        out = false;
        break;
    case STRING:
        out = std::string();
        break;
    case CAN_FRAME:
        out = canFrameFromString("");
        break;
    default:
        out = timespec{0, 0};
        break;
    }
    // Stored with the value because writeOutput() reads the unit back from there to wrap angles.
    out.setUnit(s.unit);
}

void NodeExpression::readInput(ExprSymbolInfo& s, const NodeDataValue& v)
{
    switch (s.type) {
    case DOUBLE:
        // An Integer goes through single precision like a Float.
        s.value = v.isInteger() ? double(float(v.asInteger())) : v.asDouble();
        break;
    case INTEGER:
        s.value = v.asInteger();
        break;
    case BOOLEAN:
        s.value = v.asBoolean() ? 1 : 0;
        break;
    case STRING:
        // The counterpart of writeOutput(), which sends long texts as bytes: they are turned back
        // into text here. The length is limited to the local buffer.
        if (v.isOpaque()) {
            char bytes[NodeDataValue::MAX_OPAQUE_SIZE];
            size_t n = v.opaqueSize();
            if (v.getOpaqueBufferCopy(bytes))
                s.valueStr.assign(bytes, n < sizeof bytes ? n : sizeof bytes);
            else
                s.valueStr.clear();
        } else {
            s.valueStr = v.asString();
        }
        break;
    case CAN_FRAME:
        s.valueStr = v.asCanFrameString();
        break;
    default: {
        // Only a TimeStamp value; another kind is logged and gives 0.
        timespec ts = v.asTimeStamp();
        // Time stamps are computed in microseconds: 2 s and 5999 ns give 2000005, the rest below a
        // microsecond being cut.
        s.value = double(ts.tv_sec) * 1e6 + double(ts.tv_nsec / 1000);
        break;
    }
    }
}

void NodeExpression::writeOutput(const ExprSymbolInfo& s, NodeDataValue& out)
{
    switch (s.type) {
    case DOUBLE:
        // The unit is read from the output itself before the new value is assigned.
        out = float(wrapByUnit(s.value, out.getUnit()));
        break;
    case INTEGER:
        out = roundToInt32(wrapByUnit(s.value, out.getUnit()));
        break;
    case BOOLEAN:
        // Anything from 0.5 in size counts as true, negative numbers too. NaN fails the
        // comparison, so it also gives true.
        out = !(std::fabs(s.value) < 0.5);
        break;
    case STRING:
        if (s.valueStr.size() > NodeDataValue::MAX_STRING_LEN) {
            // Longer texts travel as bytes, cut at the largest opaque value.
            size_t n = s.valueStr.size();
            // The size is limited before it is cast to 16 bits; the other way round, a long text
            // could wrap to a small length.
            out.setOpaque(s.valueStr.data(), uint16_t(n < NodeDataValue::MAX_OPAQUE_SIZE ? n : NodeDataValue::MAX_OPAQUE_SIZE));
        } else {
            out = s.valueStr;
        }
        break;
    case CAN_FRAME:
        out = canFrameFromString(s.valueStr.c_str());
        break;
    default:
        out = microsecondsToTimespec(s.value);
        break;
    }
}

void NodeExpression::onInput(const NodeData* message, uint8_t, uint8_t)
{
    std::string missing;
    // The loop does not stop at the first missing input, so that the error names all of them.
    for (uint8_t i = 0; i < m_nbSymbols; ++i) {
        ExprSymbolInfo& s = m_exprSymbolInfo[i];
        if (s.nature != VARIABLE || !s.dirInput)
            continue;
        const NodeDataValue& v = message->get(s.varName);
        // The address is compared, not the content: get() returns this one shared object for a
        // name the message lacks. Such an input keeps its earlier value, so inputs may arrive
        // spread over several messages.
        if (&v != &NodeDataValue::NullNodeDataValue()) {
            s.initialized = true;
            readInput(s, v);
        }
        if (!s.initialized)
            missing += "\"" + s.varName + "\", ";
    }
    // Nothing is evaluated or sent, but the values just read are kept. `initialized` is not reset
    // afterwards, so once all inputs have had a value this branch is not taken again.
    if (!missing.empty()) {
        setState(ERROR, missing + "is not initialized", false);
        return;
    }

    // Evaluated once per message. Assignments in the formula change the output symbols and "rep"
    // as a side effect, so both are looked at only after this call.
    const double v = m_compiledExpr.value();
    const char* stopped = m_compiledExpr.stopReason();
    // A formula stopped by the loop or text limit gave NaN: say so until an
    // evaluation completes again. The state first: whoever sees the outputs
    // sees it.
    if (stopped)
        setState(WARNING, std::string("Evaluation stopped: ") + stopped, false);
    else if (!m_once || m_stopped)
        setState(OPERATIONAL, "", false);
    m_once = true;
    m_stopped = stopped != nullptr;
    // Written as a negated "less than" so that NaN in "rep" still sends; only a value closer to 0
    // than 0.5 holds the message back.
    if (!(std::fabs(float(m_repValue)) < 0.5f)) {
        for (uint8_t i = 0; i < m_nbSymbols; ++i) {
            const ExprSymbolInfo& s = m_exprSymbolInfo[i];
            if (s.nature == VARIABLE && !s.dirInput)
                writeOutput(s, m_nodeData[0][s.varName]);
        }
        if (m_exportResult)
            m_nodeData[0]["result"] = float(v);
        // Outputs and "result" leave together in one message, so a receiver sees values of the
        // same evaluation.
        send(&m_nodeData[0], 0);
    }
}
