/*
 * Keeps one set of timers and one mode for each T-foil and moves them on by one step per call.
 * `Process` stores the readings and the time in members, and the port and starboard handlers then
 * run the same rules on their own foil. A press is handled here, while a step without one goes to
 * `FoilTimers::settle`. `Init` must come first, as the durations are zero until then.
 */
#include "nodes/cat_tfoil_mode/CatTFoilMode.h"

using aUtilities::foilMode;
using FoilTimers::NOT_RUNNING;

bool CatTFoilMode::Init(double foilDropingTimeOut, double foilRisingTimeOut, double foilDownDelay)
{
    m_durations = FoilTimers::Durations();
    m_durations.droping = foilDropingTimeOut;
    m_durations.rising = foilRisingTimeOut;
    m_durations.downDelay = foilDownDelay;
    m_port = FoilTimers::Foil();
    m_stbd = FoilTimers::Foil();
    return true;
}

bool CatTFoilMode::Process(int portFoilDown, int portFoilButton, int stbdFoilDown, int stbdFoilButton, double timeSec)
{
    m_portFoilDown = portFoilDown;
    m_portFoilButton = portFoilButton;
    m_stbdFoilDown = stbdFoilDown;
    m_stbdFoilButton = stbdFoilButton;
    m_timeSec = timeSec;
    ProcessPortFoil();
    ProcessStbdFoil();
    return true;
}

std::vector<foilMode> CatTFoilMode::GetFoilModes() const
{
    return {m_port.mode, m_stbd.mode};
}

bool CatTFoilMode::ProcessPortFoil()
{
    return ProcessFoil(m_port, m_portFoilDown, m_portFoilButton);
}

bool CatTFoilMode::ProcessStbdFoil()
{
    return ProcessFoil(m_stbd, m_stbdFoilDown, m_stbdFoilButton);
}

bool CatTFoilMode::ProcessFoil(FoilTimers::Foil& f, int foilDown, int foilButton)
{
    if (foilButton != 1) {
        FoilTimers::settle(f, foilDown == 1, m_timeSec, m_durations);
        return true;
    }
    if (foilDown == 1) {
        // A raising; a down delay already running is left as it is.
        f.mode = foilMode::rising;
        // Starting the raising also ends a lowering, whose down delay could otherwise set `on`
        // while the foil goes up.
        f.risingStart = m_timeSec;
        f.dropingStart = NOT_RUNNING;
    } else {
        f.mode = foilMode::droping;
        f.dropingStart = m_timeSec;
        // An old down delay start would count as time already waited and could end the new
        // lowering at its first step with the sensor down.
        f.downDelayStart = NOT_RUNNING;
        f.risingStart = NOT_RUNNING;
    }
    return true;
}
