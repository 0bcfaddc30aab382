#pragma once
// The mode of each T-foil of a foiling catamaran from its foil-down sensor
// and its one button, on the node's step clock (seconds):
// - a press with the foil down starts a raising: `rising` for the raising
//   time, then `on` or `off` by the sensor;
// - a press with the foil up starts a lowering: `droping` until the sensor
//   has read down for longer than the down delay (`on`), or until the
//   lowering time-out has passed with the sensor up (`off`);
// - with no timer running the mode follows the sensor.
// A press ends its step; a button held down restarts its timer at every
// step. Sensor and buttons read 1 when down or pressed.

#include "nodes/cat_tfoil_mode/FoilTimers.h"
#include "utils/math/aUtilities.h"

#include <vector>

class CatTFoilMode
{
public:
    CatTFoilMode() = default;
    ~CatTFoilMode() = default;

    // Durations in seconds; both modes `undefined`, no timer running.
    bool Init(double foilDropingTimeOut, double foilRisingTimeOut, double foilDownDelay);
    // One step at `timeSec`: the port foil, then the starboard foil.
    bool Process(int portFoilDown, int portFoilButton, int stbdFoilDown, int stbdFoilButton, double timeSec);
    // Port mode, then starboard mode.
    std::vector<aUtilities::foilMode> GetFoilModes() const;

private:
    bool ProcessPortFoil();
    bool ProcessStbdFoil();
    bool ProcessFoil(FoilTimers::Foil& foil, int foilDown, int foilButton);

    double m_timeSec = 0;
    int m_portFoilDown = 0, m_portFoilButton = 0;
    int m_stbdFoilDown = 0, m_stbdFoilButton = 0;
    FoilTimers::Durations m_durations;
    FoilTimers::Foil m_port, m_stbd;
};
