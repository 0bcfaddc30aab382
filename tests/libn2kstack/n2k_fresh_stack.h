// Every test of a program that includes this header starts from the library
// state of a fresh process, as when ctest runs one test per process: after each
// test the instances it opened are stopped and freed, the drivers chosen from
// the environment are forgotten, the tables it made are freed and the
// environment variables the tests set are put back.
// Only for programs whose tests poll the stack themselves: a reset under a
// thread that still polls an instance would pull the instance from under it.
#ifndef N2K_FRESH_STACK_H
#define N2K_FRESH_STACK_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "libn2kstack/klvN2kStack.h"
#include "n2k_test_bus.h"

namespace n2ktest {

class FreshStackListener : public testing::EmptyTestEventListener
{
public:
    void OnTestStart(const testing::TestInfo&) override
    {
        m_saved.clear();
        for (const char* name : kVariables) {
            const char* v = getenv(name);
            m_saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
    }
    void OnTestEnd(const testing::TestInfo&) override
    {
        n2kResetStack();
        freeKeptTables();
        for (const auto& [name, value] : m_saved) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }

private:
    static constexpr const char* kVariables[] = {"CORVANE_ROOT",    "CORVANE_N2K_TIMER",       "CORVANE_N2K_CLOCK",
                                                 "CORVANE_N2K_CAN", "CORVANE_N2K_TESTBUS_DIR", "N2K_TEST_ROOT"};
    std::vector<std::pair<const char*, std::optional<std::string>>> m_saved;
};

inline const bool g_freshStackInstalled = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new FreshStackListener);
    return true;
}();

} // namespace n2ktest

#endif
