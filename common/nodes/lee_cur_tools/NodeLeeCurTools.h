#pragma once
// "lee_cur_tools": the boat's motion through the water from what the
// instruments measure over the ground, heading, heel and speed through the
// water. Six computations, each on its own output and each (but the two-axis
// sensor) behind a switch:
//   0 course and speed through the water from a given leeway ("CalcCourse"),
//   1 leeway, boat speed and course from the ground track ("CalcLeeway"),
//   2 leeway from heel and boat speed with a hull-shape factor ("HSFleeway"),
//   3 leeway and speeds from a two-axis speed-through-water sensor,
//   4 boat speed from the ground track ("CalcBoatspeed"),
//   5 the current as ground motion minus water motion ("CalcCurrent"): the
//     bearing it sets toward ("CURD") and its rate ("CURS"), the same sense
//     in which input 5 and "wind_ground" read a current.
// Inputs: 0 leeway, 1 heading and heel, 2 boat speed, 3 course and speed
// over ground (or velocity north and east), 4 the two-axis sensor, 5 a known
// current. Outputs 0, 2, 4 and 5 are computed on input 1, output 1 on
// input 3, output 3 on input 4. After every message the state names the
// missing inputs: ERROR for those a switched-on computation cannot do
// without, WARNING for the others. An input time-out forgets that input's
// values.

#include "nodes/UcDataValue.h"
#include "nodes/wind/WindStage.h"

#include <cmath>
#include <string>

class NodeLeeCurTools : public WindNode
{
public:
    explicit NodeLeeCurTools(const Json::Value& object);
    ~NodeLeeCurTools() override;

    bool connect() override;
    void onInput(const NodeData* msg, uint8_t input, uint8_t channel) override;
    void onTimeoutTriggerCb(bool input, uint16_t port) override;

private:
    bool readSettings(const Json::Value& object);
    void readGroundTrack(const NodeData* msg);
    float maxLeeway() const;
    bool currentCorrection() const;
    // The stored current when it is known, not zero and correction is on.
    bool correctsForCurrent() const;

    void computeCourse();
    void computeHullShapeLeeway();
    void computeGroundTrackLeeway();
    void computeTwoAxisLeeway();
    void computeBoatSpeed();
    void computeCurrent();
    void evaluateState(uint8_t input);

    bool m_configured = true;

    float m_Heel = NAN, m_Heading = NAN, m_BoatSpeed = NAN;
    float m_LongitudinalSpeed = NAN, m_TransverseSpeed = NAN;
    float m_COG = NAN, m_SOG = NAN, m_CURD = NAN, m_CURS = NAN;
    float m_Leeway = 0;
    // A NaN leeway came in and was replaced by 0: warned until a valid one comes.
    bool m_leewayMissing = false;

    std::string m_Heel_str, m_Heading_str, m_BoatSpeed_str, m_LongitudinalSpeed_str, m_TransverseSpeed_str;
    std::string m_COG_str, m_SOG_str, m_VelocityNorth_str, m_VelocityEast_str, m_CURD_str, m_CURS_str, m_Leeway_str;

    float m_HullShapeFactor_init = 0;
    float m_MaxLeeway_init = 30;
    float m_MinSOG = 0;
    bool m_bUseVelocityNorthEast = false;
    bool m_bCalcCourse = false;
    bool m_bCalcLeeway = false;
    bool m_bHSFleeway = false;
    bool m_bCalBoatSpeed = false;
    bool m_bCalcCurrent = false;

    ScalarUcDataValue* m_ucHullShapeFactor = nullptr;
    ScalarUcDataValue* m_ucMaxLeeway = nullptr;
    BooleanUcDataValue* m_ucCurrentCorrection = nullptr;

    float m_Course = NAN;
    float m_SpeedOverWater = NAN;
};
