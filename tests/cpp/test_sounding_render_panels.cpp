// Hodograph and storm-slinky panels: whole panels against baselines, and the
// label and marker rules that a baseline would only show as a changed image.
#include <doctest/doctest.h>

#include <cmath>
#include <vector>

#include "image_baseline.hpp"
#include "render/format.hpp"
#include "render/hodograph.hpp"
#include "render/panels.hpp"

using namespace sounding::render;

namespace {

constexpr Color BG = rgba(10, 10, 22, 255);

// A veering profile: 10 kt from the south-east at the ground to 60 kt from the west at 12 km.
HodographData veering(double top = 12000) {
    HodographData d;
    for (double z = 0; z <= top; z += 100) {
        const double dir = (135 + 135 * std::min(z / 6000, 1.0)) / DEG_PER_RAD;
        const double speed = 10 + 50 * z / 12000;
        d.levels.push_back({z, -speed * std::sin(dir), -speed * std::cos(dir)});
    }
    d.right_u = 18, d.right_v = -2, d.right_label = direction_label(18, -2) + " RM";
    d.left_u = 5, d.left_v = 20, d.left_label = direction_label(5, 20) + " LM";
    d.mean_u = 14, d.mean_v = 9, d.mean_label = "MW=" + direction_label(14, 9);
    d.upshear_u = -6, d.upshear_v = 4, d.upshear_label = "UP=" + direction_label(-6, 4);
    d.downshear_u = 32, d.downshear_v = 12, d.downshear_label = "DN=" + direction_label(32, 12);
    d.sr_layers = {{"0-2 KM SR", -8, 14}, {"4-6 KM SR", 10, 6}, {"8-10 KM SR", 28, 2}};
    d.critical_angle = 95;
    d.low_level_turning = 40;
    return d;
}

// Winds far beyond the 80-kt ring and storm motions at the panel's edge.
HodographData extreme() {
    HodographData d;
    for (double z = 0; z <= 14000; z += 100) d.levels.push_back({z, 5 + 0.012 * z, -3 + 0.004 * z});
    d.right_u = 95, d.right_v = 10, d.right_label = direction_label(95, 10) + " RM";
    d.left_u = 70, d.left_v = 60, d.left_label = direction_label(70, 60) + " LM";
    d.mean_u = 80, d.mean_v = 30, d.mean_label = "MW=" + direction_label(80, 30);
    d.upshear_u = -90, d.upshear_v = -85, d.upshear_label = "UP=" + direction_label(-90, -85);
    d.downshear_u = 160, d.downshear_v = 70, d.downshear_label = "DN=" + direction_label(160, 70);
    d.sr_layers = {{"0-2 KM SR", -80, -10}};
    d.critical_angle = 20;
    d.low_level_turning = -30;
    return d;
}

std::vector<SlinkyPoint> slinky() {
    std::vector<SlinkyPoint> points;
    for (double z = 0; z <= 11000; z += 700) points.push_back({z, -15 + 0.003 * z, 10 - 0.0025 * z});
    return points;
}

}  // namespace

TEST_CASE("hodograph panels match their baselines") {
    const std::vector<std::pair<const char*, HodographData>> cases = {
        {"hodograph_veering", veering()}, {"hodograph_extreme", extreme()}, {"hodograph_low_top", veering(5500)}};
    for (const auto& [name, data] : cases) {
        Canvas canvas = Canvas::create(720, 600, BG);
        draw_hodograph(canvas, data, 0, 0, 720, 600);
        check_against_baseline(name, canvas.width, canvas.height, canvas.pixels);
    }
}

TEST_CASE("storm-slinky panels match their baselines") {
    const std::vector<std::tuple<const char*, std::vector<SlinkyPoint>, std::optional<double>>> cases = {
        {"slinky_points", slinky(), 42.0}, {"slinky_single", {{500, 2, 1}}, std::nullopt}, {"slinky_empty", {}, std::nullopt}};
    for (const auto& [name, points, angle] : cases) {
        Canvas canvas = Canvas::create(720, 520, BG);
        draw_storm_slinky(canvas, points, angle, 0, 0, 720, 520);
        check_against_baseline(name, canvas.width, canvas.height, canvas.pixels);
    }
}

TEST_CASE("direction labels give where the wind comes from") {
    struct Case {
        double u, v;
        const char* text;
    };
    for (const Case c : {Case{0, -20, "000/20"}, Case{-10, 0, "090/10"}, Case{0, 15, "180/15"}, Case{20, 0, "270/20"},
                         Case{20, 10, "243/22"}, Case{0.004, 0.005, "000/0"}}) {
        CAPTURE(c.text);
        CHECK(direction_label(c.u, c.v) == c.text);
    }
}
