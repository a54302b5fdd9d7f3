#pragma once
// The engine side of the Python sounding functions: extract, draw, write.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "extract.hpp"

namespace wrf::sounding {

std::expected<void, SoundingError> extract_and_write_sounding_png(WrfFile& file, const SoundingRequest& request,
                                                                  std::size_t timeidx,
                                                                  const std::filesystem::path& output);

// Writes to a temporary file beside the target and renames it over the
// target, so a crash or a full disk never leaves a truncated image.
std::expected<void, SoundingError> write_file_atomically(const std::filesystem::path& output,
                                                         std::span<const std::uint8_t> bytes);

}  // namespace wrf::sounding
