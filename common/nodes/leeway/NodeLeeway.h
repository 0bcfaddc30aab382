#pragma once
// "leeway": the older leeway node, kept so that existing topologies still
// run; "lee_cur_tools" replaces it. It stays in a permanent WARNING naming
// its replacement. On every heading message (input 0) it computes one leeway
// from the chosen "Source" (hull-shape factor with heel and boat speed, the
// ground track without current, a two-axis sensor or a measured leeway; the
// look-up table and current sources are not built), adds "Offset", limits it
// to "Maximum", damps it and sends "Leeway" (damped) and "Course" (heading
// plus the undamped leeway) on output 0. Inputs: 0 heading and heel, 1 boat
// and transverse speed, 2 course and speed over ground, 3 tide, 4 measured
// leeway.

#include "nodes/NodeDataValue.h"
#include "nodes/wind/WindStage.h"

#include <cmath>
#include <cstdint>
#include <string>

class NodeLeeway : public WindNode
{
public:
    enum Selection {
        sel_HullShapeFactor = 0,
        sel_LUT = 1,
        sel_NoCurrent = 2,
        sel_Current = 3,
        sel_2D_Sensor = 4,
        sel_1D_Sensor = 5,
        sel_Error = 6,
    };
    // The largest "Damping" taken: beyond it the filter would hardly move.
    static constexpr float MAX_DAMPING = 100.0f;

    explicit NodeLeeway(const Json::Value& object);
    ~NodeLeeway() override;

    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;

private:
    void onHeading(const NodeData* msg);

    float Heel = NAN, Heading = NAN, BoatSpeed = NAN, TransverseSpeed = NAN;
    float COG = NAN, SOG = NAN, TideSet = NAN, TideRate = NAN, RawLeeway = NAN;
    std::string Heel_str, Heading_str, BoatSpeed_str, TransverseSpeed_str, COG_str, SOG_str;
    std::string TideSet_str, TideRate_str, RawLeeway_str;
    float HullShapeFactor = 0;
    float Maximum = INFINITY;
    float Offset = 0;
    uint32_t CoefDamping = 0;
    Selection Source = sel_HullShapeFactor;
    float Leeway = 0;
    float DampedLeeway = 0;
};
