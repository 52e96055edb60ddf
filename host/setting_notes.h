// What the host program tells a user about the settings of a run before it renders: settings
// they gave that the sky then ignores because another setting is in force, and values outside
// the panel's range with the value the sky uses instead. The rules restate how the plug-in's
// settings reader and sky model treat the values; they change none of them.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/host_context.h"

namespace standin {

// A parameter as a user names it: the symbol without its prefix, in lower case (sun_mode).
std::string SettingName(const DescriptionElement& e);

// For a value outside the element's panel range, in the stored unit: the value the sky uses
// instead, or the value itself when the sky uses it as it is; nothing when the host does not
// know the parameter. A value inside the range is used as it is.
std::optional<double> ValueTheSkyUses(const DescriptionElement& e, double value);

// The notes for the values of a shader's container, of which the user gave the ids in given;
// one line each, without the program's prefix, in German or English.
std::vector<std::string> SettingNotes(const HostDescription& description,
                                      const HostContainer& values, const std::set<int32_t>& given,
                                      bool german);

// "city=1 (Lübeck, latitude 53.87deg, longitude 10.69deg)" and the like: a setting with its
// value in the unit a user types, a choice with its label, a preset with its place.
std::string AssignmentText(const DescriptionElement& e, const HostValue& value, bool german);

}  // namespace standin
