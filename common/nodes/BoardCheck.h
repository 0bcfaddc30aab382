#pragma once
// Node kinds that drive the board's own pins and converter run only on the
// real board, and only on the board revision their flow was drawn for.

#include "nodes/TopologyFile.h"
#include "utils/Utils.h"

#include <cstdlib>
#include <json/value.h>
#include <string>

namespace BoardCheck {

constexpr const char* NOT_REAL = "Can only run on real hardware";
constexpr const char* MISMATCH = "Hardware revision mismatch, please replace this box";

// Why the node with these settings cannot run here; empty when it can. An
// optional "model_version" names the revision the flow was made for: any
// version-1 revision matches a version-1 board, others must equal the
// board's revision.
inline std::string refusal(const Json::Value& object)
{
    if (!Utils::isRealHardware())
        return NOT_REAL;
    if (TopologyFile::at(object, "model_version").isNull())
        return "";
    const int model = int(strtol(TopologyFile::member(object, "model_version").c_str(), nullptr, 10));
    const bool mismatch =
        Utils::isHardwareV1(model) ? !Utils::isHardwareV1() : model != Utils::getHardwareRevision();
    return mismatch ? MISMATCH : "";
}

} // namespace BoardCheck
