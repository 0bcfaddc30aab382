/*
 * Checks that a low-battery status survives a later RUNNING, and that a status number with no name
 * of its own reads as "UNKNOWN".
 */
#include "Application.h"

#include <gtest/gtest.h>

TEST(ApplicationState, LowBattIsFinal)
{
    Application::create("corvane");
    Application::setStatus(Application::LOWBATT);
    Application::setStatus(Application::RUNNING);
    EXPECT_EQ(Application::getStatus(), Application::LOWBATT);
    Application::destroy();
}

TEST(ApplicationState, StatusNames)
{
    EXPECT_STREQ(Application::statusName(Application::REBOOTING), "Application::REBOOTING");
    EXPECT_STREQ(Application::statusName(7), "UNKNOWN");
}
