#include "Decimals.h"

Decimals* Decimals::m_pInstance = nullptr;
std::atomic<uint8_t> Decimals::m_display{1};

void Decimals::create()
{
    if (m_pInstance)
        return;
    m_pInstance = new Decimals;
}

void Decimals::destroy()
{
    delete m_pInstance;
    m_pInstance = nullptr;
}

bool Decimals::setDefaultDecDisplay(uint8_t display)
{
    if (m_display.exchange(display) == display)
        return false;
    flushConf();
    return true;
}

void Decimals::flushConf() {}
