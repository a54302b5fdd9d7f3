#pragma once
// Shared by the catalog compute functions.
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

}  // namespace wrf::diag
