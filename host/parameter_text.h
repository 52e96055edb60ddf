// Parameter values as a user types and reads them: angles in radians or in degrees with the
// suffix "deg", lengths in centimetres (optionally "cm") or in metres with the suffix "m".
// Numbers are written and read in one notation, whatever the process's locale.
#pragma once

#include <string>
#include <string_view>

namespace standin {

inline constexpr double kRadiansPerDegree = 0.017453292519943295;
inline constexpr double kCentimetresPerMetre = 100.0;

// A setting's symbol in the plug-in's description: this prefix and its name in upper case.
inline constexpr const char* kSymbolPrefix = "HELIOSCAPE_";

// The text with its letters in lower (upper) case, byte by byte: names, symbols and suffixes.
std::string Lower(std::string s);
std::string Upper(std::string s);

// unit: "", "angle" or "length" (a description element's). The value in the stored unit
// (radians, centimetres); false for anything but one finite number with an allowed suffix.
bool ParseStoredNumber(std::string_view text, const std::string& unit, double& stored);

// The shortest text that reads back as the same double ("0.3", "1e+30").
std::string ExactNumberText(double value);
// At most six significant digits, for reading ("53.87", "1500").
std::string NumberText(double value);

// A stored value in the unit a user types, with its suffix: "30deg", "1500m", "0.3"; an angle
// too large for degrees in radians without a suffix ("-1e+308").
std::string ShownValueText(double stored, const std::string& unit);

}  // namespace standin
