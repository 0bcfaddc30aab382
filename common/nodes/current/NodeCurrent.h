#pragma once
// "current": the older tide node, kept so that existing topologies still
// run; "lee_cur_tools" replaces it. It stays in a permanent WARNING naming
// its replacement and sends "TideSet" and "TideRate" on output 0: none
// ("Source" absent or unknown) or the manual values on every message of
// input 0, the grib values of input 3 as they come. The measured source is
// not built (its inputs are only checked).

#include "nodes/NodeDataValue.h"
#include "nodes/wind/WindStage.h"

#include <cmath>
#include <string>

class NodeCurrent : public WindNode
{
public:
    enum CurrentSource { cur_NoCurrent = 0, cur_Manual = 1, cur_Measured = 2, cur_Grib = 3 };

    explicit NodeCurrent(const Json::Value& object);
    ~NodeCurrent() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    void publish();

    float Leeway = NAN, Course = NAN, BoatSpeed = NAN, COG = NAN, SOG = NAN;
    float TideSet = 0, TideRate = 0;
    std::string Leeway_str, Course_str, BoatSpeed_str, COG_str, SOG_str, TideSet_str, TideRate_str;
    CurrentSource Source = cur_NoCurrent;
    float ManTideSet = 0, ManTideRate = 0;
};
