#pragma once
// Node kinds that drive the board's own pins and converter run only on the
// real board, and only on the board revision their flow was drawn for.

#include "nodes/NodeSettings.h"
#include "nodes/TopologyFile.h"
#include "utils/Utils.h"

#include <cstdint>
#include <json/value.h>
#include <string>

namespace BoardCheck {

constexpr const char* NOT_REAL = "Can only run on real hardware";
constexpr const char* MISMATCH = "Hardware revision mismatch, please replace this box";

// Why the node with these settings cannot run here; empty when it can. An
// optional "model_version" names the revision the flow was made for: any
// version-1 revision matches a version-1 board, others must equal the
// board's revision. One that is not a whole number from 0 to 2147483647 is
// a configuration error naming it.
inline std::string refusal(const Json::Value& object)
{
    if (!Utils::isRealHardware())
        return NOT_REAL;
    if (TopologyFile::at(object, "model_version").isNull())
        return "";
    // A revision that wrapped into an int ("4294967304" as 8) would match a
    // board it was not made for.
    long long model = 0;
    std::string error;
    if (!NodeSettings::integer(object, "model_version", 0, INT32_MAX, 0, model, error))
        return error;
    const bool mismatch =
        Utils::isHardwareV1(int(model)) ? !Utils::isHardwareV1() : model != Utils::getHardwareRevision();
    return mismatch ? MISMATCH : "";
}

} // namespace BoardCheck
