// Text of the native sounding image: blending, sizes, discovery, fallback, clipping.
#include <doctest/doctest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "render/text.hpp"

using namespace wrf::render;

namespace {

const std::string FONTS = std::string(WRF_SHARED_DATA) + "/fonts/";

Raster raster(std::uint32_t w, std::uint32_t h, Color fill = rgba(10, 10, 22, 255)) {
    Raster r{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 4)};
    for (std::size_t i = 0; i < r.pixels.size(); i += 4)
        for (int c = 0; c < 4; ++c) r.pixels[i + std::size_t(c)] = std::uint8_t(fill >> (8 * c));
    return r;
}

const std::uint8_t* pixel(const Raster& r, std::uint32_t x, std::uint32_t y) { return &r.pixels[(std::size_t(y) * r.width + x) * 4]; }

// A small raster must equal the matching crop of a large one drawn with the same offset.
void check_clipped_like_crop(const std::function<void(Raster&, std::int32_t, std::int32_t)>& draw, std::int32_t x,
                             std::int32_t y) {
    constexpr std::int32_t pad = 200;
    Raster small = raster(60, 30), big = raster(60 + 2 * pad, 30 + 2 * pad);
    draw(small, x, y);
    draw(big, x + pad, y + pad);
    for (std::uint32_t yy = 0; yy < small.height; ++yy)
        for (std::uint32_t xx = 0; xx < small.width; ++xx)
            for (int c = 0; c < 4; ++c) REQUIRE(pixel(small, xx, yy)[c] == pixel(big, xx + pad, yy + pad)[c]);
}

int inked(const Raster& r, Color background = rgba(10, 10, 22, 255)) {
    int n = 0;
    for (std::size_t i = 0; i < r.pixels.size(); i += 4)
        for (int c = 0; c < 3; ++c)
            if (r.pixels[i + std::size_t(c)] != std::uint8_t(background >> (8 * c))) {
                ++n;
                break;
            }
    return n;
}

struct EnvGuard {
    std::vector<std::string> names;
    void set(const char* name, const std::string& value) {
        names.push_back(name);
        setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        for (const auto& n : names) unsetenv(n.c_str());
    }
};

}  // namespace

TEST_CASE("blend_pixel rounds half away in double precision and makes the pixel opaque") {
    struct Case {
        Color colour;
        std::uint8_t old, expected;
    };
    // alpha 128: 201·128/255 = 100.89 rounds to 101 (truncation would give 100)
    for (const Case c : {Case{rgba(201, 201, 201, 128), 0, 101}, Case{rgba(255, 255, 255, 255), 7, 255},
                         Case{rgba(0, 0, 0, 51), 200, 160}, Case{rgba(90, 90, 90, 0), 33, 33}}) {
        CAPTURE(c.colour);
        Raster r = raster(2, 1, rgba(c.old, c.old, c.old, 0));
        blend_pixel(r, 1, 0, c.colour);
        CHECK(pixel(r, 1, 0)[0] == c.expected);
        CHECK(pixel(r, 1, 0)[2] == c.expected);
        CHECK(pixel(r, 1, 0)[3] == ((c.colour >> 24) ? 255 : 0));
        CHECK(pixel(r, 0, 0)[0] == c.old);
    }
    Raster r = raster(2, 2);
    const auto before = r.pixels;
    for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {2, 0}, {0, 2}}) blend_pixel(r, x, y, rgba(255, 0, 0, 255));
    CHECK(r.pixels == before);
}

TEST_CASE("sizes: factor clamped, empty text, bold falls back to the regular face") {
    const FontSet& set = fonts();
    REQUIRE(set.regular);
    REQUIRE(set.bold);
    CHECK(measure_text("", 1, false, 1.0) == 0);
    CHECK(measure_text("Sounding", 1, false, 0.1) == measure_text("Sounding", 1, false, 0.65));
    CHECK(measure_text("Sounding", 1, false, 5.0) == measure_text("Sounding", 1, false, 2.0));
    CHECK(measure_text("Sounding", 1, false, 2.0) > measure_text("Sounding", 1, false, 1.0));
    // Scales 0 and 1 share the 12-pixel base; scale 3 is 12 + 8.
    CHECK(measure_text("Sounding", 0, false, 1.0) == measure_text("Sounding", 1, false, 1.0));
    CHECK(measure_text("Sounding", 3, false, 1.0) == set.regular->measure("Sounding", 20.0));
    // Bold is the Semibold face three pixels larger.
    CHECK(measure_text("Sounding", 2, true, 1.0) == set.bold->measure("Sounding", 19.0));

    const FontSet regular_only{set.regular, nullptr};
    CHECK(measure_text(regular_only, "Sounding", 2, true, 1.0) == set.regular->measure("Sounding", 19.0));
    Raster a = raster(120, 30), b = raster(120, 30);
    draw_text_inner(regular_only, a, "Sounding", 2, 2, rgba(255, 255, 255, 255), 2, true, 1.0);
    draw_text_inner(FontSet{set.regular, set.regular}, b, "Sounding", 2, 2, rgba(255, 255, 255, 255), 2, true, 1.0);
    CHECK(a.pixels == b.pixels);
    CHECK(inked(a) > 0);
}

TEST_CASE("the built-in faces lay out like the static Source Sans 3 files") {
    for (const bool bold : {false, true}) {
        const auto file = FONTS + (bold ? "SourceSans3-Semibold.ttf" : "SourceSans3-Regular.ttf");
        if (!std::filesystem::exists(file)) return;
        const auto builtin = parse_builtin_face(bold);
        const auto reference = Face::parse_file(file.c_str());
        REQUIRE(builtin);
        REQUIRE(reference);
        for (const double px : {7.8, 12.0, 15.0, 22.0, 42.0})
            for (char32_t c = 0x20; c < 0x7F; ++c) {
                CAPTURE(px);
                CAPTURE(std::uint32_t(c));
                // FreeType rounds an instance's advance to whole font units: the
                // Regular instance's A and J come out one unit (0.001 em) short.
                CHECK(std::abs(builtin->advance(c, px) - reference->advance(c, px)) <= px / 1000.0 * 1.01);
            }
        for (const char* text : {"Hodograph (kts)", "SB CAPE", "1000", "   ", "Temp Adv: WAA (WARM)", "J/KG"})
            for (const double px : {12.0, 22.0, 62.0}) {
                const auto ours = builtin->measure(text, px), theirs = reference->measure(text, px);
                CAPTURE(text);
                CHECK(std::abs(std::int64_t(ours) - std::int64_t(theirs)) <= 1);
            }
    }
}

TEST_CASE("face discovery: the first variable that is set decides, a bad file falls to the built-in face") {
    const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    if (!std::filesystem::exists(dejavu)) return;
    const auto builtin_width = parse_builtin_face(false)->measure("Hodograph", 22.0);
    const auto dejavu_width = Face::parse_file(dejavu.c_str())->measure("Hodograph", 22.0);
    REQUIRE(builtin_width != dejavu_width);
    {
        EnvGuard env;
        env.set("WRF_RENDER_FONT_REGULAR", dejavu);
        CHECK(load_font(false)->measure("Hodograph", 22.0) == dejavu_width);
        env.set("TORVEL_RENDER_FONT_REGULAR", "/nonexistent/font.ttf");
        CHECK(load_font(false)->measure("Hodograph", 22.0) == builtin_width);
        env.set("TORVEL_RENDER_FONT_REGULAR", FONTS + "LICENSE.md");  // readable, not a face
        CHECK(load_font(false)->measure("Hodograph", 22.0) == builtin_width);
        env.set("TORVEL_RENDER_FONT_REGULAR", dejavu);
        CHECK(load_font(false)->measure("Hodograph", 22.0) == dejavu_width);
        // The bold face reads its own variables only.
        CHECK(load_font(true)->measure("Hodograph", 22.0) == parse_builtin_face(true)->measure("Hodograph", 22.0));
    }
    CHECK(load_font(false)->measure("Hodograph", 22.0) == builtin_width);
}

TEST_CASE("bitmap fallback: cells of 8q, colour written as is, blank cells outside basic Latin") {
    const FontSet none;
    CHECK(measure_text(none, "AB", 1, false, 1.0) == 16);
    CHECK(measure_text(none, "AB", 2, false, 1.6) == 48);  // q = trunc(3.2) = 3
    CHECK(measure_text(none, "AB", 1, false, 0.1) == 16);  // q at least 1
    CHECK(measure_text(none, "\xC3\xA9", 1, false, 1.0) == 16);  // bytes, not characters

    Raster r = raster(64, 16);
    draw_text_inner(none, r, "\xC3\xA9|", 0, 0, rgba(200, 100, 50, 128), 2, false, 1.0);
    // é draws nothing; '|' lands in the second cell (x 16-31), its column 2 as a 2 x 2 block.
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 16; ++x) REQUIRE(pixel(r, x, y)[0] == 10);
    const auto glyph = basic_latin_glyph('|');
    REQUIRE(glyph[0] == (1u << 3));  // design column 2 is cell column 3
    for (auto [x, y] : {std::pair{22u, 0u}, {23u, 1u}}) {
        const auto* p = pixel(r, x, y);
        CHECK(p[0] == 200);
        CHECK(p[1] == 100);
        CHECK(p[2] == 50);
        CHECK(p[3] == 128);
    }
    CHECK(pixel(r, 21, 0)[0] == 10);
    CHECK(basic_latin_glyph(0x80) == std::array<std::uint8_t, 8>{});
}

TEST_CASE("text is clipped at every edge, never wrapped") {
    const FontSet& set = fonts();
    for (const FontSet* faces : {&set, static_cast<const FontSet*>(nullptr)}) {
        const FontSet none;
        const FontSet& use = faces ? *faces : none;
        for (auto [x, y] : {std::pair{-13, 5}, {40, 5}, {5, -9}, {5, 22}, {-30, -10}, {50, 25}})
            check_clipped_like_crop(
                [&](Raster& r, std::int32_t px, std::int32_t py) {
                    draw_text_inner(use, r, "Wg 1000", px, py, rgba(255, 210, 80, 200), 1, false, 1.3);
                },
                x, y);
    }
}

TEST_CASE("centred text wider than the raster starts left of it and is clipped on both sides") {
    const std::string text = "Sounding Analysis of a Very Long Title";
    Raster narrow = raster(60, 30);
    draw_centered_text_line_with_factor(narrow, text, 4, rgba(255, 255, 255, 255), 1, 1.0);
    const std::int64_t width = measure_text(text, 1, true, 1.0);
    REQUIRE(width > 60);
    Raster wide = raster(std::uint32_t(width) + 40, 30);
    draw_text_inner(wide, text, 20, 4, rgba(255, 255, 255, 255), 1, true, 1.0);
    const std::int64_t x = (60 - width) / 2;  // negative
    for (std::uint32_t y = 0; y < 30; ++y)
        for (std::uint32_t xx = 0; xx < 60; ++xx) REQUIRE(pixel(narrow, xx, y)[0] == pixel(wide, std::uint32_t(xx - x + 20), y)[0]);
    int left = 0, right = 0;
    for (std::uint32_t y = 0; y < 30; ++y) {
        left += pixel(narrow, 0, y)[0] != 10 || pixel(narrow, 1, y)[0] != 10 || pixel(narrow, 2, y)[0] != 10;
        right += pixel(narrow, 59, y)[0] != 10 || pixel(narrow, 58, y)[0] != 10 || pixel(narrow, 57, y)[0] != 10;
    }
    CHECK(left > 0);
    CHECK(right > 0);
}

TEST_CASE("right-aligned text ends at x_right; coverage scales the colour's alpha") {
    Raster r = raster(200, 30);
    draw_right_text_line_with_factor(r, "850", 150, 2, rgba(255, 255, 255, 255), 2, 1.0);
    std::uint32_t rightmost = 0;
    for (std::uint32_t y = 0; y < 30; ++y)
        for (std::uint32_t x = 0; x < 200; ++x)
            if (pixel(r, x, y)[0] != 10) rightmost = std::max(rightmost, x);
    CHECK(rightmost <= 149);
    CHECK(rightmost >= 147);

    Raster transparent = raster(200, 30);
    draw_text_line_with_factor(transparent, "850", 2, 2, rgba(255, 255, 255, 0), 2, 1.0);
    CHECK(inked(transparent) == 0);
    Raster half = raster(200, 30, rgba(0, 0, 0, 255));
    draw_text_line_with_factor(half, "H", 2, 2, rgba(255, 255, 255, 128), 5, 1.0);  // stems wider than a pixel
    int darkest_full = 0;
    for (std::size_t i = 0; i < half.pixels.size(); i += 4) darkest_full = std::max<int>(darkest_full, half.pixels[i]);
    CHECK(darkest_full == 128);  // full coverage at alpha 128 over black
}
