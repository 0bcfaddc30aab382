/*
 * Keeps one byte in a static atomic: create() loads it from the configuration, and
 * setDefaultDecDisplay() replaces it and, on a change, has flushConf() write it back. Since the
 * value is static, it can be read without an instance and is 1 until something is stored.
 */
#include "Decimals.h"

#include "Configuration.h"
#include "application_logger/ApplicationLogger.h"

#include <json/json.h>

Decimals* Decimals::m_pInstance = nullptr;
std::atomic<uint8_t> Decimals::m_display{1};

void Decimals::create()
{
    if (m_pInstance)
        return;
    m_pInstance = new Decimals;
    Json::Value section = Configuration::getConfOf(SECTION);
    // Anything but a "display" from 0 to 255 leaves the default (258 is not 2).
    if (section.isObject() && section.isMember(DISPLAY_FILED) && section[DISPLAY_FILED].isUInt() &&
        section[DISPLAY_FILED].asUInt() <= 0xFF)
        m_display = uint8_t(section[DISPLAY_FILED].asUInt());
    else if (section.isObject() && section.isMember(DISPLAY_FILED))
        Log << "Configuration error: " << SECTION << " \"" << DISPLAY_FILED
            << "\" is not a whole number of decimals from 0 to 255, the default is kept" << std::endl;
}

void Decimals::destroy()
{
    delete m_pInstance;
    m_pInstance = nullptr;
}

bool Decimals::setDefaultDecDisplay(uint8_t display)
{
    // exchange() swaps and compares in one step: of two threads setting the same new value, one
    // sees the change and saves.
    if (m_display.exchange(display) == display)
        return false;
    flushConf();
    return true;
}

void Decimals::flushConf()
{
    Json::Value section = Configuration::getConfOf(SECTION);
    // An unusable section becomes an empty object; a good one keeps its other members.
    if (!section.isObject())
        section = Json::Value(Json::objectValue);
    section[DISPLAY_FILED] = Json::UInt(m_display.load());
    Configuration::updateFeatureConfOf(SECTION, section);
    Configuration::save();
}
