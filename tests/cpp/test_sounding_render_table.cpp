// Parameter table: padding and missing values, the table font, whole tables against baselines.
#include <doctest/doctest.h>

#include <cmath>

#include "image_baseline.hpp"
#include "render/param_table.hpp"

using namespace sounding::render;

namespace {

ParamTableData filled() {
    ParamTableData d;
    d.parcels = {{{"SFC", 2450, 0.3, 123456, 95, 1500, -35, 850, NO_VALUE, 1200, 12500},
                  {"ML", NO_VALUE, NO_VALUE, 3100, 80, 1300, -60, 1100, -6.2, 1500, 12200},
                  {"MU", 4300, 0.42, 4100, 110, 1800, -10, 700, -8.1, 900, 13000}}};
    const char* shear_names[] = {"SFC-500m", "SFC-1km", "Eff Inflow", "SFC-3km", "1km-3km", "3km-6km", "SFC-6km", "SFC-2km"};
    for (std::size_t i = 0; i < 8; ++i)
        d.shear[i] = {shear_names[i], 0.8 * double(i), 60.0 * double(i), 8.0 * double(i) + 5, 20 + double(i), 250 + 10.0 * double(i), 12 + double(i)};
    d.shear[2] = {"Eff Inflow"};  // no effective inflow layer
    const char* lapse_names[] = {"SFC-LCL", "950-850", "SFC-3km", "3-6km", "700-500", "850-500"};
    const double lapse[] = {9.4, 8.2, 7.5, 6.9, NO_VALUE, 7.0};
    for (std::size_t i = 0; i < 6; ++i) d.lapse_rates[i] = {lapse_names[i], lapse[i]};
    d.storm_motions = {{{"Bunkers R", 243, 22}, {"Bunkers L", 301, 35}, {"Corfidi DN", 255, 48}, {"Corfidi UP", NO_VALUE, NO_VALUE}}};
    d.wind_1km_dir = 190, d.wind_1km_spd = 25, d.wind_6km_dir = 250, d.wind_6km_spd = NO_VALUE;
    d.precip_water = 1.73, d.mean_mixr = 13.2, d.sfc_rh = 71, d.low_rh = 65, d.mid_rh = 42, d.dgz_rh = 55,
    d.frz_lvl = 4120, d.wbz_lvl = 3500, d.mu_mpl = 15200, d.tei = 24.6, d.lcl_temp = 18.3, d.cape_0_3km = 95;
    d.k_index = 34.2, d.total_totals = 52.1, d.tehi = 3.1, d.tts = 1.2, d.conv_temp = 31.5, d.max_temp = 33.0,
    d.dcape = 1100, d.dwn_t = 17.2, d.mmp = 0.0, d.esp = 1.4, d.wndg = -9999.4;
    d.stp_cin = 4.2, d.stp_fixed = 2.5, d.ship = 1.5, d.scp = NO_VALUE, d.vtp_mod = -9999.0, d.dcp = 3.3;
    return d;
}

}  // namespace

TEST_CASE("padding cuts to n bytes; missing values print M") {
    CHECK(lpad("123456", 5) == "12345");
    CHECK(lpad("42", 5) == "   42");
    CHECK(rpad("Eff Inflow", 13) == "Eff Inflow   ");
    CHECK(rpad("SFC-500m-long-label", 13) == "SFC-500m-long");
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    for (const Case c : {Case{NO_VALUE, 0, "M"}, Case{INFINITY, 1, "M"}, Case{-9999.0, 0, "M"}, Case{-9998.2, 0, "M"},
                         Case{-9997.9, 0, "-9998"}, Case{0.0, 2, "0.00"}, Case{1.25, 1, "1.2"}, Case{-0.4, 0, "-0"}}) {
        CAPTURE(c.value);
        CHECK(value_text(c.value, c.decimals) == c.text);
    }
}

TEST_CASE("the table font: six columns, two-by-two blocks, a 12-pixel pen") {
    for (char32_t c = 0x21; c < 0x7F; ++c) {
        CAPTURE(std::uint32_t(c));
        std::uint8_t any = 0;
        for (auto row : table_glyph(c)) any |= row;
        CHECK(any != 0);
        CHECK((any & 0x03) == 0);  // only the six leftmost columns
    }
    CHECK(table_glyph(0xB0) != std::array<std::uint8_t, 8>{});  // the degree sign
    CHECK(table_glyph(0x2603) == std::array<std::uint8_t, 8>{});

    PixelBuf buf(40, 20);
    buf.draw_str("||", -12, 0, rgba(255, 255, 255, 255));  // the first cell lies left of the buffer
    // '|' is design column 2: bit 5, pixels 4-5 of its cell, every row pair.
    CHECK(buf.pixels[4] == rgba(255, 255, 255, 255));
    CHECK(buf.pixels[5] == rgba(255, 255, 255, 255));
    CHECK(buf.pixels[40 + 5] == rgba(255, 255, 255, 255));
    CHECK(buf.pixels[3] == rgba(0, 0, 0, 255));
    CHECK(buf.pixels[6] == rgba(0, 0, 0, 255));
    buf.hline_thick(-5, 100, 19, rgba(1, 2, 3, 255));  // the second row lies below the buffer
    CHECK(buf.pixels[19 * 40] == rgba(1, 2, 3, 255));
    CHECK(buf.pixels[19 * 40 + 39] == rgba(1, 2, 3, 255));
}

TEST_CASE("parameter tables match their baselines") {
    for (const auto& [name, data] : {std::pair{"table_filled", filled()}, std::pair{"table_missing", ParamTableData{}}}) {
        const PixelBuf buf = render_sized(data, 2400, 636);
        const Canvas canvas = buf.to_canvas();
        check_against_baseline(name, canvas.width, canvas.height, canvas.pixels);
    }
}
