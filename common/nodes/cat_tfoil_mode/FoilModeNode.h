#pragma once
// What the foil mode node kinds share: a TimedStepNode (20 ms "Timer-"
// thread divided down to the "frequency" setting, refused when that is not a
// positive number) with a step clock, and inputs that each carry one 0 or 1
// reading (a sensor or a button) under the variable name of a setting.
//
// An input reads its variable as an integer (IntegerInput): a message without
// it gives 0, a text or other non-number leaves the reading as it was, an
// infinite or out-of-range number makes it invalid. At each step the clock
// advances; then the first input, in order, that is not 0 or 1 (never read,
// invalid, or another number) sets WARNING with its reason and the step ends
// there, the model untouched and nothing sent. Otherwise the kind runs its
// model and writes its outputs, and the node goes OPERATIONAL and sends
// output 0.

#include "nodes/TimedStepNode.h"
#include "utils/system/StepClock.h"

#include <json/value.h>
#include <string>
#include <vector>

class FoilModeNode : public TimedStepNode
{
public:
    // The reading of an input never set, or set by a number with no integer.
    static constexpr int NO_READING = -1;

    struct InputSetting {
        const char* key;    // the setting that names the variable
        const char* reason; // the WARNING while the reading is not 0 or 1
    };

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

protected:
    FoilModeNode(const Json::Value& object, const std::vector<InputSetting>& inputs);

    // A duration setting in seconds. An absent or empty one reads 0; one that
    // is not a finite number (a timer that never ends, or a typo read as 0) puts the
    // node in a permanent ERROR naming it.
    double duration(const Json::Value& object, const char* key);

    // Input i's reading, 0 or 1 while `process` runs.
    int reading(size_t i) const { return m_inputs[i].value; }

    // Steps the model at `timeSec` with the readings and writes output 0.
    virtual void process(double timeSec) = 0;

private:
    bool step() final;

    struct Input {
        std::string name;
        const char* reason;
        int value = NO_READING;
        bool typeLogged = false; // a non-number was logged, until a number comes
    };
    std::vector<Input> m_inputs;
    StepClock m_clock;
};
