/*
 * Reads numeric settings from a node's topology object, tests them and reports a failed test as a
 * state of that node. Both checks collect parse refusals in one text first, and a refusal ends the
 * check before anything is compared. A failed comparison may then move a bound or the value, as
 * the caller asks. The result tells whether the test passed; the output numbers are stored in
 * either case.
 */
#include "nodes/InputChecker.h"

#include "nodes/Node.h"
#include "nodes/NodeSettings.h"
#include "nodes/StateManagement.h"
#include "nodes/TopologyFile.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Read as strtod reads the text; one that single precision cannot hold
// puts its error in `refused` (the first one only) and reads 0.
float readNumber(const Json::Value& object, const std::string& name, std::string& refused)
{
    return NodeSettings::lenientNumber(object, name.c_str(), refused);
}

std::string number(float x)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%f", double(x));
    return buf;
}

} // namespace

bool InputChecker::getMinMax(Node* node, const Json::Value& object, const std::string& minName,
                             const std::string& maxName, float& min, float& max, MinMaxOkCondition condition,
                             LoggingMethod method, MinMaxOverwriteMethod overwrite, float delta)
{
    std::string refused;
    min = readNumber(object, minName, refused);
    max = readNumber(object, maxName, refused);
    // A refusal skips the ordering test and the overwrite, so the caller gets the bounds as read,
    // the refused one being 0.
    if (!refused.empty()) {
        log(node, refused, method);
        return false;
    }
    bool ok = condition == MinMaxOkCondition::None || (condition == MinMaxOkCondition::MaxGreaterOrEqualMin && min <= max) ||
              (condition == MinMaxOkCondition::MaxGreaterMin && min < max);
    if (ok)
        return true;
    // Kept for the message, which shows the numbers before and after the overwrite.
    float readMin = min, readMax = max;
    if (condition == MinMaxOkCondition::MaxGreaterOrEqualMin) {
        if (overwrite == MinMaxOverwriteMethod::ChangeMin)
            min = max;
        else if (overwrite == MinMaxOverwriteMethod::ChangeMax)
            max = min;
    } else {
        // With min 5, max 3 and delta 1, ChangeMin gives min 2 and ChangeMax gives max 6.
        if (overwrite == MinMaxOverwriteMethod::ChangeMin)
            min = max - delta;
        else if (overwrite == MinMaxOverwriteMethod::ChangeMax)
            max = min + delta;
    }
    log(node,
        "JSon parameter error: " + minName + " (" + number(readMin) + ") is not below " + maxName + " (" +
            number(readMax) + "). Overwriting to " + number(min) + " and " + number(max),
        method);
    return false;
}

bool InputChecker::getValueGreaterThan(Node* node, const Json::Value& object, const std::string& name, float minimum,
                                       float& value, LoggingMethod method, bool overwrite)
{
    std::string refused;
    float read = readNumber(object, name, refused);
    if (!refused.empty()) {
        value = minimum;
        log(node, refused, method);
        return false;
    }
    if (read >= minimum) {
        value = read;
        return true;
    }
    // Without overwrite the low value is stored, yet the result is still false.
    value = overwrite ? minimum : read;
    log(node,
        "JSon parameter error: " + name + " (" + number(read) + ") is not below " + number(minimum) +
            ". Overwriting to " + number(value),
        method);
    return false;
}

void InputChecker::log(Node* node, const std::string& message, LoggingMethod method)
{
    NodeBase::NodeState state;
    bool permanent = false;
    // The state is filled in by this call and is read when it gives true.
    if (reportLevelState(int(method), state, permanent))
        node->setState(state, message, permanent);
}
