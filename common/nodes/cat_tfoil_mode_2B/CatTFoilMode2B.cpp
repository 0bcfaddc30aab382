/*
 * Runs the two-button mode rules for both T-foils and derives from the two modes which foils are
 * active. `Process` stores the readings by side, steps port and starboard separately, then
 * combines their modes. Presses set modes and start times here; steps without a press are left to
 * `FoilTimers::settle`, which uses the same timers and durations.
 */
#include "nodes/cat_tfoil_mode_2B/CatTFoilMode2B.h"

using aUtilities::activeFoil;
using aUtilities::foilMode;
using FoilTimers::NOT_RUNNING;

bool CatTFoilMode2B::Init(double foilDropingTimeOut, double foilRisingTimeOut, double foilDownDelay,
                          double foilHelpingDuration)
{
    m_durations.droping = foilDropingTimeOut;
    m_durations.rising = foilRisingTimeOut;
    m_durations.downDelay = foilDownDelay;
    m_durations.helping = foilHelpingDuration;
    m_foil[PORT] = FoilTimers::Foil();
    m_foil[STBD] = FoilTimers::Foil();
    m_activeFoil = activeFoil::none;
    return true;
}

bool CatTFoilMode2B::Process(int portFoilDown, int portFoilButtonDown, int portFoilButtonUp, int stbdFoilDown,
                             int stbdFoilButtonDown, int stbdFoilButtonUp, double timeSec)
{
    m_foilDown[PORT] = portFoilDown;
    m_foilButtonDown[PORT] = portFoilButtonDown;
    m_foilButtonUp[PORT] = portFoilButtonUp;
    m_foilDown[STBD] = stbdFoilDown;
    m_foilButtonDown[STBD] = stbdFoilButtonDown;
    m_foilButtonUp[STBD] = stbdFoilButtonUp;
    m_timeSec = timeSec;
    ProcessFoil(PORT);
    ProcessFoil(STBD);
    // This must follow both foils, or the active foils would lag one step behind the modes.
    UpdateActiveFoil();
    return true;
}

bool CatTFoilMode2B::ProcessFoil(int side)
{
    // `side` indexes the two-element arrays below, and this method is public, so other values are
    // turned away first.
    if (side != PORT && side != STBD)
        return false;
    FoilTimers::Foil& f = m_foil[side];
    const bool down = m_foilDown[side] == 1;
    const bool buttonDown = m_foilButtonDown[side] == 1;
    const bool buttonUp = m_foilButtonUp[side] == 1;
    // Both buttons must be tested before either one alone. As the timers stay as they are, a
    // helping period that is still running shows again on the next step without a press.
    if (buttonDown && buttonUp) {
        f.mode = down ? foilMode::on : foilMode::off;
    } else if (buttonDown && !down) {
        f.mode = foilMode::droping;
        f.dropingStart = m_timeSec;
        f.downDelayStart = NOT_RUNNING;
        f.risingStart = NOT_RUNNING;
        f.helpingStart = NOT_RUNNING;
    } else if (buttonDown) {
        f.mode = foilMode::helping;
        // A held button moves this start at every step: held from 10 to 12 with a duration of 5,
        // the period ends at the first step after 17.
        f.helpingStart = m_timeSec;
        f.downDelayStart = NOT_RUNNING;
        f.risingStart = NOT_RUNNING;
        f.dropingStart = NOT_RUNNING;
    } else if (buttonUp) {
        // A helping period already running goes on.
        f.mode = foilMode::rising;
        // With helping started at 10 for 30 seconds and a raising of 5 pressed at 20, this step
        // shows `rising`, the next ones `helping`, and the sensor decides after 40. The raising
        // timer runs out unseen in between.
        f.risingStart = m_timeSec;
        f.downDelayStart = NOT_RUNNING;
        f.dropingStart = NOT_RUNNING;
    } else {
        FoilTimers::settle(f, down, m_timeSec, m_durations);
    }
    return true;
}

activeFoil CatTFoilMode2B::activeFoils(foilMode port, foilMode stbd)
{
    // Undefined, or any value outside the modes, is neither active nor inactive.
    auto active = [](foilMode m) { return m == foilMode::on || m == foilMode::helping; };
    // The inactive modes are listed, not taken as "not active", so that `on` beside `undefined`
    // gives `none` instead of a single active foil.
    auto inactive = [](foilMode m) { return m == foilMode::off || m == foilMode::droping || m == foilMode::rising; };
    if (active(port) && active(stbd))
        return activeFoil::both;
    if (active(port) && inactive(stbd))
        return activeFoil::port;
    if (inactive(port) && active(stbd))
        return activeFoil::stbd;
    return activeFoil::none;
}

void CatTFoilMode2B::UpdateActiveFoil()
{
    m_activeFoil = activeFoils(m_foil[PORT].mode, m_foil[STBD].mode);
}

std::vector<foilMode> CatTFoilMode2B::GetFoilModes() const
{
    return {m_foil[PORT].mode, m_foil[STBD].mode};
}
