#include "host/parameter_text.h"

#include <cctype>
#include <charconv>
#include <cmath>

namespace standin {
namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() > suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// precision < 0: the shortest text in that format that reads back as the same double.
std::string CharsText(double value, std::chars_format format, int precision) {
    char buffer[400];  // the longest fixed-notation double has 309 digits before the point
    const auto result =
        precision < 0 ? std::to_chars(buffer, buffer + sizeof buffer, value, format)
                      : std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool ParseStoredNumber(std::string_view text, const std::string& unit, double& stored) {
    double scale = 1.0;
    if (unit == "angle" && EndsWith(text, "deg")) {
        text.remove_suffix(3);
        scale = kRadiansPerDegree;
    } else if (unit == "length" && EndsWith(text, "cm")) {
        text.remove_suffix(2);
    } else if (unit == "length" && EndsWith(text, "m")) {
        text.remove_suffix(1);
        scale = kCentimetresPerMetre;
    }
    // from_chars takes no leading plus sign; a user may write one.
    if (text.size() > 1 && text[0] == '+' && text[1] != '-') text.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
        return false;
    }
    stored = value * scale;
    return std::isfinite(stored);
}

std::string ExactNumberText(double value) {
    // Plain digits where they stay short: 400000 rather than 4e+05.
    const double magnitude = std::fabs(value);
    const bool plain = value == 0.0 || (magnitude >= 1e-4 && magnitude < 1e15);
    return CharsText(value, plain ? std::chars_format::fixed : std::chars_format::general, -1);
}

std::string NumberText(double value) {
    // -0 reads as 0.
    return CharsText(value == 0.0 ? 0.0 : value, std::chars_format::general, 6);
}

std::string ShownValueText(double stored, const std::string& unit) {
    if (unit == "angle") {
        // An angle beyond some 1e306 radians has no degrees in a double: it is shown in
        // radians, the stored unit, as it was given.
        const double degrees = stored / kRadiansPerDegree;
        return std::isfinite(degrees) ? NumberText(degrees) + "deg" : NumberText(stored);
    }
    if (unit == "length") return NumberText(stored / kCentimetresPerMetre) + "m";
    return NumberText(stored);
}

}  // namespace standin
