#pragma once
// The mode of each T-foil from its foil-down sensor and two buttons, "down"
// and "up", on the node's step clock (seconds), and which foils are active:
// - both buttons: `on` or `off` by the sensor, no timer touched;
// - the down button with the foil up starts a lowering (as with one button);
// - the down button with the foil down starts a helping period: `helping`
//   until it is over, whatever the sensor reads, then `on` or `off`;
// - the up button starts a raising and leaves a helping period running, so
//   the foil shows `helping` again on the next steps until that is over.
// A press ends its step; with no timer running the mode follows the sensor.
// A foil is active when `on` or `helping`, inactive when `off`, `droping` or
// `rising`; an `undefined` foil is neither, and gives no active foil.

#include "nodes/cat_tfoil_mode/FoilTimers.h"
#include "utils/math/aUtilities.h"

#include <vector>

class CatTFoilMode2B
{
public:
    enum foilSide { PORT = 0, STBD = 1 };

    CatTFoilMode2B() = default;
    ~CatTFoilMode2B() = default;

    // Durations in seconds; both modes `undefined`, no timer running, no
    // active foil.
    bool Init(double foilDropingTimeOut, double foilRisingTimeOut, double foilDownDelay, double foilHelpingDuration);
    // One step at `timeSec`: the port foil, the starboard foil, then the
    // active foils.
    bool Process(int portFoilDown, int portFoilButtonDown, int portFoilButtonUp, int stbdFoilDown,
                 int stbdFoilButtonDown, int stbdFoilButtonUp, double timeSec);
    bool ProcessFoil(int foilSide);
    void UpdateActiveFoil();

    // Port mode, then starboard mode.
    std::vector<aUtilities::foilMode> GetFoilModes() const;
    aUtilities::activeFoil GetActiveFoil() const { return m_activeFoil; }

    // The active foils for two modes.
    static aUtilities::activeFoil activeFoils(aUtilities::foilMode port, aUtilities::foilMode stbd);

private:
    double m_timeSec = 0;
    int m_foilDown[2] = {0, 0};
    int m_foilButtonDown[2] = {0, 0};
    int m_foilButtonUp[2] = {0, 0};
    FoilTimers::Durations m_durations;
    FoilTimers::Foil m_foil[2];
    aUtilities::activeFoil m_activeFoil = aUtilities::activeFoil::none;
};
