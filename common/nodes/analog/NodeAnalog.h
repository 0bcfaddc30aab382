#pragma once
// "analogue": one channel of the board's analog-to-digital converter
// ("iio:device2"), sent in volts "filter" times a second by an "Analog-"
// thread (ThreadAnalog). Needs "revision" 30 to 39 and the real board of the
// flow's "model_version"; a "filter" of 0 or above 1000 samples a second, and
// a missing or non-numeric "Varray" (numeric text is read as the number), are
// refused. Those refusals are permanent ERRORs and leave no thread.

#include "nodes/ThreadedNode.h"
#include "nodes/analog/ThreadAnalog.h"

#include <json/value.h>
#include <memory>

class NodeAnalog : public ThreadedNode
{
public:
    static constexpr unsigned FILTER_MAX_HZ = 1000;

    explicit NodeAnalog(const Json::Value& object);
    ~NodeAnalog() override;

    void onStart() override;
    void onStop() override;

private:
    std::unique_ptr<ThreadAnalog> m_pThreadAnalog;
};
