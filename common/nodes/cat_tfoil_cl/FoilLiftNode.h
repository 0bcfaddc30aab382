#pragma once
// What the foil lift node kinds share ("cat_tfoil_cl", "cat_tfoil_lift"): a
// TimedStepNode with a step clock, the boat settings, eight inputs and the
// checks of a step.
//
// Settings: "coordSystem", "speedUnit" and the numbers "filterDuration",
// "foilArea", "foilDihedral", "waterDensity", "boatSailingDisplacement",
// "liftFractionSharingHeelLimit", "foilRisingForce", "foilDropingForce". A
// number that is absent or empty reads 0; one that is not a finite number
// ("nan", "inf", "12kg"), and a foil area, water density, displacement or
// heel limit that is not above 0 (each divides), is a permanent ERROR
// "Configuration error: " naming the key, and no timer runs.
//
// Inputs: 0 the boat lift fraction; 1 roll, then pitch; 2 port mode; 3 port
// rake; 4 port speed (and angle of attack); 5 to 7 the same for starboard.
// Each message sets every value of its input: a Float, Double or Integer is
// taken, an absent value is NaN, another type is NaN with a log line "<value>
// is not scalar". Modes take an Integer, a Float rounded half away from zero,
// 0 when absent, and 0 with the same log line for another type (a Boolean
// too); an infinite or out-of-range number leaves the mode undefined.
//
// At each step the first input, in order, that is missing or out of range sets
// WARNING with its reason and the step ends there; otherwise the kind steps
// its model and writes output 0, and the node goes OPERATIONAL (or WARNING
// with the reason the kind gives) and sends it unless the kind says not to.

#include "nodes/TimedStepNode.h"
#include "utils/system/StepClock.h"

#include <json/value.h>
#include <string>
#include <vector>

class FoilLiftNode : public TimedStepNode
{
public:
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

protected:
    // Modes from 0 to `maxMode` pass the step check; `withAoa`: inputs 4 and
    // 7 also carry the angles of attack.
    FoilLiftNode(const Json::Value& object, int maxMode, bool withAoa);

    // A number setting as above; `divisor`: it must be above 0.
    float number(const Json::Value& object, const char* key, bool divisor = false);
    // A permanent ERROR "Configuration error: " + what (the first one stays).
    void configError(const std::string& what);

    // What a step of the kind gave: a WARNING reason (null for none), and
    // whether output 0 is to be sent.
    struct Outcome {
        const char* warning;
        bool send;
    };
    // Steps the model at `timeSec` and writes output 0.
    virtual Outcome process(double timeSec) = 0;

    struct Foil {
        int mode = -1;
        float rake, speed, aoa;
    };
    struct Settings {
        std::string coordSys, speedUnit;
        float filterDuration, foilArea, foilDihedral, waterDensity, boatSailingDisplacement,
            liftFractionSharingHeelLimit, foilRisingForce, foilDropingForce;
    };
    Settings m_settings;
    float m_boatLiftFraction, m_roll, m_pitch;
    Foil m_port, m_stbd;
    std::string m_portFoilCLName, m_stbdFoilCLName;

private:
    bool step() final;

    struct Value {
        uint8_t input;
        std::string name;
        float* real; // or
        int* mode;
        bool logged = false; // "not scalar" said, until a number comes
    };
    void read(const NodeData& msg, Value& v);

    int m_maxMode;
    std::vector<Value> m_values;
    StepClock m_clock;
};
