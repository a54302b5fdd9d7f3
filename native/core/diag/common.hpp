#pragma once
// Shared by the catalog compute functions.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "diag/options.hpp"
#include "file/wrf_file.hpp"

namespace wrf::diag {

// A row that is a cached field as it stands: the result is the caller's own
// copy, so the cache stays immutable.
inline Result<std::vector<double>> copy_field(const Result<SharedField>& field) {
    if (!field) return std::unexpected(field.error());
    return fresh_copy(**field);
}

// Plane `which` of a stack of planes of `plane` values each, as a fresh list.
inline std::vector<double> plane_copy(const std::vector<double>& stack, std::size_t which, std::size_t plane) {
    std::vector<double> out = fresh_doubles(plane);
    std::copy_n(stack.begin() + static_cast<std::ptrdiff_t>(which * plane), plane, out.begin());
    return out;
}

}  // namespace wrf::diag
