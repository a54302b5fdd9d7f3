#include "text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "glyph_design.hpp"

namespace wrf::render {

namespace {

constexpr double FACTOR_MIN = 0.65;
constexpr double FACTOR_MAX = 2.0;

std::shared_ptr<const Face> face_from_env(const char* name) {
    const char* path = std::getenv(name);
    return path ? Face::parse_file(path) : nullptr;
}

// Font files searched when the built-in face cannot be parsed.
std::vector<std::string> candidate_files(bool bold) {
    const std::array<const char*, 5> names = bold ? std::array<const char*, 5>{"DejaVuSans-Bold.ttf",
                                                                             "LiberationSans-Bold.ttf",
                                                                             "NotoSans-Bold.ttf", "arialbd.ttf",
                                                                             "segoeuib.ttf"}
                                                  : std::array<const char*, 5>{"DejaVuSans.ttf",
                                                                             "LiberationSans-Regular.ttf",
                                                                             "NotoSans-Regular.ttf", "arial.ttf",
                                                                             "segoeui.ttf"};
    const auto env = [](const char* name) -> std::string {
        const char* value = std::getenv(name);
        return value ? value : "";
    };
    struct Dir {
        std::string path;
        std::vector<int> names;  // indices into names, in order
    };
    std::vector<Dir> dirs;
    const std::string xdg = env("XDG_DATA_HOME"), home = env("HOME"), profile = env("USERPROFILE");
    if (!xdg.empty()) dirs.push_back({xdg + "/fonts", {0, 1, 2}});
    if (!home.empty()) {
        dirs.push_back({home + "/.local/share/fonts", {0, 1, 2}});
        dirs.push_back({home + "/.fonts", {0, 1, 2}});
    }
    if (!profile.empty()) {
        dirs.push_back({profile + "/AppData/Roaming/Python/Python313/site-packages/matplotlib/mpl-data/fonts/ttf", {0}});
        dirs.push_back({profile + "/AppData/Local/Microsoft/Windows/Fonts", {0}});
    }
    dirs.push_back({"/usr/share/fonts/truetype/dejavu", {0}});
    dirs.push_back({"/usr/share/fonts/dejavu", {0}});
    dirs.push_back({"/usr/share/fonts/truetype/liberation2", {1}});
    dirs.push_back({"/usr/share/fonts/truetype/liberation", {1}});
    dirs.push_back({"/usr/share/fonts/truetype/noto", {2}});
    dirs.push_back({"/usr/share/fonts/opentype/noto", {2}});
    dirs.push_back({"/usr/local/share/fonts", {0, 1}});
    dirs.push_back({"/mnt/c/Windows/Fonts", {3, 4}});
    dirs.push_back({"C:\\Python313\\Lib\\site-packages\\matplotlib\\mpl-data\\fonts\\ttf", {0}});
    dirs.push_back({"C:\\Windows\\Fonts", {4, 3}});
    std::vector<std::string> files;
    for (const auto& dir : dirs)
        for (int n : dir.names) files.push_back(dir.path + "/" + names[static_cast<std::size_t>(n)]);
    return files;
}

// The size of the TrueType face: base height by scale, times the clamped factor.
double pixel_size(std::uint32_t scale, bool bold, double factor) {
    const std::uint32_t s = std::max<std::uint32_t>(scale, 1);
    double base = s == 1 ? 12.0 : s == 2 ? 16.0 : 12.0 + 4.0 * (s - 1);
    if (bold) base += 3.0;
    const double size = base * std::clamp(factor, FACTOR_MIN, FACTOR_MAX);
    return size > 0 ? size : 12.0;
}

// The fallback's cell scale: trunc(factor·s), at least 1.
std::int64_t fallback_scale(std::uint32_t scale, double factor) {
    const double s = std::max<std::uint32_t>(scale, 1);
    return std::max<std::int64_t>(static_cast<std::int64_t>(std::clamp(factor, FACTOR_MIN, FACTOR_MAX) * s), 1);
}

const Face* face_for(const FontSet& set, bool bold) {
    if (bold && set.bold) return set.bold.get();
    return set.regular.get();
}

std::uint8_t round_channel(double value) { return static_cast<std::uint8_t>(std::min(std::round(value), 255.0)); }

}  // namespace

std::array<std::uint8_t, 8> basic_latin_glyph(char32_t c) {
    std::array<std::uint8_t, 8> out{};
    if (c >= 128) return out;
    const auto rows = glyph_rows(c);
    // Design columns 0-4 sit in cell columns 1-5: bit 0 is the cell's left edge.
    for (int r = 0; r < GLYPH_ROWS; ++r)
        for (int col = 0; col < GLYPH_COLS; ++col)
            if (rows[r] & (1u << (GLYPH_COLS - 1 - col))) out[r] |= std::uint8_t(1u << (col + 1));
    return out;
}

std::shared_ptr<const Face> load_font(bool bold) {
    // An environment variable that is set but names no usable face skips the
    // other variable and goes straight to the built-in face.
    if (std::getenv(bold ? "TORVEL_RENDER_FONT_BOLD" : "TORVEL_RENDER_FONT_REGULAR")) {
        if (auto face = face_from_env(bold ? "TORVEL_RENDER_FONT_BOLD" : "TORVEL_RENDER_FONT_REGULAR")) return face;
    } else if (auto face = face_from_env(bold ? "WRF_RENDER_FONT_BOLD" : "WRF_RENDER_FONT_REGULAR")) {
        return face;
    }
    if (auto face = parse_builtin_face(bold)) return face;
    for (const auto& file : candidate_files(bold))
        if (auto face = Face::parse_file(file.c_str())) return face;
    return nullptr;
}

FontSet load_fonts() {
    FontSet set;
    set.regular = load_font(false);
    set.bold = load_font(true);
    return set;
}

const FontSet& fonts() {
    static std::once_flag once;
    static FontSet set;
    std::call_once(once, [] { set = load_fonts(); });
    return set;
}

void blend_pixel(Raster& raster, std::int64_t x, std::int64_t y, Color colour) {
    const std::uint32_t alpha = colour >> 24;
    if (alpha == 0 || x < 0 || y < 0 || x >= raster.width || y >= raster.height) return;
    std::uint8_t* px = raster.pixels.data() + (static_cast<std::size_t>(y) * raster.width + static_cast<std::size_t>(x)) * 4;
    const double a = alpha / 255.0;
    for (int c = 0; c < 3; ++c) px[c] = round_channel(a * ((colour >> (8 * c)) & 0xFF) + (1.0 - a) * px[c]);
    px[3] = 255;
}

std::uint32_t measure_text(std::string_view text, std::uint32_t scale, bool bold, double factor) {
    return measure_text(fonts(), text, scale, bold, factor);
}

void draw_text_inner(Raster& raster, std::string_view text, std::int32_t x, std::int32_t y, Color colour,
                     std::uint32_t scale, bool bold, double factor) {
    draw_text_inner(fonts(), raster, text, x, y, colour, scale, bold, factor);
}

std::uint32_t measure_text(const FontSet& set, std::string_view text, std::uint32_t scale, bool bold, double factor) {
    if (const Face* face = face_for(set, bold)) return face->measure(text, pixel_size(scale, bold, factor));
    const auto width = static_cast<std::int64_t>(text.size()) * fallback_scale(scale, factor) * 8;
    return static_cast<std::uint32_t>(std::min<std::int64_t>(width, UINT32_MAX));
}

void draw_text_inner(const FontSet& set, Raster& raster, std::string_view text, std::int32_t x, std::int32_t y,
                     Color colour, std::uint32_t scale, bool bold, double factor) {
    if (const Face* face = face_for(set, bold)) {
        const double alpha = colour >> 24;
        face->draw(text, pixel_size(scale, bold, factor), x, y, [&](std::int32_t px, std::int32_t py, double cover) {
            const auto a = static_cast<Color>(std::min(std::round(cover * alpha), 255.0));
            blend_pixel(raster, px, py, (colour & 0x00FFFFFF) | a << 24);
        });
        return;
    }
    const std::int64_t q = fallback_scale(scale, factor);
    const auto chars = decode_utf8(text);
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const auto glyph = basic_latin_glyph(chars[i]);
        for (int r = 0; r < 8; ++r)
            for (int b = 0; b < 8; ++b) {
                if (!(glyph[r] & (1u << b))) continue;
                const std::int64_t x0 = x + (8 * static_cast<std::int64_t>(i) + b) * q, y0 = y + r * q;
                // Written as is, not blended.
                for (std::int64_t yy = std::max<std::int64_t>(y0, 0); yy < std::min<std::int64_t>(y0 + q, raster.height); ++yy)
                    for (std::int64_t xx = std::max<std::int64_t>(x0, 0); xx < std::min<std::int64_t>(x0 + q, raster.width); ++xx) {
                        std::uint8_t* px = raster.pixels.data() + (static_cast<std::size_t>(yy) * raster.width + static_cast<std::size_t>(xx)) * 4;
                        for (int c = 0; c < 4; ++c) px[c] = static_cast<std::uint8_t>(colour >> (8 * c));
                    }
            }
    }
}

void draw_text_line_with_factor(Raster& raster, std::string_view text, std::int32_t x, std::int32_t y,
                                Color colour, std::uint32_t scale, double factor) {
    draw_text_inner(raster, text, x, y, colour, scale, false, factor);
}

void draw_right_text_line_with_factor(Raster& raster, std::string_view text, std::int32_t x_right,
                                      std::int32_t y, Color colour, std::uint32_t scale, double factor) {
    const std::int64_t x = static_cast<std::int64_t>(x_right) - measure_text(text, scale, false, factor);
    draw_text_inner(raster, text, static_cast<std::int32_t>(std::max<std::int64_t>(x, INT32_MIN)), y, colour, scale,
                    false, factor);
}

void draw_centered_text_line_with_factor(Raster& raster, std::string_view text, std::int32_t y, Color colour,
                                         std::uint32_t scale, double factor) {
    const std::int64_t x = (static_cast<std::int64_t>(raster.width) - measure_text(text, scale, true, factor)) / 2;
    draw_text_inner(raster, text, static_cast<std::int32_t>(x), y, colour, scale, true, factor);
}

}  // namespace wrf::render
