#pragma once
// Hydrometeor mixing ratios read raw for the radar and cloud rows. A model
// run without a microphysics species has no such variable: it counts as
// zeros. One of the wrong size is a damaged file and is refused by name.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/buffer.hpp"
#include "base/error.hpp"
#include "file/wrf_file.hpp"

namespace wrf::diag {

// A field read by read_hydrometeor: recycled when the row is done with it.
using Hydrometeor = std::optional<RecycledDoubles>;

// The variable at time t, or nothing when it cannot be read (zeros).
inline Result<Hydrometeor> read_hydrometeor(const WrfFile& file, std::size_t t,
                                                                    const std::string& name, std::size_t expected) {
    auto values = file.read_f64_slice(name, t);
    if (!values) return std::nullopt;
    if (values->size() != expected) {
        return fail(ErrorKind::DimMismatch, "hydrometeor variable " + name + " has " +
                                                std::to_string(values->size()) + " values, expected " +
                                                std::to_string(expected));
    }
    return Hydrometeor(std::move(*values));
}

// The values of a field read by read_hydrometeor, or null for zeros.
inline const double* values_or_null(const Hydrometeor& field) {
    return field ? field->data() : nullptr;
}

// A mixing ratio as the formulas count it: negative and NaN are 0.
inline double condensate(double q) { return q > 0.0 ? q : 0.0; }

// Element i of a field of values_or_null: zero when there is none.
inline double condensate_at(const double* field, std::size_t i) { return field ? condensate(field[i]) : 0.0; }

}  // namespace wrf::diag
