#pragma once
// A TrueType face shared by both text engines: one line laid out with the
// face's advances and kerning, measured, and rasterised as coverage.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace wrf::render {

class Face {
public:
    // Vertical metrics in font units.
    struct Metrics {
        int ascent, descent;
    };
    // Parses bytes as a TrueType face. A non-empty instance selects that named
    // instance of a variable font (case-insensitive); metrics, when given,
    // replace the face's own ascender and descender.
    static std::shared_ptr<const Face> parse(std::vector<unsigned char> bytes, std::string_view instance = {},
                                             std::optional<Metrics> metrics = std::nullopt);
    static std::shared_ptr<const Face> parse_file(const char* path);

    ~Face();
    Face(const Face&) = delete;
    Face& operator=(const Face&) = delete;

    // Sizes are line heights: px pixels from the face's ascent to its descent.

    // Width in pixels of one line of size px.
    std::uint32_t measure(std::string_view text, double px) const;
    // Rasterises one line whose top-left is (x, y); plot receives every pixel
    // with a coverage above 0, in [0, 1].
    void draw(std::string_view text, double px, std::int32_t x, std::int32_t y,
              const std::function<void(std::int32_t, std::int32_t, double)>& plot) const;
    // Advance width of one character in pixels (for tests against other copies of a face).
    double advance(char32_t c, double px) const;

private:
    struct Impl;
    explicit Face(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The embedded Source Sans 3 variable font (generated at build time).
std::span<const unsigned char> builtin_font();
// Its Regular (bold false) or Semibold (bold true) named instance.
std::shared_ptr<const Face> parse_builtin_face(bool bold);

// UTF-8 decoding that never fails: a malformed byte becomes U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view text);

}  // namespace wrf::render
