/*
 * Answers a variable request for one time, or for all times stacked. getvar checks the time index,
 * prepares the file's cache and looks the name up in the variable registry. A registered name runs
 * its compute function and takes its shape from is_3d, with a leading dimension added when the
 * value count is a whole multiple of the plane. An unregistered name falls back to a raw read,
 * with shape from the dataset and units from a small fixed table. Both paths convert units through
 * parse_units and convert_array when opts.units is set. getvar_all_times calls getvar once per
 * time and concatenates the results under a leading time dimension.
 */
#include "engine/compute.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "base/buffer.hpp"
#include "base/text.hpp"
#include "engine/units.hpp"
#include "engine/variables.hpp"
#include "file/wrf_file.hpp"

namespace wrf {

namespace {

struct RawUnits {
    std::string_view name;
    std::string_view units;
};

// Units for raw variables, keyed by upper-case name; any name not listed has unknown units.
constexpr std::array<RawUnits, 20> kRawUnits = {{
    {"T2", "K"},         {"TSK", "K"},        {"SST", "K"},       {"LH", "W/m2"},      {"HFX", "W/m2"},
    {"GLW", "W/m2"},     {"OLR", "W/m2"},     {"SWDOWN", "W/m2"}, {"UST", "m/s"},      {"U10", "m/s"},
    {"V10", "m/s"},      {"PSFC", "Pa"},      {"PBLH", "m"},      {"SNOWH", "m"},      {"RAINC", "mm"},
    {"RAINNC", "mm"},    {"RAINSH", "mm"},    {"SNOWNC", "mm"},   {"GRAUPELNC", "mm"}, {"UP_HELI_MAX", "m2/s2"},
}};

// Exact, case-sensitive linear match, so callers pass the upper-cased name.
std::optional<std::string_view> raw_units(const std::string& upper) {
    for (const RawUnits& r : kRawUnits) {
        if (r.name == upper) return r.units;
    }
    return std::nullopt;
}

// Both strings are parsed before anything is converted, so an unparseable string leaves values
// untouched.
Result<void> convert_units(std::vector<double>& values, std::string_view from_text, const std::string& to_text) {
    auto from = parse_units(from_text);
    if (!from) return std::unexpected(from.error());
    auto to = parse_units(to_text);
    if (!to) return std::unexpected(to.error());
    return convert_array(values, *from, *to);
}

Result<VarOutput> raw_variable(WrfFile& file, const std::string& name, std::size_t t, const ComputeOpts& opts) {
    const std::string upper = to_upper_ascii(name);
    // The name is tried as given first, then upper-cased.
    auto values = file.read_f64_slice(name, t);
    if (!values) {
        auto retry = file.read_f64_slice(upper, t);
        if (retry) {
            values = std::move(retry);
        } else if (file.has_var(name) || file.has_var(upper)) {
            // The variable is there but unreadable (a damaged file, say): its
            // own error says why, "not found" would mislead.
            return std::unexpected(file.has_var(name) ? values.error() : retry.error());
        } else {
            // Neither spelling exists in the file, so the lookup fails as unknown.
            return fail(ErrorKind::UnknownVar,
                        name + " (not in computed registry and not found as raw variable in file)");
        }
    }

    // Shape lookup uses the same spelling order as the read.
    auto shape = file.dataset_shape(name);
    if (!shape) shape = file.dataset_shape(upper);
    std::vector<std::size_t> out_shape;
    if (shape && !shape->empty()) {
        out_shape = *shape;
        // A leading time axis is dropped only when there is more than one dimension: {4,99,100}
        // with nt=4 becomes {99,100}, while a 1D series of length nt keeps its shape.
        if (out_shape.size() > 1 && out_shape[0] == file.nt()) out_shape.erase(out_shape.begin());
        std::size_t product = 1;
        for (std::size_t s : out_shape) product *= s;
        // If the remaining dimensions do not multiply to the values read, the shape is discarded
        // rather than mislabelling the data.
        if (product != values->size()) out_shape.clear();
    }
    // The fallback is a flat 1D shape of the value count.
    if (out_shape.empty()) out_shape = {values->size()};

    const auto known = raw_units(upper);
    std::string units;
    if (opts.units) {
        // Conversion is refused rather than guessed when the source units are not in the table.
        if (!known) {
            return fail(ErrorKind::UnitConversion, "cannot convert raw variable '" + name + "' to '" + *opts.units +
                                                       "': source units are unknown");
        }
        if (auto r = convert_units(*values, *known, *opts.units); !r) return std::unexpected(r.error());
        units = *opts.units;
    } else if (known) {
        // Without a requested conversion, the known units are reported; otherwise units stay
        // empty.
        units = std::string(*known);
    }
    return VarOutput{std::move(*values), std::move(out_shape), std::move(units), "Raw WRF variable: " + name};
}

}  // namespace

Result<VarOutput> getvar(WrfFile& file, const std::string& name, std::optional<std::size_t> timeidx,
                         const ComputeOpts& opts) {
    // A missing time index means the first time.
    const std::size_t t = timeidx.value_or(0);
    // Also rejects every index when the file has zero times.
    if (t >= file.nt()) {
        return fail(ErrorKind::InvalidParam,
                    "timeidx " + std::to_string(t) + " out of range (file has " + std::to_string(file.nt()) + " times)");
    }
    // Done before any read for this time, on both the registry and the raw path.
    file.prepare_cache_for_time(t);

    const VarDef* def = get_var_def(name);
    if (def == nullptr) return raw_variable(file, name, t, opts);

    if (def->compute == nullptr) {
        // Never made-up values for a row that is not built yet.
        return fail(ErrorKind::Compute, "variable '" + std::string(def->name) + "' is not available yet in this build");
    }
    auto values = def->compute(file, t, opts);
    if (!values) return std::unexpected(values.error());

    std::vector<std::size_t> shape;
    // 3D rows are shaped nz×ny×nx and all others ny×nx.
    if (def->is_3d) shape = {file.nz(), file.ny(), file.nx()};
    else shape = {file.ny(), file.nx()};
    std::size_t plane = 1;
    for (std::size_t s : shape) plane *= s;
    // A zero plane would make n % plane at the shape step divide by zero, so it is rejected first.
    if (plane == 0) {
        return fail(ErrorKind::DimMismatch, "grid has a zero-sized dimension (nz=" + std::to_string(file.nz()) +
                                                ", ny=" + std::to_string(file.ny()) +
                                                ", nx=" + std::to_string(file.nx()) + ")");
    }

    std::string units(def->units);
    if (opts.units) {
        if (auto r = convert_units(*values, def->units, *opts.units); !r) return std::unexpected(r.error());
        units = *opts.units;
    }

    const std::size_t n = values->size();
    // For example, with a plane of 99×100 = 9900 and n = 19800, the shape becomes {2,99,100}. When
    // n equals the plane or is not a multiple of it, the shape stays as built.
    if (n != plane && n % plane == 0) shape.insert(shape.begin(), n / plane);
    return VarOutput{std::move(*values), std::move(shape), std::move(units), std::string(def->description)};
}

Result<VarOutput> getvar_all_times(WrfFile& file, const std::string& name, const ComputeOpts& opts) {
    const std::size_t nt = file.nt();
    // Zero times would leave nothing to stack and no first result to take the shape from.
    if (nt == 0) return fail(ErrorKind::InvalidParam, "cannot stack ALL_TIMES for a file with zero timesteps");

    auto first = getvar(file, name, 0, opts);
    if (!first) return first;
    VarOutput out = std::move(*first);
    // Every later time must match this shape exactly.
    const std::vector<std::size_t> shape0 = out.shape;
    // Each time's own array is recycled once copied: the next time computes
    // into it.
    if (nt > 1) {
        std::vector<double> all;
        // Reserving nt times the first size lets same-sized later times append without regrowth.
        all.reserve(nt * out.data.size());
        all.insert(all.end(), out.data.begin(), out.data.end());
        recycle(std::move(out.data));
        out.data = std::move(all);
    }
    for (std::size_t t = 1; t < nt; ++t) {
        auto next = getvar(file, name, t, opts);
        if (!next) return next;
        // Shapes are compared before appending, so a mismatch returns an error without mixing
        // layouts.
        if (next->shape != shape0) {
            return fail(ErrorKind::DimMismatch, "shape mismatch for ALL_TIMES on '" + name + "': " +
                                                    format_shape(shape0) + " at t=0 vs " + format_shape(next->shape) +
                                                    " at t=" + std::to_string(t));
        }
        out.data.insert(out.data.end(), next->data.begin(), next->data.end());
        recycle(std::move(next->data));
    }
    // For example, three times of {99,100} become {3,99,100}.
    out.shape.insert(out.shape.begin(), nt);
    return out;
}

}  // namespace wrf
