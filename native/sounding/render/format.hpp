#pragma once
// Number and wind texts shared by the panels, the skew-T and the table.
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

namespace sounding::render {

inline constexpr double DEG_PER_RAD = 57.29577951308232;

// {:.N}: a double rounded to N decimals.
inline std::string fixed(double value, int decimals) {
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
    return std::string(buffer, result.ptr);
}

// {:03.0}: no decimals, zero-padded to width 3.
inline std::string padded3(double value) {
    std::string text = fixed(value, 0);
    if (text.size() < 3 && text[0] != '-') text.insert(0, 3 - text.size(), '0');
    return text;
}

// The direction a wind (u, v) blows from, in [0, 360), and its speed; both 0
// when the speed is below calm.
inline std::pair<double, double> direction_from(double u, double v, double calm) {
    const double speed = std::sqrt(u * u + v * v);
    if (speed < calm) return {0.0, 0.0};
    double dir = std::atan2(u, v) * DEG_PER_RAD + 180.0;
    if (dir >= 360.0) dir -= 360.0;
    if (dir < 0.0) dir += 360.0;
    return {dir, speed};
}

// "{:03.0}/{:.0}": direction from, zero-padded to three digits, then speed.
inline std::string direction_label(double u, double v) {
    const auto [dir, speed] = direction_from(u, v, 0.01);
    return padded3(dir) + "/" + fixed(speed, 0);
}

}  // namespace sounding::render
