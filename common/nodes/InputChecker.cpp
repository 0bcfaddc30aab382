#include "nodes/InputChecker.h"

#include "nodes/Node.h"
#include "nodes/StateManagement.h"
#include "nodes/TopologyFile.h"

#include <cstdio>
#include <cstdlib>

namespace {

float readNumber(const Json::Value& object, const std::string& name)
{
    std::string text = TopologyFile::member(object, name.c_str());
    return float(strtod(text.c_str(), nullptr));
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
    min = readNumber(object, minName);
    max = readNumber(object, maxName);
    bool ok = condition == MinMaxOkCondition::None || (condition == MinMaxOkCondition::MaxGreaterOrEqualMin && min <= max) ||
              (condition == MinMaxOkCondition::MaxGreaterMin && min < max);
    if (ok)
        return true;
    float readMin = min, readMax = max;
    if (condition == MinMaxOkCondition::MaxGreaterOrEqualMin) {
        if (overwrite == MinMaxOverwriteMethod::ChangeMin)
            min = max;
        else if (overwrite == MinMaxOverwriteMethod::ChangeMax)
            max = min;
    } else {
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
    float read = readNumber(object, name);
    if (read >= minimum) {
        value = read;
        return true;
    }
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
    if (reportLevelState(int(method), state, permanent))
        node->setState(state, message, permanent);
}
