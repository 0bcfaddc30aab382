/*
 * Gathers 0 or 1 readings from messages and runs a derived foil mode model on them at each timer
 * step. Messages only update the stored readings; `step` checks them all, then calls the derived
 * `process` and sends output 0.
 */
#include "nodes/cat_tfoil_mode/FoilModeNode.h"

#include "application_logger/ApplicationLogger.h"
#include "nodes/IntegerInput.h"
#include "nodes/NodeData.h"
#include "nodes/TopologyFile.h"

#include <cmath>
#include <cstdlib>

FoilModeNode::FoilModeNode(const Json::Value& object, const std::vector<InputSetting>& inputs)
    : TimedStepNode(object)
{
    // The order of this list is the input number in `onInput` and the index given to `reading`, so
    // derived nodes must keep the three in line.
    for (const InputSetting& s : inputs)
        m_inputs.push_back({TopologyFile::member(object, s.key), s.reason});
}

double FoilModeNode::duration(const Json::Value& object, const char* key)
{
    const std::string text = TopologyFile::member(object, key);
    if (text.empty())
        return 0;
    const char* begin = text.c_str();
    char* end = nullptr;
    const double value = strtod(begin, &end);
    // `strtod` also accepts "inf" and "nan", which is why a parsed value must still be finite.
    if (end == begin || !std::isfinite(value)) {
        setState(ERROR, std::string("Invalid ") + key + " '" + text + "', expected a number of seconds", true);
        return 0;
    }
    return value;
}

void FoilModeNode::onInput(const NodeData* msg, uint8_t input, uint8_t)
{
    if (input >= m_inputs.size())
        return;
    Input& in = m_inputs[input];
    int value = 0;
    switch (IntegerInput::read(*msg, in.name, value)) {
    case IntegerInput::Result::Value:
        in.value = value;
        in.typeLogged = false;
        break;
    case IntegerInput::Result::Invalid:
        // -1 is neither 0 nor 1, so the next step stops with this input's warning.
        in.value = NO_READING;
        in.typeLogged = false;
        break;
    case IntegerInput::Result::NotNumber:
        // The reading stays as it was; said once, not at every message.
        if (!in.typeLogged)
            Log << getName() << ": " << msg->get(in.name).getName() << " is not a number, input " << int(input)
                << " keeps its reading" << std::endl;
        in.typeLogged = true;
        break;
    }
}

bool FoilModeNode::step()
{
    // The clock moves before the readings are checked, so timers count through skipped steps: a
    // lowering started at 10 s and followed by 3 s of invalid readings resumes at 13 s.
    const double now = m_clock.advance();
    for (const Input& in : m_inputs) {
        if (in.value != 0 && in.value != 1) {
            setState(WARNING, in.reason, false);
            return false;
        }
    }
    process(now);
    setState(OPERATIONAL, "", false);
    send(&m_nodeData[0], 0);
    return true;
}
