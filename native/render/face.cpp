#include "face.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_BBOX_H
#include FT_BITMAP_H

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

namespace wrf::render {

namespace {

// The built-in faces keep the vertical metrics of the static Source Sans 3
// faces (ascent 1000, descent -326): the variable font's own (1024 / -400)
// would draw every text about 7 % smaller.
constexpr Face::Metrics BUILTIN_METRICS{1000, -326};

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

struct PlacedGlyph {
    FT_UInt index;
    double x;        // pen position of the glyph's origin
    double advance;  // pixels
};

}  // namespace

struct Face::Impl {
    std::vector<unsigned char> bytes;  // FreeType reads the face from here for its whole life
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    double ascent_units = 0;
    double descent_units = 0;
    // FreeType faces keep one glyph slot: a face is used by one caller at a time.
    mutable std::mutex mutex;

    ~Impl() {
        if (face) FT_Done_Face(face);
        if (library) FT_Done_FreeType(library);
    }

    // A size is the height from ascent to descent; FreeType wants the em.
    double em(double px) const {
        const double line = ascent_units - descent_units;
        return line > 0 ? px * face->units_per_EM / line : px;
    }

    void set_size(double px) const {
        const auto size = static_cast<FT_F26Dot6>(std::lround(em(px) * 64.0));
        FT_Set_Char_Size(face, size, size, 72, 72);
    }

    std::vector<PlacedGlyph> layout(std::string_view text) const {
        std::vector<PlacedGlyph> glyphs;
        double pen = 0.0;
        FT_UInt previous = 0;
        const double scale = face->size->metrics.x_scale / 65536.0 / 64.0;  // pixels per font unit
        for (char32_t c : decode_utf8(text)) {
            const FT_UInt index = FT_Get_Char_Index(face, c);
            if (previous != 0 && FT_HAS_KERNING(face)) {
                FT_Vector kern{};
                if (FT_Get_Kerning(face, previous, index, FT_KERNING_UNSCALED, &kern) == 0) pen += kern.x * scale;
            }
            double advance = 0.0;
            if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0)
                advance = face->glyph->linearHoriAdvance / 65536.0;
            glyphs.push_back({index, pen, advance});
            pen += advance;
            previous = index;
        }
        return glyphs;
    }

    // Loads a glyph; false when it has no outline to draw.
    bool load_outline(FT_UInt index) const {
        return FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0 &&
               face->glyph->format == FT_GLYPH_FORMAT_OUTLINE && face->glyph->outline.n_points > 0;
    }

    struct Box {
        std::int64_t left, top, right, bottom;
    };
    // Pixel bounding box of the loaded glyph with its origin at (pen, ascent).
    std::optional<Box> pixel_box(double pen, double ascent) const {
        FT_BBox bbox;
        if (FT_Outline_Get_BBox(&face->glyph->outline, &bbox) != 0) return std::nullopt;
        const Box box{static_cast<std::int64_t>(std::floor(pen + bbox.xMin / 64.0)),
                      static_cast<std::int64_t>(std::floor(ascent - bbox.yMax / 64.0)),
                      static_cast<std::int64_t>(std::ceil(pen + bbox.xMax / 64.0)),
                      static_cast<std::int64_t>(std::ceil(ascent - bbox.yMin / 64.0))};
        if (box.right <= box.left || box.bottom <= box.top) return std::nullopt;
        return box;
    }

    double ascent(double px) const { return ascent_units * em(px) / face->units_per_EM; }
};

Face::Face(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Face::~Face() = default;

std::shared_ptr<const Face> Face::parse(std::vector<unsigned char> bytes, std::string_view instance,
                                        std::optional<Metrics> metrics) {
    auto impl = std::make_unique<Impl>();
    impl->bytes = std::move(bytes);
    if (impl->bytes.empty() || FT_Init_FreeType(&impl->library) != 0) return nullptr;
    const auto* data = reinterpret_cast<const FT_Byte*>(impl->bytes.data());
    const auto size = static_cast<FT_Long>(impl->bytes.size());
    if (FT_New_Memory_Face(impl->library, data, size, 0, &impl->face) != 0) return nullptr;
    if (!FT_IS_SCALABLE(impl->face) || !(impl->face->face_flags & FT_FACE_FLAG_SFNT)) return nullptr;
    if (!instance.empty()) {
        const FT_Long instances = impl->face->style_flags >> 16;
        FT_Face chosen = nullptr;
        for (FT_Long i = 1; i <= instances && !chosen; ++i) {
            FT_Face candidate = nullptr;
            if (FT_New_Memory_Face(impl->library, data, size, i << 16, &candidate) != 0) continue;
            if (candidate->style_name && same_name(candidate->style_name, instance))
                chosen = candidate;
            else
                FT_Done_Face(candidate);
        }
        if (!chosen) return nullptr;
        FT_Done_Face(impl->face);
        impl->face = chosen;
    }
    if (impl->face->units_per_EM == 0) return nullptr;
    impl->ascent_units = metrics ? metrics->ascent : impl->face->ascender;
    impl->descent_units = metrics ? metrics->descent : impl->face->descender;
    return std::shared_ptr<const Face>(new Face(std::move(impl)));
}

std::shared_ptr<const Face> Face::parse_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return nullptr;
    return parse(std::move(bytes));
}

std::shared_ptr<const Face> parse_builtin_face(bool bold) {
    const auto bytes = builtin_font();
    return Face::parse({bytes.begin(), bytes.end()}, bold ? "Semibold" : "Regular", BUILTIN_METRICS);
}

std::uint32_t Face::measure(std::string_view text, double px) const {
    const std::lock_guard lock(impl_->mutex);
    impl_->set_size(px);
    const auto glyphs = impl_->layout(text);
    const double ascent = impl_->ascent(px);
    for (auto g = glyphs.rbegin(); g != glyphs.rend(); ++g) {
        if (!impl_->load_outline(g->index)) continue;
        if (const auto box = impl_->pixel_box(g->x, ascent))
            return static_cast<std::uint32_t>(std::clamp<std::int64_t>(box->right, 0, UINT32_MAX));
    }
    if (glyphs.empty()) return 0;
    const double end = glyphs.back().x + glyphs.back().advance;
    return end > 0 ? static_cast<std::uint32_t>(end) : 0;
}

double Face::advance(char32_t c, double px) const {
    const std::lock_guard lock(impl_->mutex);
    impl_->set_size(px);
    if (FT_Load_Glyph(impl_->face, FT_Get_Char_Index(impl_->face, c), FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0)
        return 0.0;
    return impl_->face->glyph->linearHoriAdvance / 65536.0;
}

void Face::draw(std::string_view text, double px, std::int32_t x, std::int32_t y,
                const std::function<void(std::int32_t, std::int32_t, double)>& plot) const {
    const std::lock_guard lock(impl_->mutex);
    impl_->set_size(px);
    const auto glyphs = impl_->layout(text);
    const double ascent = impl_->ascent(px);
    std::vector<unsigned char> coverage;
    for (const auto& g : glyphs) {
        if (!impl_->load_outline(g.index)) continue;
        const auto box = impl_->pixel_box(g.x, ascent);
        if (!box) continue;
        const auto w = box->right - box->left, h = box->bottom - box->top;
        if (w > 4096 || h > 4096) continue;  // a wild size cannot ask for a huge grid
        coverage.assign(static_cast<std::size_t>(w * h), 0);
        // Glyph space (y up, origin at the pen) into the grid, whose origin
        // FreeType puts at its lower-left corner.
        FT_Outline* outline = &impl_->face->glyph->outline;
        FT_Outline_Translate(outline, static_cast<FT_Pos>(std::lround((g.x - box->left) * 64.0)),
                             static_cast<FT_Pos>(std::lround((box->bottom - ascent) * 64.0)));
        FT_Bitmap bitmap;
        FT_Bitmap_Init(&bitmap);
        bitmap.rows = static_cast<unsigned>(h);
        bitmap.width = static_cast<unsigned>(w);
        bitmap.pitch = static_cast<int>(w);
        bitmap.buffer = coverage.data();
        bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
        bitmap.num_grays = 256;
        if (FT_Outline_Get_Bitmap(impl_->library, outline, &bitmap) != 0) continue;
        for (std::int64_t row = 0; row < h; ++row)
            for (std::int64_t col = 0; col < w; ++col) {
                const unsigned char c = coverage[static_cast<std::size_t>(row * w + col)];
                if (c == 0) continue;
                const std::int64_t px_x = x + box->left + col, px_y = y + box->top + row;
                if (px_x < INT32_MIN || px_x > INT32_MAX || px_y < INT32_MIN || px_y > INT32_MAX) continue;
                plot(static_cast<std::int32_t>(px_x), static_cast<std::int32_t>(px_y), c / 255.0);
            }
    }
}

std::vector<char32_t> decode_utf8(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        int extra = b0 < 0x80 ? 0 : (b0 >> 5) == 0x6 ? 1 : (b0 >> 4) == 0xE ? 2 : (b0 >> 3) == 0x1E ? 3 : -1;
        char32_t c = extra == 0 ? b0 : extra == 1 ? b0 & 0x1F : extra == 2 ? b0 & 0x0F : b0 & 0x07;
        bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; ok && k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (b & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        out.push_back(c);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

}  // namespace wrf::render
