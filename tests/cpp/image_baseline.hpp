#pragma once
// Image tests against committed baseline PNGs (tests/cpp/baselines), compared
// by the root-mean-square difference of the R, G, B channels so that a small
// change in anti-aliasing passes and a moved element does not, and by the
// number of pixels that changed outright, which a small missing element (one
// wind barb in a full image) raises while leaving the mean nearly unchanged.
// WRF_UPDATE_BASELINES=1 rewrites the baselines (tools/update_render_baselines.sh);
// WRF_RENDER_OUT=dir also writes every rendered image there for viewing.
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "render/png.hpp"

inline constexpr double BASELINE_RMS_TOLERANCE = 2.0;
inline constexpr int BASELINE_CHANGED_BY = 96;       // a channel difference that is no anti-aliasing shade
inline constexpr std::size_t BASELINE_CHANGED_PIXELS = 25;

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void check_against_baseline(const std::string& name, std::uint32_t width, std::uint32_t height,
                                   const std::vector<std::uint8_t>& pixels) {
    const auto png = wrf::render::encode_png(width, height, pixels);
    REQUIRE(png);
    if (const char* out = std::getenv("WRF_RENDER_OUT")) write_file(std::filesystem::path(out) / (name + ".png"), *png);
    const auto path = std::filesystem::path(WRF_TEST_DIR) / "baselines" / (name + ".png");
    if (const char* update = std::getenv("WRF_UPDATE_BASELINES"); update && std::string(update) == "1") {
        std::filesystem::create_directories(path.parent_path());
        write_file(path, *png);
        MESSAGE("baseline written: " << path.string());
        return;
    }
    std::ifstream in(path, std::ios::binary);
    REQUIRE_MESSAGE(in, "no baseline " << path.string() << " (tools/update_render_baselines.sh writes it)");
    const std::vector<std::uint8_t> stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto baseline = wrf::render::decode_png(stored);
    REQUIRE(baseline);
    REQUIRE(baseline->width == width);
    REQUIRE(baseline->height == height);
    double sum = 0;
    std::size_t changed = 0;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        int largest = 0;
        for (std::size_t c = 0; c < 3; ++c) {
            const int d = int(pixels[i + c]) - int(baseline->pixels[i + c]);
            sum += double(d) * d;
            largest = std::max(largest, std::abs(d));
        }
        changed += largest > BASELINE_CHANGED_BY;
    }
    const double rms = std::sqrt(sum / (double(width) * height * 3));
    CAPTURE(name);
    CHECK(rms <= BASELINE_RMS_TOLERANCE);
    CHECK(changed <= BASELINE_CHANGED_PIXELS);
}
