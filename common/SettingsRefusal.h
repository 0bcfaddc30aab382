#pragma once
// Why a value's display or alarm settings object (from a browser, or saved in
// corvane.conf) has a member of the wrong type, for the refusal or the
// configuration error that names it. The objects themselves are read by
// ValuePersistentInfo and AlarmInfo, which ignore such members.

#include <string>

namespace Json { class Value; }

namespace SettingsRefusal {

// The first member of display settings ("persistentInfo") of the wrong type,
// described as "\"alias\" is not a text"; empty when every member is taken.
// Null members (a cleared setting) are taken.
std::string displaySettings(const Json::Value& json);

// The same for alarm settings ("alarmSettings"), a severity outside 0..12
// included.
std::string alarmSettings(const Json::Value& json);

} // namespace SettingsRefusal
