// Input managers (wired and dashboard sources of one setting), state checks
// and their folding into the node state, and the parameter checks.
#include "NodeTestEnv.h"

#include "nodes/InputChecker.h"
#include "nodes/NodeInputManager.h"
#include "nodes/StateManagement.h"
#include "nodes/UcDataValueHolder.h"

#include <cmath>

using namespace nodetest;
using namespace NodeInputManagerEnum;

namespace {

// A node with one manager of each kind.
class ManagedNode : public RecordingNode
{
public:
    // These starting values are what the tests expect back while no input has been accepted, and
    // what reset returns to.
    explicit ManagedNode(const Json::Value& v)
        : RecordingNode(v), gain(1.0f, states), mode(std::string("auto"), states), count(0, states),
          flag(false, states), stamp(timespec{0, 0}, states)
    {
    }
    // Must stay declared before the managers. Members are built in declaration order, and each
    // manager is handed this object in its constructor; it is also destroyed after them.
    StateManagement states;
    NodeInputManagerFloat gain;
    NodeInputManagerString mode;
    NodeInputManagerInt count;
    NodeInputManagerBool flag;
    NodeInputManagerTimespec stamp;
};

// Builds a message from name and value pairs. A name given twice keeps its later value, since each
// pair is assigned through the index operator.
NodeData message(std::initializer_list<std::pair<const char*, NodeDataValue>> values)
{
    NodeData d;
    for (const auto& v : values)
        d[v.first] = v.second;
    return d;
}

UcDataValue* dashboardValue(Node* node, const std::string& name)
{
    // Gives null for a name that was not registered, which the test of the second registration
    // relies on.
    return node->findUcDataValue(name);
}

} // namespace

TEST_F(NodeTest, FloatNanFilteredOutWarnsAndNextValidInputClears)
{
    auto* n = makeAs<ManagedNode>(R"({"id":"m","type":"t","name":"M"})");
    // The last two arguments are the message types for a NaN and for a missing input. Here a NaN
    // is dropped with a warning and a missing input goes unreported.
    n->gain.registerInput("gain", OnInput, FilterOut, Warning, None);
    NodeData two = message({{"gain", NodeDataValue(2.0f)}});
    n->gain.setFromInput(&two);
    EXPECT_FLOAT_EQ(n->gain.getValue(), 2.0f);

    NodeData nan = message({{"gain", NodeDataValue(NAN)}});
    n->gain.setFromInput(&nan);
    // The NaN was filtered out, so the last good value, 2.0, stays in force.
    EXPECT_FLOAT_EQ(n->gain.getValue(), 2.0f);
    EXPECT_EQ(n->gain.inputCheck().getState(), NodeBase::WARNING);
    EXPECT_EQ(n->gain.inputCheck().getReason(), "NaN received for input gain");
    // Must not be permanent, or the valid input further down could not clear it.
    EXPECT_FALSE(n->gain.inputCheck().isPermanentState());
    // A check changes only its own state; the node takes it over when the checks are folded here.
    n->states.updateNodeState(n);
    EXPECT_EQ(n->getState(), NodeBase::WARNING);

    NodeData ok = message({{"gain", NodeDataValue(int32_t(3))}}); // an Integer is a float input too
    n->gain.setFromInput(&ok);
    EXPECT_EQ(n->gain.inputCheck().getState(), NodeBase::OPERATIONAL);
    EXPECT_FLOAT_EQ(n->gain.getValue(), 3.0f);
    n->states.updateNodeState(n);
    EXPECT_EQ(n->getState(), NodeBase::OPERATIONAL);

    // With Pass the NaN becomes the value and is new each time.
    n->gain.registerInput("gain", OnChange, Pass, Error, None);
    n->gain.setFromInput(&nan);
    EXPECT_TRUE(std::isnan(n->gain.getValue()));
    // The flag was cleared by the read just above. A NaN is unequal even to itself, so OnChange
    // sees the same input as a change again.
    n->gain.setFromInput(&nan);
    EXPECT_TRUE(n->gain.isNew());
    // Registering again replaced the earlier rules: a NaN now reports an error where it used to
    // give a warning.
    EXPECT_EQ(n->gain.inputCheck().getState(), NodeBase::ERROR);
}

TEST_F(NodeTest, NotificationRules)
{
    struct Case {
        InputNotification rule;
        bool newOnSameValue;
    };
    // Under OnInput an equal value counts as news, under OnChange it does not; both rules are run
    // through the same steps.
    for (Case c : {Case{OnInput, true}, Case{OnChange, false}}) {
        SCOPED_TRACE(c.rule);
        auto* n = makeAs<ManagedNode>(R"({"id":"m","type":"t","name":"M"})");
        n->count.registerInput("n", c.rule, None);
        NodeData m = message({{"n", NodeDataValue(int32_t(5))}});
        n->count.setFromInput(&m);
        // The first 5 differs from the initial 0, so both rules must raise the flag.
        EXPECT_TRUE(n->count.isNew());
        EXPECT_EQ(n->count.getValue(), 5);
        // Reading the value clears the flag, so a node that needs to know whether the value is new
        // has to ask before it reads.
        EXPECT_FALSE(n->count.isNew());
        n->count.setFromInput(&m);
        EXPECT_EQ(n->count.isNew(), c.newOnSameValue);
        // Read only to clear the flag, so that the next check speaks for setManually alone.
        n->count.getValue();
        n->count.setManually(5);
        EXPECT_EQ(n->count.isNew(), c.newOnSameValue);
        // The next round makes a node with the id m again, so this one has to go first.
        undeploy();
    }
}

TEST_F(NodeTest, MissingOrWronglyTypedInput)
{
    auto* n = makeAs<ManagedNode>(R"({"id":"m","type":"t","name":"M"})");
    // With None a missing input is normal: the value, the flag and the check all stay as they
    // were.
    n->count.registerInput("n", OnInput, None);
    NodeData other = message({{"x", NodeDataValue(int32_t(9))}});
    n->count.setFromInput(&other);
    EXPECT_EQ(n->count.getValue(), 0);
    EXPECT_FALSE(n->count.isNew());
    EXPECT_EQ(n->count.inputCheck().getState(), NodeBase::OPERATIONAL);
    EXPECT_EQ(n->count.inputCheck().getReason(), "");

    n->mode.registerInput("mode", OnInput, Pass, None, PersistentError);
    // The name is present but holds an integer where text is wanted. That is treated just like a
    // missing input, which the reason below confirms.
    NodeData wrong = message({{"mode", NodeDataValue(int32_t(1))}});
    n->mode.setFromInput(&wrong);
    EXPECT_EQ(n->mode.getValue(), "auto");
    EXPECT_EQ(n->mode.inputCheck().getState(), NodeBase::ERROR);
    // PersistentError sets both the ERROR state and the permanent mark.
    EXPECT_TRUE(n->mode.inputCheck().isPermanentState());
    EXPECT_EQ(n->mode.inputCheck().getReason(), "Input mode missing in dictionnary.");

    // Integer managers round floats half away from zero.
    n->count.registerInput("n", OnInput, Error);
    // The halves tell this rounding from rounding to even, which would give 2 and -2. The value
    // 2.49 shows that it does not simply round up.
    for (auto c : {std::make_pair(2.5f, 3), std::make_pair(-2.5f, -3), std::make_pair(2.49f, 2)}) {
        NodeData m = message({{"n", NodeDataValue(c.first)}});
        n->count.setFromInput(&m);
        EXPECT_EQ(n->count.getValue(), c.second) << c.first;
    }
    // Text is not parsed into a number, even when it reads as one; the input counts as missing.
    NodeData text = message({{"n", NodeDataValue("7")}});
    n->count.setFromInput(&text);
    EXPECT_EQ(n->count.getValue(), 2); // unchanged
    EXPECT_EQ(n->count.inputCheck().getReason(), "Input n missing in dictionnary.");

    n->stamp.registerInput("t", OnChange, Warning);
    NodeData ts = message({{"t", NodeDataValue(timespec{12, 34})}});
    n->stamp.setFromInput(&ts);
    EXPECT_TRUE(n->stamp.isNew());
    // This read also clears the flag, without which the check after the second, equal time stamp
    // would prove nothing.
    EXPECT_EQ(n->stamp.getValue().tv_nsec, 34);
    n->stamp.setFromInput(&ts);
    EXPECT_FALSE(n->stamp.isNew());
}

TEST_F(NodeTest, EmptyTextRules)
{
    struct Case {
        EmptyStringHandling handling;
        MsgType type;
        // The value expected after an empty text arrives on the wire: the old one when filtered,
        // the empty one when passed.
        const char* after;
        NodeBase::NodeState state;
    };
    // Filtering and reporting are independent. The second row accepts the empty text and still
    // reports an error, the third drops it without a word.
    const Case cases[] = {
        {FilterOut, Warning, "auto", NodeBase::WARNING},
        {Pass, Error, "", NodeBase::ERROR},
        {FilterOut, None, "auto", NodeBase::OPERATIONAL},
    };
    for (const Case& c : cases) {
        auto* n = makeAs<ManagedNode>(R"({"id":"m","type":"t","name":"M"})");
        // The final Error is for a missing input and must stay unused here, because the name is
        // present and only its text is empty.
        n->mode.registerInput("mode", OnInput, c.handling, c.type, Error);
        NodeData empty = message({{"mode", NodeDataValue("")}});
        n->mode.setFromInput(&empty);
        EXPECT_EQ(n->mode.getValue(), c.after);
        EXPECT_EQ(n->mode.inputCheck().getState(), c.state);
        if (c.type != None) {
            EXPECT_EQ(n->mode.inputCheck().getReason(), "Empty string received for input mode");
        }

        ASSERT_TRUE(n->mode.registerUcData(n, "Mode", false, OnChange, c.handling, c.type));
        // A value other than the initial "auto", so that a filtered dashboard text can be told
        // from a reset to the start.
        n->mode.setManually("x");
        ASSERT_TRUE(dashboardValue(n, "Mode")->setVal(std::string("")));
        // The edit above changed only the dashboard value; the manager applies its rules and takes
        // it over in this call.
        n->mode.setFromDashboard();
        EXPECT_EQ(n->mode.getValue(), c.handling == FilterOut ? "x" : "");
        // Wire and dashboard have separate checks, so an error from one source is not hidden by a
        // good value from the other.
        EXPECT_EQ(n->mode.ucDataCheck().getState(), c.state);
        if (c.type != None) {
            EXPECT_EQ(n->mode.ucDataCheck().getReason(), "Empty string received for UcData Mode");
        }
        undeploy();
    }
}

// The wire and the dashboard write the same value; the later one wins.
TEST_F(NodeTest, WiredAndDashboardValuesBothWriteTheCurrentValue)
{
    auto* n = makeAs<ManagedNode>(R"({"id":"m","type":"t","name":"M"})");
    n->gain.registerInput("gain", OnChange, FilterOut, Warning, Warning);
    // The range of 0 to 10 set here is what later makes the dashboard refuse 20.
    ASSERT_TRUE(n->gain.registerUcData(n, "Gain", false, 1, 0.0f, 10.0f, 0.5f, PredefValues(), OnChange, FilterOut,
                                       Error));
    UcDataValue* uc = dashboardValue(n, "Gain");
    ASSERT_NE(uc, nullptr);
    EXPECT_TRUE(n->gain.isNew()); // registration makes the dashboard value new
    EXPECT_FLOAT_EQ(n->gain.getValue(), 1.0f);

    NodeData wired = message({{"gain", NodeDataValue(3.0f)}});
    // The unit travels with the wired value and is taken over by the manager together with it.
    wired["gain"].setUnit(PhysicalUnit::NAUTICAL_KNOTS);
    n->gain.setFromInput(&wired);
    EXPECT_FLOAT_EQ(uc->asFloat(), 3.0f); // pushed into the dashboard value
    EXPECT_EQ(n->gain.getUnit(), PhysicalUnit::NAUTICAL_KNOTS);
    EXPECT_FLOAT_EQ(n->gain.getValue(), 3.0f);

    ASSERT_TRUE(uc->setVal(5.0f)); // an operator edit
    n->gain.setFromDashboard();
    EXPECT_TRUE(n->gain.isNew());
    EXPECT_FLOAT_EQ(n->gain.getValue(), 5.0f);
    EXPECT_EQ(n->gain.getUnit(), PhysicalUnit::NAUTICAL_KNOTS); // the dashboard leaves the unit

    // A wired value the dashboard refuses drives the node all the same.
    NodeData far = message({{"gain", NodeDataValue(20.0f)}});
    n->gain.setFromInput(&far);
    EXPECT_FLOAT_EQ(n->gain.getValue(), 20.0f);
    EXPECT_FLOAT_EQ(uc->asFloat(), 5.0f);
    // The dashboard still holds the 5.0 it kept when it refused 20.0, so this call puts that older
    // value back over the wired one.
    n->gain.setFromDashboard();
    EXPECT_FLOAT_EQ(n->gain.getValue(), 5.0f);

    // Goes back to the starting value in the manager and in the dashboard, and drops the unit
    // taken from the wire.
    n->gain.reset();
    EXPECT_FLOAT_EQ(n->gain.getValue(), 1.0f);
    EXPECT_FLOAT_EQ(uc->asFloat(), 1.0f);
    EXPECT_EQ(n->gain.getUnit(), PhysicalUnit::UNSET);

    // reset at the reset value does nothing: no new flag, unit kept.
    n->gain.setFromInput(&wired);
    // Brings the value to the reset value by another way, which leaves the unit in place. The read
    // on the next line clears the flag, so a flag raised by reset would show.
    n->gain.setManually(1.0f);
    EXPECT_FLOAT_EQ(n->gain.getValue(), 1.0f);
    EXPECT_FALSE(n->gain.isNew());
    n->gain.reset();
    EXPECT_FALSE(n->gain.isNew());
    EXPECT_EQ(n->gain.getUnit(), PhysicalUnit::NAUTICAL_KNOTS);
}

TEST_F(NodeTest, DashboardNanRule)
{
    auto* n = makeAs<ManagedNode>(R"({"id":"m","type":"t","name":"M"})");
    // The infinite range refuses no ordinary number, and the NaN below is accepted by the
    // dashboard value too. The filter of the manager is therefore what has to stop it.
    ASSERT_TRUE(n->gain.registerUcData(n, "Gain", false, 1, -INFINITY, INFINITY, 0.1f, PredefValues(), OnInput,
                                       FilterOut, PersistentWarning));
    UcDataValue* uc = dashboardValue(n, "Gain");
    ASSERT_TRUE(uc->setVal(NAN));
    // Registration raised the new flag; this read clears it, so the check below is about the NaN
    // only.
    n->gain.getValue();
    n->gain.setFromDashboard();
    EXPECT_FALSE(n->gain.isNew());
    EXPECT_FLOAT_EQ(n->gain.getValue(), 1.0f);
    EXPECT_EQ(n->gain.ucDataCheck().getState(), NodeBase::WARNING);
    // PersistentWarning gives the WARNING state and the permanent mark together.
    EXPECT_TRUE(n->gain.ucDataCheck().isPermanentState());
    EXPECT_EQ(n->gain.ucDataCheck().getReason(), "NaN received for UcData Gain");
}

// A second dashboard value for one manager is refused: the first stays in
// the node's list and the global index and is deleted once, with the manager.
TEST_F(NodeTest, SecondDashboardRegistrationIsRefused)
{
    auto* n = makeAs<ManagedNode>(R"({"id":"m","type":"t","name":"M"})");
    ASSERT_TRUE(n->flag.registerUcData(n, "Flag", false, OnInput));
    UcDataValue* first = dashboardValue(n, "Flag");
    ASSERT_NE(first, nullptr);
    // Refused although the name is free, since a manager holds at most one dashboard value.
    EXPECT_FALSE(n->flag.registerUcData(n, "Flag2", false, OnInput));
    EXPECT_EQ(dashboardValue(n, "Flag"), first);
    EXPECT_EQ(dashboardValue(n, "Flag2"), nullptr);
    EXPECT_EQ(n->getNbUcDataValue(), 1);
    EXPECT_EQ(UcDataValueHolder::getUcDataValue(first->getId()), first);
    // The refusal shows on the node itself as well as in the return value.
    EXPECT_EQ(n->getState(), NodeBase::ERROR);
    // The failed attempt must leave the first value in working order, from the edit through to the
    // manager.
    EXPECT_TRUE(first->setVal(true));
    n->flag.setFromDashboard();
    EXPECT_TRUE(n->flag.getValue());
    // Copied now because the value is deleted with its manager in undeploy, after which the
    // pointer must not be used.
    UcDataValueId id = first->getId();
    undeploy(); // deletes the node and its managers
    EXPECT_EQ(UcDataValueHolder::getUcDataValue(id), nullptr);
}

TEST_F(NodeTest, SavedDashboardSettingReplacesInitialValue)
{
    // Saved settings are a list of objects, each keyed by the name of the dashboard value. The
    // number is stored as text and has to be converted to the integer 4.
    Json::Value saved = parse(R"([{"Count": {"value": "4"}}])");
    auto* n = makeAs<ManagedNode>(R"({"id":"m","type":"t","name":"M"})");
    // Has to come before the registration, which is where the saved value is looked up.
    n->setUcDataPersistentJson(saved);
    ASSERT_TRUE(n->count.registerUcData(n, "Count", true, 0, 10, 2, PredefValues(), OnChange));
    EXPECT_TRUE(n->count.isNew());
    EXPECT_EQ(n->count.getValue(), 4);
    EXPECT_FALSE(n->count.registerUcData(n, "Count", true, 0, 10, 0, PredefValues(), OnChange));

    // A step of 0 is a configuration error of the node.
    auto* z = makeAs<ManagedNode>(R"({"id":"z","type":"t","name":"Z"})");
    // A fresh node whose manager has no dashboard value yet, so the step of 0 is the only ground
    // for refusal.
    EXPECT_FALSE(z->count.registerUcData(z, "Count", true, 0, 10, 0, PredefValues(), OnChange));
    EXPECT_EQ(z->getState(), NodeBase::ERROR);
    EXPECT_TRUE(z->isStatePermanent());
}

// Folding takes the worst state among the checks. The reason comes from the first check in that
// state that has one, in the order the checks were made.
TEST_F(NodeTest, StateManagementFolding)
{
    using S = NodeBase::NodeState;
    struct Check {
        S state;
        const char* reason;
        bool permanent;
    };
    struct Case {
        std::vector<Check> checks;
        S state;
        const char* reason;
    };
    // In the first row both b and c are errors and the earlier b wins. In the second both states
    // are equal, but the first reason is empty, so x is taken. With no checks at all the node is
    // OPERATIONAL with an empty reason.
    const Case cases[] = {
        {{{S::OPERATIONAL, "", false}, {S::WARNING, "a", false}, {S::ERROR, "b", false}, {S::ERROR, "c", false}},
         S::ERROR, "b"},
        {{{S::OPERATIONAL, "", false}, {S::OPERATIONAL, "x", false}}, S::OPERATIONAL, "x"},
        {{{S::WARNING, "w1", false}, {S::OPERATIONAL, "o", false}, {S::WARNING, "w2", false}}, S::WARNING, "w1"},
        {{}, S::OPERATIONAL, ""},
    };
    for (const Case& c : cases) {
        auto* n = makeAs<RecordingNode>(R"({"id":"f","type":"t","name":"F"})");
        // Gives the node a state and a reason that no row expects, so folding must overwrite both,
        // even with an empty list.
        n->setState(NodeBase::WARNING, "before", false);
        StateManagement states;
        for (const Check& k : c.checks)
            states.newStateCheck()->setState(k.state, k.reason, k.permanent);
        states.updateNodeState(n);
        EXPECT_EQ(n->getState(), c.state);
        EXPECT_EQ(n->getStateReason(), c.reason);
        undeploy();
    }
    auto* n = makeAs<RecordingNode>(R"({"id":"f","type":"t","name":"F"})");
    StateManagement states;
    // The permanent mark of the deciding check has to reach the node too.
    states.newStateCheck()->setState(NodeBase::ERROR, "stuck", true);
    states.updateNodeState(n);
    EXPECT_TRUE(n->isStatePermanent());
}

TEST_F(NodeTest, InputCheckerParameters)
{
    auto* n = makeAs<RecordingNode>(R"({"id":"c","type":"t","name":"C"})");
    float min = 0, max = 0;
    // One bound is given as text and the other as a number, and both are read. As 5 is not below
    // 3, the maximum is rebuilt as the minimum plus the distance of 1, giving 6. The result stays
    // false even though the values were repaired.
    EXPECT_FALSE(InputChecker::getMinMax(n, parse(R"({"lo":"5","hi":3})"), "lo", "hi", min, max,
                                         InputChecker::MinMaxOkCondition::MaxGreaterMin,
                                         InputChecker::LoggingMethod::Warning,
                                         InputChecker::MinMaxOverwriteMethod::ChangeMax, 1.0f));
    EXPECT_FLOAT_EQ(min, 5.0f);
    EXPECT_FLOAT_EQ(max, 6.0f);
    EXPECT_EQ(n->getState(), NodeBase::WARNING);
    // The message quotes the bounds as read and then as corrected, so they must be kept until it
    // has been written.
    EXPECT_EQ(n->getStateReason(), "JSon parameter error: lo (5.000000) is not below hi (3.000000). Overwriting to "
                                   "5.000000 and 6.000000");

    struct Case {
        const char* json;
        InputChecker::MinMaxOkCondition cond;
        InputChecker::MinMaxOverwriteMethod over;
        // Tells whether the bounds as read met the condition, not whether the returned ones do.
        bool ok;
        float min, max;
    };
    using C = InputChecker::MinMaxOkCondition;
    using O = InputChecker::MinMaxOverwriteMethod;
    // Where a strict condition fails, the distance of 0.5 is applied: 2 and 2 become 1.5 and 2.
    // Where equality is allowed, the changed bound just takes the other's value, so 4 and 1 become
    // 1 and 1. Missing parameters are read as 0, which makes the last row 0 and 0.5.
    const Case cases[] = {
        {R"({"lo":2,"hi":2})", C::MaxGreaterOrEqualMin, O::ChangeMin, true, 2, 2},
        {R"({"lo":2,"hi":2})", C::MaxGreaterMin, O::ChangeMin, false, 1.5f, 2},
        {R"({"lo":4,"hi":1})", C::MaxGreaterOrEqualMin, O::ChangeMin, false, 1, 1},
        {R"({"lo":4,"hi":1})", C::MaxGreaterOrEqualMin, O::None, false, 4, 1},
        {R"({"lo":4,"hi":1})", C::None, O::ChangeMax, true, 4, 1},
        {R"({})", C::MaxGreaterMin, O::ChangeMax, false, 0, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(InputChecker::getMinMax(n, parse(c.json), "lo", "hi", min, max, c.cond,
                                          InputChecker::LoggingMethod::None, c.over, 0.5f),
                  c.ok);
        EXPECT_FLOAT_EQ(min, c.min);
        EXPECT_FLOAT_EQ(max, c.max);
    }

    float value = 0;
    // The final true asks for the value to be overwritten on failure. Here 2.5 is above 1.0, so it
    // is kept.
    EXPECT_TRUE(InputChecker::getValueGreaterThan(n, parse(R"({"p":"2.5"})"), "p", 1.0f, value,
                                                  InputChecker::LoggingMethod::Error, true));
    EXPECT_FLOAT_EQ(value, 2.5f);
    EXPECT_FALSE(InputChecker::getValueGreaterThan(n, parse(R"({"p":"0.5"})"), "p", 1.0f, value,
                                                   InputChecker::LoggingMethod::PersistentError, true));
    // The value is set to the limit itself, although the limit would not pass the test for being
    // greater.
    EXPECT_FLOAT_EQ(value, 1.0f);
    EXPECT_EQ(n->getState(), NodeBase::ERROR);
    EXPECT_TRUE(n->isStatePermanent());
    EXPECT_EQ(n->getStateReason(), "JSon parameter error: p (0.500000) is not below 1.000000. Overwriting to 1.000000");
    EXPECT_FALSE(InputChecker::getValueGreaterThan(n, parse(R"({})"), "p", 1.0f, value,
                                                   InputChecker::LoggingMethod::None, false));
    // The missing parameter is read as 0 and, without overwriting, handed back like that. The
    // variable held 1.0 before, so the output is written on failure too.
    EXPECT_FLOAT_EQ(value, 0.0f);
}
