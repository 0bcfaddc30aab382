#pragma once
// Driving the engine cycle from a test: deployed graphs tick only when the
// test calls NodeBase::cycleTick, so cycle counts are exact.

#include "nodes/NodeBase.h"
#include "tests/common/support/TestSupport.h"

#include <functional>

namespace deploytest {

inline void ticks(int count)
{
    for (int i = 0; i < count; ++i)
        NodeBase::cycleTick();
}

// Ticks until `cond` holds (what the ticks send reaches its receivers on
// their own threads), at most `maxTicks` times.
inline bool tickUntil(const std::function<bool()>& cond, int maxTicks = 2000)
{
    for (int i = 0; i < maxTicks; ++i) {
        NodeBase::cycleTick();
        if (testsupport::waitFor(cond, 5))
            return true;
    }
    return testsupport::waitFor(cond, 5000);
}

} // namespace deploytest
