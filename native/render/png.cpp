#include "png.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>

namespace wrf::render {

namespace {

void append(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

void flush(png_structp) {}

}  // namespace

// libpng reports errors by longjmp: nothing with a destructor is created
// between setjmp and the end of the libpng calls.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(std::uint32_t width, std::uint32_t height,
                                                                 std::span<const std::uint8_t> pixels, int level,
                                                                 PngFilters filters) {
    if (width == 0 || height == 0 || pixels.size() != std::size_t(width) * height * 4)
        return std::unexpected("PNG encode");
    std::vector<std::uint8_t> out;
    std::vector<png_bytep> rows(height);
    for (std::uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<png_bytep>(pixels.data() + std::size_t(y) * width * 4);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::unexpected("PNG encode");
    png_infop info = png_create_info_struct(png);
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected("PNG encode");
    }
    png_set_write_fn(png, &out, append, flush);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE,
                   filters == PngFilters::None ? PNG_FILTER_NONE
                   : filters == PngFilters::Up ? PNG_FILTER_UP
                                               : PNG_ALL_FILTERS);
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::expected<Raster, std::string> decode_png(std::span<const std::uint8_t> bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::unexpected("PNG decode");
    image.format = PNG_FORMAT_RGBA;
    Raster raster{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, raster.pixels.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::unexpected("PNG decode");
    }
    return raster;
}

}  // namespace wrf::render
