#pragma once
// The parameter table under the sounding image, drawn with its own 12 x 16
// bitmap font into a PixelBuf.
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "canvas.hpp"

namespace sounding::render {

inline constexpr double NO_VALUE = std::numeric_limits<double>::quiet_NaN();

struct ParcelRow {
    std::string name;
    double ecape = NO_VALUE, ncape = NO_VALUE, cape = NO_VALUE, cape_3km = NO_VALUE, cape_6km = NO_VALUE,
           cinh = NO_VALUE, lcl = NO_VALUE, li_500 = NO_VALUE, lfc = NO_VALUE, el = NO_VALUE;
};

struct ShearRow {
    std::string name;
    double ehi = NO_VALUE, srh = NO_VALUE, shear = NO_VALUE, mean_wind = NO_VALUE, sr_dir = NO_VALUE,
           sr_speed = NO_VALUE;
};

struct LapseRateRow {
    std::string name;
    double value = NO_VALUE;
};

struct StormMotionRow {
    std::string name;
    double direction = NO_VALUE, speed = NO_VALUE;
};

struct ParamTableData {
    std::array<ParcelRow, 3> parcels;
    std::array<ShearRow, 8> shear;
    std::array<LapseRateRow, 6> lapse_rates;
    std::array<StormMotionRow, 4> storm_motions;
    double wind_1km_dir = NO_VALUE, wind_1km_spd = NO_VALUE, wind_6km_dir = NO_VALUE, wind_6km_spd = NO_VALUE;
    // INDICES
    double precip_water = NO_VALUE, mean_mixr = NO_VALUE, sfc_rh = NO_VALUE, low_rh = NO_VALUE, mid_rh = NO_VALUE,
           dgz_rh = NO_VALUE, frz_lvl = NO_VALUE, wbz_lvl = NO_VALUE, mu_mpl = NO_VALUE, tei = NO_VALUE,
           lcl_temp = NO_VALUE, cape_0_3km = NO_VALUE, k_index = NO_VALUE, total_totals = NO_VALUE,
           tehi = NO_VALUE, tts = NO_VALUE, conv_temp = NO_VALUE, max_temp = NO_VALUE, dcape = NO_VALUE,
           dwn_t = NO_VALUE, mmp = NO_VALUE, esp = NO_VALUE, wndg = NO_VALUE;
    // COMPOSITES
    double stp_cin = NO_VALUE, stp_fixed = NO_VALUE, ship = NO_VALUE, scp = NO_VALUE, vtp_mod = NO_VALUE,
           dcp = NO_VALUE;
};

// Words 0xAABBGGRR, opaque black when created.
struct PixelBuf {
    PixelBuf(std::uint32_t width, std::uint32_t height);
    std::uint32_t width, height;
    std::vector<std::uint32_t> pixels;

    void put(std::int64_t x, std::int64_t y, Color colour);
    // Rows y and y + 1 from x0 to x1.
    void hline_thick(std::int64_t x0, std::int64_t x1, std::int64_t y, Color colour);
    void draw_str(std::string_view text, std::int64_t x, std::int64_t y, Color colour);
    Canvas to_canvas() const;
};

// Table-font glyph: rows top to bottom, bit 7 the leftmost column.
std::array<std::uint8_t, 8> table_glyph(char32_t c);
std::string lpad(std::string_view text, std::size_t n);
std::string rpad(std::string_view text, std::size_t n);
// A value, or "M" when it is not finite or lies within 1 of -9999.
std::string value_text(double value, int decimals);

PixelBuf render_sized(const ParamTableData& data, std::uint32_t width, std::uint32_t height);

}  // namespace sounding::render
