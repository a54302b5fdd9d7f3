// Canvas primitives: blending arithmetic, line and barb geometry, clipping at every edge.
#include <doctest/doctest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "render/canvas.hpp"

using namespace sounding::render;

namespace {

constexpr Color BG = rgba(10, 10, 22, 255);

int inked(const Canvas& c, std::int64_t x0 = 0, std::int64_t y0 = 0, std::int64_t x1 = -1, std::int64_t y1 = -1) {
    if (x1 < 0) x1 = c.width - 1;
    if (y1 < 0) y1 = c.height - 1;
    int n = 0;
    for (std::int64_t y = std::max<std::int64_t>(y0, 0); y <= std::min<std::int64_t>(y1, c.height - 1); ++y)
        for (std::int64_t x = std::max<std::int64_t>(x0, 0); x <= std::min<std::int64_t>(x1, c.width - 1); ++x) {
            const auto* p = c.at(x, y);
            n += p[0] != 10 || p[1] != 10 || p[2] != 22;
        }
    return n;
}

using Draw = std::function<void(Canvas&, double, double)>;

// Drawn near or across an edge of a small canvas, a primitive must give the
// matching crop of the same drawing on a canvas large enough to hold it (the
// shifted coordinates may move an anti-aliased alpha by one step).
void check_clipped_like_crop(const Draw& draw, double x, double y) {
    constexpr int pad = 300;
    Canvas small = Canvas::create(50, 40, BG), big = Canvas::create(50 + 2 * pad, 40 + 2 * pad, BG);
    draw(small, x, y);
    draw(big, x + pad, y + pad);
    for (std::int64_t yy = 0; yy < small.height; ++yy)
        for (std::int64_t xx = 0; xx < small.width; ++xx)
            for (int c = 0; c < 4; ++c) REQUIRE(std::abs(small.at(xx, yy)[c] - big.at(xx + pad, yy + pad)[c]) <= 1);
}

}  // namespace

TEST_CASE("put_pixel_blend truncates in single precision; alpha 255 writes, alpha 0 and outside do nothing") {
    struct Case {
        Color colour;
        std::uint8_t old, expected;
    };
    // 201·128/255 = 100.89: truncated to 100 (rounding would give 101)
    for (const Case c : {Case{rgba(201, 201, 201, 128), 0, 100}, Case{rgba(7, 7, 7, 255), 200, 7},
                         Case{rgba(0, 0, 0, 51), 200, 160}, Case{rgba(255, 255, 255, 0), 33, 33}}) {
        CAPTURE(c.colour);
        Canvas canvas = Canvas::create(1, 1, rgba(c.old, c.old, c.old, 0));
        canvas.put_pixel_blend(0, 0, c.colour);
        CHECK(canvas.at(0, 0)[0] == c.expected);
        CHECK(canvas.at(0, 0)[3] == ((c.colour >> 24) ? 255 : 0));
    }
    Canvas canvas = Canvas::create(3, 3, BG);
    for (auto [x, y] : {std::pair{-1, 1}, {1, -1}, {3, 1}, {1, 3}}) canvas.put_pixel_blend(x, y, rgba(255, 0, 0, 255));
    CHECK(inked(canvas) == 0);

    Canvas target = Canvas::create(4, 1, rgba(0, 0, 0, 255));
    Canvas source = Canvas::create(2, 1, rgba(201, 0, 255, 128));
    target.composite(source, 3, 0);  // one column inside, one outside
    CHECK(target.at(3, 0)[0] == 100);
    CHECK(target.at(3, 0)[2] == 128);
    CHECK(target.at(2, 0)[0] == 0);
}

TEST_CASE("anti-aliased lines: the minor coordinate runs one step ahead, wild input draws nothing") {
    Canvas canvas = Canvas::create(20, 20, BG);
    canvas.draw_line_aa(rgba(255, 255, 255, 255), 2.0, 5.0, 8.0, 5.0);
    CHECK(inked(canvas) == 7);               // major positions 2..8, full alpha on row 5
    CHECK(inked(canvas, 0, 5, 19, 5) == 7);

    Canvas diagonal = Canvas::create(20, 20, BG);
    diagonal.draw_line_aa(rgba(255, 255, 255, 255), 2.0, 2.0, 6.0, 6.0);
    for (int i = 2; i <= 6; ++i) CHECK(diagonal.at(i, i + 1)[0] == 255);  // m = b0 + (i − a0 + 1)·g

    Canvas steep = Canvas::create(20, 20, BG);
    steep.draw_line_aa(rgba(255, 255, 255, 255), 4.5, 15.0, 4.5, 3.0);  // ordered by y, half coverage each side
    CHECK(inked(steep, 4, 3, 5, 15) == 26);
    CHECK(steep.at(4, 10)[0] == steep.at(5, 10)[0]);

    Canvas none = Canvas::create(20, 20, BG);
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    none.draw_line_aa(rgba(255, 255, 255, 255), nan, 1, 5, 5);
    none.draw_line_aa(rgba(255, 255, 255, 255), 1, 1, inf, 5);
    none.draw_line_aa(rgba(255, 255, 255, 255), -20000, 3, 5, 3);  // longer than 10 000 pixels
    none.draw_thick_dashed_line(rgba(255, 255, 255, 255), 3, 0, 3, 1e7, 3, 4, 4);
    none.draw_rect(2, 2, 20000, 5, rgba(255, 255, 255, 255));  // top and bottom skipped, sides drawn
    CHECK(inked(none) == 5);  // the left side, rows 2..6; the right side lies outside
}

TEST_CASE("dashed lines alternate dash and gap from the first end") {
    Canvas canvas = Canvas::create(60, 10, BG);
    canvas.draw_thick_dashed_line(rgba(255, 255, 255, 255), 1, 0.0, 4.0, 40.0, 4.0, 8.0, 5.0);
    // Pieces 0-8, 13-21, 26-34, 39-40.
    for (int x : {0, 8, 13, 21, 26, 34, 39, 40}) CHECK(canvas.at(x, 4)[0] == 255);
    for (int x : {10, 11, 23, 24, 36, 37, 42}) CHECK(canvas.at(x, 4)[0] == 10);
    Canvas thick = Canvas::create(60, 12, BG);
    thick.draw_thick_dashed_line(rgba(255, 255, 255, 255), 2, 0.0, 5.0, 40.0, 5.0, 8.0, 5.0);
    CHECK(inked(thick, 3, 0, 3, 11) == 3);  // offsets −1, 0, 1
}

TEST_CASE("triangles, circles and rectangles") {
    Canvas canvas = Canvas::create(30, 30, BG);
    canvas.fill_triangle(rgba(255, 255, 255, 255), 0, 0, 10, 0, 0, 10);
    CHECK(inked(canvas) == 55);  // pixel centres with x + y <= 9
    canvas.fill_triangle(rgba(255, 0, 0, 255), 20, 20, 25, 25, 30, 30);  // degenerate
    CHECK(inked(canvas) == 55);

    Canvas circle = Canvas::create(30, 30, BG);
    circle.draw_circle(15, 15, 5, rgba(255, 255, 255, 255));
    for (auto [x, y] : {std::pair{20, 15}, {10, 15}, {15, 20}, {15, 10}}) CHECK(circle.at(x, y)[0] == 255);
    CHECK(circle.at(15, 15)[0] == 10);
    Canvas filled = Canvas::create(30, 30, BG);
    filled.fill_circle(15, 15, 5, rgba(255, 255, 255, 255));
    filled.fill_circle(15, 15, -1, rgba(255, 0, 0, 255));
    CHECK(inked(filled, 15, 0, 15, 29) == 11);
    CHECK(filled.at(15, 15)[1] == 255);

    Canvas rect = Canvas::create(30, 30, BG);
    rect.draw_rect(2, 3, 10, 5, rgba(255, 255, 255, 255));
    CHECK(inked(rect) == 2 * 10 + 2 * 3);
    CHECK(rect.at(11, 7)[0] == 255);
    CHECK(rect.at(12, 7)[0] == 10);
}

TEST_CASE("wind barbs point where the wind comes from and carry the rounded speed") {
    const Color white = rgba(255, 255, 255, 255);
    // Wind from the north (v < 0): the staff runs up from the station; from the west: to the left.
    Canvas north = Canvas::create(60, 60, BG);
    north.draw_wind_barb(white, 1, 30, 40, 0, -20, 23);
    CHECK(inked(north, 28, 18, 32, 39) > 20);
    CHECK(inked(north, 0, 42, 59, 59) == 0);
    Canvas west = Canvas::create(60, 60, BG);
    west.draw_wind_barb(white, 1, 40, 30, 20, 0, 23);
    CHECK(inked(west, 17, 28, 39, 32) > 20);
    CHECK(inked(west, 42, 0, 59, 59) == 0);

    // Beside the tip of a north wind's staff (x + 2 … x + 12, rows near the tip):
    // a half feather alone is set in, a full feather or a flag reaches it.
    struct Case {
        double speed;
        bool at_tip;
        int min_ink;
    };
    int previous = 0;
    for (const Case c : {Case{5, false, 1}, Case{10, true, 1}, Case{65, true, 40}}) {
        CAPTURE(c.speed);
        Canvas canvas = Canvas::create(60, 60, BG);
        canvas.draw_wind_barb(white, 1, 30, 40, 0, -c.speed, 23);
        CHECK((inked(canvas, 32, 12, 42, 18) > 0) == c.at_tip);
        const int side = inked(canvas, 32, 0, 59, 59);
        CHECK(side >= c.min_ink);
        CHECK(side > previous);
        previous = side;
    }
    // Calm: a dot of radius 2 at the rounded station point.
    Canvas calm = Canvas::create(20, 20, BG);
    calm.draw_wind_barb(white, 1, 9.5, 9.4, 1.0, 1.0, 23);
    CHECK(inked(calm) == 21);  // spans of 5, 5, 5, 3, 3 pixels
    CHECK(calm.at(10, 9)[0] == 255);
    Canvas nan = Canvas::create(20, 20, BG);
    nan.draw_wind_barb(white, 1, 9, 9, std::nan(""), 1.0, 23);
    CHECK(inked(nan) == 0);
}

TEST_CASE("every primitive clips at every edge") {
    const Color c = rgba(255, 200, 60, 180);
    const std::vector<std::pair<const char*, Draw>> primitives = {
        {"line", [&](Canvas& k, double x, double y) { k.draw_line_aa(c, x - 30, y - 7, x + 30, y + 9); }},
        {"dashed", [&](Canvas& k, double x, double y) { k.draw_thick_dashed_line(c, 3, x - 5, y - 40, x + 7, y + 40, 6, 4); }},
        {"triangle", [&](Canvas& k, double x, double y) { k.fill_triangle(c, x - 20, y - 15, x + 25, y, x - 5, y + 20); }},
        {"circle", [&](Canvas& k, double x, double y) { k.draw_circle(int(x), int(y), 18, c); }},
        {"disc", [&](Canvas& k, double x, double y) { k.fill_circle(int(x), int(y), 18, c); }},
        {"rect", [&](Canvas& k, double x, double y) { k.draw_rect(int(x) - 20, int(y) - 10, 40, 20, c); }},
        {"pixel line", [&](Canvas& k, double x, double y) { k.draw_line_px(int(x) - 30, int(y) + 4, int(x) + 30, int(y) - 4, c); }},
        {"barb", [&](Canvas& k, double x, double y) { k.draw_wind_barb(c, 2, x, y, -40, 55, 23); }},
        {"text", [&](Canvas& k, double x, double y) { k.draw_text_scaled("Wg 850", int(x) - 20, int(y) - 10, c, 1); }},
        {"fallback text", [&](Canvas& k, double x, double y) { k.draw_text_scaled(nullptr, "Wg 850", int(x) - 20, int(y) - 5, c, 2); }},
    };
    for (const auto& [name, draw] : primitives)
        for (auto [x, y] : {std::pair{0.0, 20.0}, {50.0, 20.0}, {25.0, 0.0}, {25.0, 40.0}, {-3.0, -2.0}, {52.0, 43.0}}) {
            const std::string label = name;
            CAPTURE(label);
            CAPTURE(x);
            CAPTURE(y);
            check_clipped_like_crop(draw, x, y);
        }
}

TEST_CASE("canvas text: level sizes, the 7 x 10 fallback with upper-case glyphs for lower case") {
    CHECK(text_width_scaled("", 1) == 0);
    CHECK(text_width_scaled("850", 0) == text_width_scaled("850", 1));
    CHECK(text_width_scaled("850", 2) == text_font()->measure("850", 42.0));
    CHECK(text_width_scaled("850", 4) == text_font()->measure("850", 82.0));
    CHECK(text_width_scaled(nullptr, "850", 2) == (3 * 8 - 1) * 2);
    CHECK(text_width_scaled(nullptr, "", 2) == 0);
    CHECK(char_bitmap('k') == char_bitmap('K'));
    CHECK(char_bitmap('\t') == std::array<std::uint16_t, 10>{});
    CHECK(char_bitmap(0x7F) == std::array<std::uint16_t, 10>{});
    for (char ch = 0x21; ch < 0x7F; ++ch) {
        CAPTURE(ch);
        const auto g = char_bitmap(ch);
        std::uint16_t any = 0;
        for (auto row : g) any |= row;
        CHECK(any != 0);
        CHECK((any & ~0x7F) == 0);
    }
    // Unscaled glyphs, advancing 8·level: the second '|' starts 16 pixels on.
    Canvas canvas = Canvas::create(40, 12, BG);
    canvas.draw_text_scaled(nullptr, "||", 0, 0, rgba(255, 255, 255, 255), 2);
    CHECK(inked(canvas, 0, 0, 7, 11) == inked(canvas, 16, 0, 23, 11));
    CHECK(inked(canvas, 8, 0, 15, 11) == 0);
}
