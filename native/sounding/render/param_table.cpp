#include "param_table.hpp"

#include <algorithm>
#include <cmath>

#include "format.hpp"
#include "render/face.hpp"
#include "render/glyph_design.hpp"

namespace sounding::render {

namespace {

constexpr Color CYAN = rgba(0, 255, 255, 255);
constexpr Color WHITE = rgba(255, 255, 255, 255);
constexpr Color GREY = rgba(80, 80, 80, 255);
constexpr Color RULE = rgba(110, 110, 110, 255);
constexpr Color RED = rgba(255, 80, 80, 255);
constexpr Color ORANGE = rgba(255, 165, 0, 255);
constexpr Color YELLOW = rgba(255, 255, 0, 255);
constexpr Color GREEN = rgba(0, 255, 0, 255);

constexpr std::int64_t CELL = 12;  // pen advance per character

bool missing(double value) { return !std::isfinite(value) || std::abs(value + 9999.0) <= 1.0; }

// Red, orange, yellow from the highest threshold down; white below them and for non-finite values.
Color by_thresholds(double value, double red, double orange, double yellow) {
    if (!std::isfinite(value)) return WHITE;
    return value >= red ? RED : value >= orange ? ORANGE : value >= yellow ? YELLOW : WHITE;
}

// x of a text whose last cell ends at `end`.
std::int64_t right_aligned(std::int64_t end, std::string_view padded) {
    return std::max<std::int64_t>(end - CELL * static_cast<std::int64_t>(padded.size()), 0);
}

}  // namespace

std::array<std::uint8_t, 8> table_glyph(char32_t c) {
    std::array<std::uint8_t, 8> out{};
    const auto rows = c == 0xB0 ? wrf::render::DEGREE_ROWS : wrf::render::glyph_rows(c);
    // Design columns 0-4 in bits 7-3; column 5 stays blank between characters.
    for (int r = 0; r < 8; ++r) out[std::size_t(r)] = static_cast<std::uint8_t>(rows[r] << 3);
    return out;
}

PixelBuf::PixelBuf(std::uint32_t w, std::uint32_t h)
    : width(w), height(h), pixels(std::size_t(w) * h, rgba(0, 0, 0, 255)) {}

void PixelBuf::put(std::int64_t x, std::int64_t y, Color colour) {
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    pixels[std::size_t(y) * width + std::size_t(x)] = colour;
}

void PixelBuf::hline_thick(std::int64_t x0, std::int64_t x1, std::int64_t y, Color colour) {
    for (std::int64_t row = y; row <= y + 1; ++row)
        for (std::int64_t x = std::max<std::int64_t>(x0, 0); x <= std::min<std::int64_t>(x1, std::int64_t(width) - 1); ++x)
            put(x, row, colour);
}

void PixelBuf::draw_str(std::string_view text, std::int64_t x, std::int64_t y, Color colour) {
    for (const char32_t c : wrf::render::decode_utf8(text)) {
        const auto glyph = table_glyph(c);
        for (int r = 0; r < 8; ++r)
            for (int b = 0; b < 6; ++b) {
                if (!(glyph[std::size_t(r)] & (0x80u >> b))) continue;
                const std::int64_t px = x + 2 * b, py = y + 2 * r;
                put(px, py, colour);
                put(px + 1, py, colour);
                put(px, py + 1, colour);
                put(px + 1, py + 1, colour);
            }
        x += CELL;
        if (x >= width) break;
    }
}

Canvas PixelBuf::to_canvas() const {
    Canvas canvas = Canvas::create(width, height, rgba(0, 0, 0, 255));
    for (std::size_t i = 0; i < pixels.size(); ++i)
        for (int c = 0; c < 4; ++c) canvas.pixels[i * 4 + std::size_t(c)] = static_cast<std::uint8_t>(pixels[i] >> (8 * c));
    return canvas;
}

std::string lpad(std::string_view text, std::size_t n) {
    if (text.size() >= n) return std::string(text.substr(0, n));
    return std::string(n - text.size(), ' ') + std::string(text);
}

std::string rpad(std::string_view text, std::size_t n) {
    if (text.size() >= n) return std::string(text.substr(0, n));
    return std::string(text) + std::string(n - text.size(), ' ');
}

std::string value_text(double value, int decimals) { return missing(value) ? "M" : fixed(value, decimals); }

PixelBuf render_sized(const ParamTableData& data, std::uint32_t width, std::uint32_t height) {
    PixelBuf buf(width, height);
    const std::int64_t W = width, xl = 16, xm = W * 33 / 100, xr = W * 33 / 50;
    const auto section = [&](std::string_view title, std::int64_t x, std::int64_t y, std::int64_t rule_row,
                             std::int64_t rule_end) {
        buf.draw_str(title, x, y, CYAN);
        buf.hline_thick(x, rule_end, rule_row, RULE);
    };
    const auto line = [&](std::int64_t x0, std::int64_t x1, std::int64_t row) {
        for (std::int64_t x = x0; x <= x1; ++x) buf.put(x, row, GREY);
    };
    const auto right = [&](std::string_view text, std::int64_t end, std::int64_t y, Color colour) {
        buf.draw_str(text, right_aligned(end, text), y, colour);
    };

    // PARCELS
    section("PARCELS", xl, 6, 30, xm - 20);
    const std::array<std::pair<const char*, int>, 10> parcel_headers = {
        {{"PCL", 16}, {"ECAPE", 112}, {"NCAPE", 184}, {"CAPE", 268}, {"3CAPE", 328}, {"6CAPE", 400}, {"CINH", 484},
         {"LCL", 568}, {"LFC", 652}, {"EL", 748}}};
    for (const auto& [text, x] : parcel_headers) buf.draw_str(text, x, 34, CYAN);
    for (int x : {124, 196, 268, 340, 412, 484}) buf.draw_str("J/kg", x, 58, GREY);
    for (int x : {592, 676, 760}) buf.draw_str("m", x, 58, GREY);
    line(xl, xm - 20, 82);
    for (std::size_t i = 0; i < data.parcels.size(); ++i) {
        const ParcelRow& row = data.parcels[i];
        const std::int64_t y = 85 + 24 * std::int64_t(i);
        buf.draw_str(rpad(row.name, 7), xl, y, WHITE);
        const std::array<std::tuple<double, int, int>, 9> cells = {{{row.ecape, 0, 172}, {row.ncape, 1, 244},
                                                                    {row.cape, 0, 316}, {row.cape_3km, 0, 388},
                                                                    {row.cape_6km, 0, 460}, {row.cinh, 0, 532},
                                                                    {row.lcl, 0, 604}, {row.lfc, 0, 688},
                                                                    {row.el, 0, 772}}};
        for (const auto& [value, decimals, end] : cells) {
            const Color colour = end == 316 ? by_thresholds(value, 4000, 3000, 2000) : WHITE;
            right(lpad(value_text(value, decimals), 5), end, y, colour);
        }
    }

    // SHEAR / HELICITY
    section("SHEAR / HELICITY", xm, 6, 30, xr - 20);
    const std::array<std::pair<const char*, int>, 6> shear_headers = {
        {{"Layer", 0}, {"EHI", 192}, {"SRH", 264}, {"Shear", 312}, {"MnWnd", 384}, {"SRWind", 468}}};
    for (const auto& [text, dx] : shear_headers) buf.draw_str(text, xm + dx, 34, CYAN);
    for (const auto& [text, dx] : std::array<std::pair<const char*, int>, 4>{
             {{"m2/s2", 240}, {"kts", 336}, {"kts", 408}, {"deg/kt", 468}}})
        buf.draw_str(text, xm + dx, 58, GREY);
    line(xm, xr - 20, 82);
    for (std::size_t i = 0; i < data.shear.size(); ++i) {
        const ShearRow& row = data.shear[i];
        const std::int64_t y = 85 + 24 * std::int64_t(i);
        buf.draw_str(rpad(row.name, 13), xm, y, WHITE);
        right(lpad(value_text(row.ehi, 1), 5), xm + 228, y, WHITE);
        right(lpad(value_text(row.srh, 0), 5), xm + 300, y, by_thresholds(row.srh, 400, 200, 100));
        const Color shear_colour = !std::isfinite(row.shear) ? WHITE : row.shear >= 60 ? RED : row.shear >= 40 ? YELLOW : WHITE;
        right(lpad(value_text(row.shear, 0), 5), xm + 372, y, shear_colour);
        right(lpad(value_text(row.mean_wind, 0), 5), xm + 444, y, WHITE);
        const std::string sr = missing(row.sr_dir) || missing(row.sr_speed)
                                   ? "M"
                                   : fixed(row.sr_dir, 0) + "/" + fixed(row.sr_speed, 0);
        right(lpad(sr, 7), xm + 540, y, WHITE);
    }

    // INDICES
    section("INDICES", xr, 6, 30, W - 16);
    struct Index {
        const char* label;
        double value;
        int decimals;
    };
    const std::array<Index, 12> left = {{{"PW (in)", data.precip_water, 2},
                                         {"MeanW g/kg", data.mean_mixr, 1},
                                         {"SfcRH %", data.sfc_rh, 0},
                                         {"LowRH %", data.low_rh, 0},
                                         {"MidRH %", data.mid_rh, 0},
                                         {"DGZRH %", data.dgz_rh, 0},
                                         {"FrzLvl m", data.frz_lvl, 0},
                                         {"WBZ m", data.wbz_lvl, 0},
                                         {"MU MPL m", data.mu_mpl, 0},
                                         {"3km Theta", data.tei, 0},
                                         {"LCL Tmp C", data.lcl_temp, 1},
                                         {"0-3km CAPE", data.cape_0_3km, 0}}};
    const std::array<Index, 13> right_list = {{{"K-Index", data.k_index, 1},
                                               {"TotTots", data.total_totals, 1},
                                               {"TEI", data.tei, 1},
                                               {"TEHI", data.tehi, 1},
                                               {"TTS", data.tts, 1},
                                               {"ConvT", data.conv_temp, 1},
                                               {"MaxT", data.max_temp, 1},
                                               {"DCAPE", data.dcape, 0},
                                               {"DwnT", data.dwn_t, 1},
                                               {"MMP", data.mmp, 2},
                                               {"SigSvr", NO_VALUE, 0},
                                               {"ESP", data.esp, 1},
                                               {"WNDG", data.wndg, 1}}};
    for (std::size_t i = 0; i < left.size(); ++i) {
        const std::int64_t y = 34 + 24 * std::int64_t(i);
        buf.draw_str(left[i].label, xr, y, CYAN);
        right(lpad(value_text(left[i].value, left[i].decimals), 7), xr + 192, y, WHITE);
    }
    for (std::size_t i = 0; i < right_list.size(); ++i) {
        const std::int64_t y = 34 + 24 * std::int64_t(i);
        buf.draw_str(right_list[i].label, xr + 216, y, CYAN);
        const Color colour = std::string_view(right_list[i].label) == "SigSvr" ? YELLOW : WHITE;
        right(lpad(value_text(right_list[i].value, right_list[i].decimals), 7), xr + 408, y, colour);
    }

    // STORM MOTIONS
    const std::int64_t e = 85 + 24 * std::int64_t(data.parcels.size());
    section("STORM MOTIONS", xl, e + 8, e + 32, xm - 20);
    buf.draw_str("Motion", xl, e + 36, CYAN);
    buf.draw_str("Dir", 244, e + 36, CYAN);
    buf.draw_str("Spd kts", 304, e + 36, CYAN);
    line(xl, xm - 20, e + 60);
    for (std::size_t k = 0; k < data.storm_motions.size(); ++k) {
        const StormMotionRow& row = data.storm_motions[k];
        const std::int64_t y = e + 63 + 24 * std::int64_t(k);
        buf.draw_str(row.name, xl, y, WHITE);
        right(lpad(value_text(row.direction, 0), 4), 280, y, WHITE);
        right(lpad(value_text(row.speed, 0), 4), 388, y, WHITE);
    }
    buf.draw_str("1km: " + value_text(data.wind_1km_dir, 0) + "/" + value_text(data.wind_1km_spd, 0) +
                     " kt  6km: " + value_text(data.wind_6km_dir, 0) + "/" + value_text(data.wind_6km_spd, 0) + " kt",
                 xl, e + 163, GREEN);

    // LAPSE RATES
    const std::int64_t s = 85 + 24 * std::int64_t(data.shear.size());
    section("LAPSE RATES (C/km)", xm, s + 8, s + 32, xr - 20);
    for (std::size_t i = 0; i < data.lapse_rates.size(); ++i) {
        const LapseRateRow& row = data.lapse_rates[i];
        const std::int64_t y = s + 36 + 24 * std::int64_t(i);
        buf.draw_str(rpad(row.name, 12), xm, y, WHITE);
        right(lpad(value_text(row.value, 1), 5), xm + 228, y, by_thresholds(row.value, 9, 8, 7));
    }

    // COMPOSITES
    section("COMPOSITES", xr, 354, 378, W - 16);
    struct Composite {
        const char* label;
        double value;
        double red, orange, yellow;  // NaN: no colour rule
    };
    constexpr double none = NO_VALUE;
    const std::array<Composite, 8> composites = {{{"STP(cin)", data.stp_cin, 4, 2, 1},
                                                  {"STP(fix)", data.stp_fixed, 4, 2, 1},
                                                  {"SHIP", data.ship, 2, INFINITY, 1},
                                                  {"Supercell", data.scp, 8, 4, 1},
                                                  {"VTP mod", data.vtp_mod, 4, 2, 1},
                                                  {"DCP", data.dcp, none, none, none},
                                                  {"LHP", NO_VALUE, none, none, none},
                                                  {"BRN Shear", NO_VALUE, none, none, none}}};
    for (std::size_t k = 0; k < composites.size(); ++k) {
        const Composite& c = composites[k];
        const std::int64_t y = 382 + 24 * std::int64_t(k);
        buf.draw_str(c.label, xr, y, CYAN);
        Color colour = WHITE;
        if (!std::isnan(c.red)) colour = std::isnan(c.value) ? YELLOW : by_thresholds(c.value, c.red, c.orange, c.yellow);
        right(value_text(c.value, 1), xr + 228, y, colour);
    }
    return buf;
}

}  // namespace sounding::render
