/*
 * Computes convective diagnostics per grid column for one time: CAPE, CIN, LCL and LFC for named
 * or custom parcels, plus the equilibrium level, per-level CAPE, the effective inflow layer and
 * the most-unstable parcel's mixing ratio. Named parcels go through cape_stack, which fills each
 * column's profile through a callback handed to met::compute_cape_cin. It caches four result
 * planes under a key naming the parcel, top height, lake option and time, and the row functions
 * copy one plane out. A custom parcel bypasses the cache. The other products prepend the 2-m level
 * to the model levels and work column by column in parallel, each worker reusing its own scratch.
 */
#include "diag/cape.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "base/buffer.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"
#include "diag/cache.hpp"
#include "diag/humidity.hpp"
#include "diag/inputs.hpp"
#include "file/grid.hpp"
#include "met/composite.hpp"
#include "met/thermo.hpp"

namespace wrf::diag::cape {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kZeroCelsius = 273.15;
// A level belongs to the effective inflow layer when its parcel has at least
// this much CAPE and no more than this much CIN (J/kg).
constexpr double kEffectiveMinCape = 100.0;
// CIN is negative here, so a level qualifies when its CIN is -250 J/kg or closer to zero.
constexpr double kEffectiveMinCin = -250.0;
// What a custom parcel may be in hPa and degC; values outside were almost
// certainly given in Pa or K.
constexpr double kParcelPressureMin = 100.0, kParcelPressureMax = 1100.0;
constexpr double kParcelTemperatureMin = -100.0, kParcelTemperatureMax = 70.0;

// The plane index into a stack: plane k of a stack with n columns holds entries k*n to (k+1)*n -
// 1.
enum Plane : std::size_t { kCape = 0, kCin = 1, kLcl = 2, kLfc = 3 };

// Trimmed and lower-cased, so " ML " and "ml" select the same parcel and share one cache key.
std::string parcel_text(std::string_view text) { return to_lower_ascii(trim(text)); }

// The smaller of dewpoint and temperature. A NaN dewpoint fails the comparison and yields t.
double capped(double td, double t) { return td <= t ? td : t; }

// Packs per-column results plane by plane, the layout that Plane indexes and split undoes: with n
// = 4, column 2's LFC lands at 3*4 + 2 = 14.
Result<std::vector<double>> stack_of(const std::vector<met::CapeCin>& columns) {
    const std::size_t n = columns.size();
    std::vector<double> out = fresh_doubles(kStackPlanes * n);
    for (std::size_t c = 0; c < n; ++c) {
        out[c] = columns[c].cape;
        out[n + c] = columns[c].cin;
        out[2 * n + c] = columns[c].lcl_height;
        out[3 * n + c] = columns[c].lfc_height;
    }
    return out;
}

// The cached stack of compute_cape_fields. The key names the time as well,
// so that a stack never serves another time when two threads share a file.
Result<SharedField> cape_stack(WrfFile& file, std::size_t t, std::string_view parcel_in, std::optional<double> top_m,
                               std::optional<double> lake_interp) {
    const std::string parcel = parcel_text(parcel_in);
    const std::size_t nz = file.nz(), plane = file.ny() * file.nx();
    // For a mixed-layer parcel at time 3, with no top and no lake correction, this yields
    // "cape_stack_ml_full_none_3".
    const std::string key = key_join("cape_stack", parcel, top_m ? key_bits(*top_m) : std::string("full"),
                                     key_lake(lake_interp), std::to_string(t));
    return cached_product(file, key, kStackPlanes * plane, [&]() -> Result<std::vector<double>> {
        auto in = fetch(file, t, &WrfFile::full_pressure, &WrfFile::temperature_c, &WrfFile::qvapor,
                        &WrfFile::height_agl, &WrfFile::psfc);
        if (!in) return std::unexpected(in.error());
        const auto& [pf, tcf, qf, zf, psf] = *in;
        auto t2 = file.t2_for_lakes(t, lake_interp);
        if (!t2) return std::unexpected(t2.error());
        auto q2 = file.q2_for_lakes(t, lake_interp);
        if (!q2) return std::unexpected(q2.error());
        const double *p = pf->data(), *tc = tcf->data(), *q = qf->data(), *z = zf->data(), *ps = psf->data();
        const double *t2v = t2->data(), *q2v = q2->data();
        // Without a top height, a column whose first level has the lower pressure is flipped to
        // start at the surface. With a top height, the column keeps file order.
        const bool reorder = !top_m;
        auto fill = [&](std::size_t c, met::CapeColumn& col) {
            col.p.resize(nz);
            col.t.resize(nz);
            col.td.resize(nz);
            col.z.resize(nz);
            for (std::size_t k = 0; k < nz; ++k) {
                // Fields are level-major: level k of column c sits at k * plane + c.
                const std::size_t i = k * plane + c;
                col.p[k] = grid::hpa_point(p[i]);
                col.t[k] = tc[i];
                col.td[k] = humidity::dewpoint(col.p[k], q[i]);
                col.z[k] = z[i];
            }
            if (reorder && nz >= 2 && col.p[0] < col.p[nz - 1]) {
                std::reverse(col.p.begin(), col.p.end());
                std::reverse(col.t.begin(), col.t.end());
                std::reverse(col.td.begin(), col.td.end());
                std::reverse(col.z.begin(), col.z.end());
            }
            // Surface pressure is divided by 100 to match the hPa levels, and the 2-m temperature
            // is shifted from kelvin to degC.
            col.psfc = ps[c] / 100.0;
            col.tsfc = t2v[c] - kZeroCelsius;
            col.tdsfc = humidity::dewpoint(col.psfc, q2v[c]);
        };
        // The columns' results, packed into the four planes, become the cached value.
        return stack_of(met::compute_cape_cin(plane, fill, kMixedLayerDepth, kMostUnstableDepth, top_m, parcel));
    });
}

// Copies each of the four planes out of the shared stack, so callers own their fields.
CapeFields split(const std::vector<double>& stack, std::size_t plane) {
    return {plane_copy(stack, kCape, plane), plane_copy(stack, kCin, plane), plane_copy(stack, kLcl, plane),
            plane_copy(stack, kLfc, plane)};
}

// Refuses custom parcel values that cannot be hPa and degC.
Result<void> check_custom_parcel(const ComputeOpts& opts) {
    // The lower bound is excluded and the upper one included. A NaN fails both comparisons and is
    // refused too. A pressure of 85000 (Pa) or a temperature of 300 (K) is refused.
    const auto outside = [](double v, double lo, double hi) { return !(v > lo && v <= hi); };
    const auto refuse = [](const char* name, double v, const char* unit, double lo, double hi) {
        return fail(ErrorKind::InvalidParam, std::string(name) + " must be in " + unit + ", above " +
                                                 format_shortest(lo) + " and at most " + format_shortest(hi) +
                                                 "; got " + format_shortest(v));
    };
    // Only the first value out of range is reported.
    if (outside(*opts.parcel_pressure, kParcelPressureMin, kParcelPressureMax)) {
        return refuse("parcel_pressure", *opts.parcel_pressure, "hPa", kParcelPressureMin, kParcelPressureMax);
    }
    if (outside(*opts.parcel_temperature, kParcelTemperatureMin, kParcelTemperatureMax)) {
        return refuse("parcel_temperature", *opts.parcel_temperature, "degC", kParcelTemperatureMin,
                      kParcelTemperatureMax);
    }
    if (outside(*opts.parcel_dewpoint, kParcelTemperatureMin, kParcelTemperatureMax)) {
        return refuse("parcel_dewpoint", *opts.parcel_dewpoint, "degC", kParcelTemperatureMin,
                      kParcelTemperatureMax);
    }
    return {};
}

// All three values are needed; a partial set silently falls back to the named parcel type.
bool custom_parcel(const ComputeOpts& opts) {
    return opts.parcel_pressure && opts.parcel_temperature && opts.parcel_dewpoint;
}

// The custom parcel: lifted from (parcel_pressure, parcel_temperature,
// parcel_dewpoint) through the model levels at or above its pressure. Not
// cached: the key would be three arbitrary doubles.
Result<CapeFields> compute_cape_fields_custom(WrfFile& file, std::size_t t, const ComputeOpts& opts,
                                              std::optional<double> top_m) {
    auto in = read_model_levels(file, t, true);
    if (!in) return std::unexpected(in.error());
    const std::size_t nz = in->nz, plane = in->plane;
    const double *p = in->p_hpa->data(), *tc = in->tc->data(), *q = in->q->data(), *z = in->z_agl->data();
    const double pp = *opts.parcel_pressure, pt = *opts.parcel_temperature, pd = *opts.parcel_dewpoint;
    // Only levels at or above the parcel's pressure (p <= pp) enter the column, and a NaN pressure
    // fails the test and is dropped. The parcel itself stands in for the surface, which is why
    // compute_cape_cin is asked for a surface-based parcel.
    auto fill = [&](std::size_t c, met::CapeColumn& col) {
        col.p.clear();
        col.t.clear();
        col.td.clear();
        col.z.clear();
        for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t i = k * plane + c;
            if (!(p[i] <= pp)) continue;
            col.p.push_back(p[i]);
            col.t.push_back(tc[i]);
            col.td.push_back(humidity::dewpoint(p[i], q[i]));
            col.z.push_back(z[i]);
        }
        col.psfc = pp;
        col.tsfc = pt;
        col.tdsfc = pd;
    };
    auto stack = stack_of(met::compute_cape_cin(plane, fill, kMixedLayerDepth, kMostUnstableDepth, top_m, "sb"));
    if (!stack) return std::unexpected(stack.error());
    return split(*stack, plane);
}

Result<std::vector<double>> stack_plane(WrfFile& file, std::size_t t, const ComputeOpts& opts,
                                        std::string_view parcel, Plane which) {
    // The top height goes through finite_option before the stack is looked up. The cached stack is
    // shared, and only the requested plane is copied.
    auto top = finite_option(opts.top_m, "top_m");
    if (!top) return std::unexpected(top.error());
    auto stack = cape_stack(file, t, parcel, *top, opts.lake_interp);
    if (!stack) return std::unexpected(stack.error());
    return plane_copy(**stack, which, file.ny() * file.nx());
}

// The custom parcel after its own checks and the finite top.
Result<CapeFields> checked_custom_fields(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    // The parcel's range check runs before the top check, so a bad parcel is reported first.
    if (auto ok = check_custom_parcel(opts); !ok) return std::unexpected(ok.error());
    auto top = finite_option(opts.top_m, "top_m");
    if (!top) return std::unexpected(top.error());
    return compute_cape_fields_custom(file, t, opts, *top);
}

Result<std::vector<double>> resolved_plane(WrfFile& file, std::size_t t, const ComputeOpts& opts, Plane which) {
    // A named parcel defaults to surface-based.
    if (!custom_parcel(opts)) return stack_plane(file, t, opts, opts.parcel_type.value_or("sb"), which);
    auto fields = checked_custom_fields(file, t, opts);
    if (!fields) return std::unexpected(fields.error());
    // On the custom path any plane other than kCape yields CIN; both callers pass kCape or kCin.
    return which == kCape ? std::move(fields->cape) : std::move(fields->cin);
}

}  // namespace

// Concatenates the four fields in stack order (CAPE, CIN, LCL, LFC), the inverse of split.
std::vector<double> pack_cape_stack(const CapeFields& f) {
    std::vector<double> out;
    out.reserve(f.cape.size() + f.cin.size() + f.lcl.size() + f.lfc.size());
    for (const auto* part : {&f.cape, &f.cin, &f.lcl, &f.lfc}) out.insert(out.end(), part->begin(), part->end());
    return out;
}

Result<CapeFields> compute_cape_fields(WrfFile& file, std::size_t t, std::string_view parcel,
                                       std::optional<double> top_m, std::optional<double> lake_interp) {
    // The result comes from the cached stack, so a second call for the same parcel, top, lake
    // option and time copies instead of recomputing.
    auto stack = cape_stack(file, t, parcel, top_m, lake_interp);
    if (!stack) return std::unexpected(stack.error());
    return split(**stack, file.ny() * file.nx());
}

Result<CapeFields> resolve_cape_fields(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    // The custom parcel wins whenever all three of its values are set, whatever parcel_type says.
    if (custom_parcel(opts)) return checked_custom_fields(file, t, opts);
    auto top = finite_option(opts.top_m, "top_m");
    if (!top) return std::unexpected(top.error());
    return compute_cape_fields(file, t, opts.parcel_type.value_or("sb"), *top, opts.lake_interp);
}

Result<std::vector<double>> compute_limited_cape(WrfFile& file, std::size_t t, const ComputeOpts& opts,
                                                 std::string_view parcel, double top_m) {
    // The top is keyed exactly as given; the 3 and 6 km rows below pass 3000 or 6000 m.
    auto stack = cape_stack(file, t, parcel, top_m, opts.lake_interp);
    if (!stack) return std::unexpected(stack.error());
    return plane_copy(**stack, kCape, file.ny() * file.nx());
}

// ---- surface-augmented columns ----

Result<ModelLevels> read_model_levels(WrfFile& file, std::size_t t, bool with_heights) {
    auto in = fetch(file, t, &WrfFile::pressure_hpa, &WrfFile::temperature_c, &WrfFile::qvapor);
    if (!in) return std::unexpected(in.error());
    ModelLevels levels;
    std::tie(levels.p_hpa, levels.tc, levels.q) = std::move(*in);
    // Heights are read only when asked for. Without them z_agl stays empty and put_tile writes NaN
    // heights.
    if (with_heights) {
        auto z = file.height_agl(t);
        if (!z) return std::unexpected(z.error());
        levels.z_agl = std::move(*z);
    }
    levels.nz = file.nz();
    levels.plane = file.ny() * file.nx();
    return levels;
}

void ModelLevels::put(std::size_t c, ThermoColumn& out, std::size_t at, bool cap) const {
    put_tile(c, 1, &out, at, cap);
}

// Writes levels 0..nz-1 of columns c0..c0+m-1 into out[j] at positions at..at+nz-1. Each out
// column must already hold at least at + nz entries.
void ModelLevels::put_tile(std::size_t c0, std::size_t m, ThermoColumn* out, std::size_t at, bool cap) const {
    const double *p = p_hpa->data(), *t = tc->data(), *w = q->data();
    const double* z = z_agl ? z_agl->data() : nullptr;
    // Level by level across the tile: neighbouring columns share cache lines
    // and pages of each level, where one column alone strides a plane apart.
    for (std::size_t k = 0; k < nz; ++k) {
        const std::size_t row = k * plane + c0;
        for (std::size_t j = 0; j < m; ++j) {
            const std::size_t i = row + j;
            const double td = humidity::dewpoint(p[i], w[i]);
            ThermoColumn& o = out[j];
            o.p[at + k] = p[i];
            o.t[at + k] = t[i];
            // cap is false for per-level CAPE and for the EL search, which keep the model's
            // dewpoints.
            o.td[at + k] = cap ? capped(td, t[i]) : td;
            o.z[at + k] = z ? z[i] : kNaN;
        }
    }
}

Result<ThermoInputs> read_thermo_inputs(WrfFile& file, std::size_t t, std::optional<double> lake_interp,
                                        bool with_heights) {
    // Each read returns on its first failure, so no partial inputs escape.
    auto levels = read_model_levels(file, t, with_heights);
    if (!levels) return std::unexpected(levels.error());
    ThermoInputs in;
    in.levels = std::move(*levels);
    auto ps = file.psfc(t);
    if (!ps) return std::unexpected(ps.error());
    in.psfc = std::move(*ps);
    auto t2 = file.t2_for_lakes(t, lake_interp);
    if (!t2) return std::unexpected(t2.error());
    in.t2 = std::move(*t2);
    auto q2 = file.q2_for_lakes(t, lake_interp);
    if (!q2) return std::unexpected(q2.error());
    in.q2 = std::move(*q2);
    return in;
}

namespace {

// The surface level (dewpoint capped at its temperature) followed by the
// model levels, whose dewpoints are capped when cap_levels: columns c0 ..
// c0 + m - 1 into out[0 .. m - 1].
void augmented_columns(const ThermoInputs& in, std::size_t c0, std::size_t m, ThermoColumn* out, bool cap_levels) {
    // Entry 0 is the surface (pressure in hPa, height 0 m above ground), and the model levels
    // follow at 1..nz, so each column has nz + 1 entries.
    const std::size_t n = in.levels.nz + 1;
    for (std::size_t j = 0; j < m; ++j) {
        const std::size_t c = c0 + j;
        ThermoColumn& o = out[j];
        o.p.resize(n);
        o.t.resize(n);
        o.td.resize(n);
        o.z.resize(n);
        o.p[0] = (*in.psfc)[c] / 100.0;
        o.t[0] = in.t2[c] - kZeroCelsius;
        // The surface dewpoint is always capped at its temperature, whatever cap_levels says.
        o.td[0] = capped(humidity::dewpoint(o.p[0], in.q2[c]), o.t[0]);
        o.z[0] = 0.0;
    }
    in.levels.put_tile(c0, m, out, 1, cap_levels);
}

void augmented_column(const ThermoInputs& in, std::size_t c, ThermoColumn& out, bool cap_levels) {
    augmented_columns(in, c, 1, &out, cap_levels);
}

}  // namespace

void build_surface_augmented_thermo_column(const ThermoInputs& in, std::size_t c, ThermoColumn& out) {
    augmented_column(in, c, out, true);
}

void build_surface_augmented_thermo_columns(const ThermoInputs& in, std::size_t c0, std::size_t m, ThermoColumn* out) {
    augmented_columns(in, c0, m, out, true);
}

// ---- effective inflow layer ----

std::optional<EffectiveLayerGrid> EffectiveLayerGrid::from_stacked(SharedField values, std::size_t columns) {
    // Refuses a missing stack, or one whose length is not kLayerFields values per column.
    if (!values || values->size() != kLayerFields * columns) return std::nullopt;
    EffectiveLayerGrid grid;
    grid.values_ = std::move(values);
    grid.columns_ = columns;
    return grid;
}

std::optional<EffectiveLayer> EffectiveLayerGrid::layer(std::size_t column) const {
    if (column >= columns_) return std::nullopt;
    const double* v = values_->data() + kLayerFields * column;
    // A NaN base marks a column with no effective layer: the stack starts all NaN, and such
    // columns are skipped when it is filled.
    if (std::isnan(v[0])) return std::nullopt;
    EffectiveLayer layer{static_cast<std::size_t>(v[0]), v[1], v[2], v[3], std::nullopt};
    // A nonzero v[4] marks an equilibrium level whose height is v[5].
    if (v[4] != 0.0) layer.el_height = v[5];
    return layer;
}

Result<EffectiveLayerGrid> effective_inflow_layer_grid(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    const std::size_t plane = file.ny() * file.nx();
    // The key names only the time and the lake option, because the layer always uses surface-based
    // parcels with no top, so no other option changes it.
    const std::string key = key_join("effective_layer_stack", std::to_string(t), key_lake(opts.lake_interp));
    auto stacked = cached_product(file, key, kLayerFields * plane, [&]() -> Result<std::vector<double>> {
        auto in = read_thermo_inputs(file, t, opts.lake_interp, true);
        if (!in) return std::unexpected(in.error());
        // Starts as NaN, so columns without a qualifying level read as having no layer.
        std::vector<double> out(kLayerFields * plane, kNaN);
        // Each worker reuses one column and one CAPE scratch across its range, so nothing is
        // reallocated per column.
        struct Worker {
            ThermoColumn column;
            met::CapeScratch scratch;
        };
        parallel::PerWorker<Worker> workers;
        parallel::parallel_for_range(plane, [&](std::size_t b, std::size_t e) {
            Worker& w = workers.local();
            for (std::size_t c = b; c < e; ++c) {
                build_surface_augmented_thermo_column(*in, c, w.column);
                const ThermoColumn& col = w.column;
                const std::size_t n = col.p.size();
                const auto from = [&](const std::vector<double>& v, std::size_t i) {
                    return met::Column(v.data() + i, n - i);
                };
                bool found = false;
                std::size_t base = 0, top = 0, best_level = 0;
                double best = 0.0;
                // A surface-based parcel is lifted from each entry i through the entries from i
                // on, and i + 1 < n leaves at least two. The layer is the first unbroken run of
                // qualifying levels, and the first failure after it ends the search. Within the
                // run the largest CAPE wins, ties keeping the lower index: levels 1..3 with CAPE
                // 500, 800, 800, then a failing level 4, give base 1, top 3 and best 800 at level
                // 2.
                for (std::size_t i = 0; i + 1 < n; ++i) {
                    const met::CapeCin r = met::cape_cin_core(
                        from(col.p, i), from(col.t, i), from(col.td, i), from(col.z, i), col.p[i], col.t[i],
                        col.td[i], kMixedLayerDepth, kMostUnstableDepth, std::nullopt, "sb", w.scratch);
                    const bool qualifies = r.cape >= kEffectiveMinCape && r.cin >= kEffectiveMinCin;
                    if (!qualifies) {
                        if (found) break;
                        continue;
                    }
                    if (!found || r.cape > best) {
                        best = r.cape;
                        best_level = i;
                    }
                    if (!found) base = i;
                    found = true;
                    top = i;
                }
                if (!found) continue;
                double flag = 0.0, el_height = kNaN;
                // The equilibrium level of the parcel from the best level is turned into a height
                // on the whole column. The flag stays 0 and the height NaN when none is found.
                if (best_level + 1 < n) {
                    const auto level = met::el(from(col.p, best_level), from(col.t, best_level),
                                               from(col.td, best_level));
                    if (level && level->pressure > 0.0) {
                        flag = 1.0;
                        el_height = met::get_height_at_pres(col.p, col.z, level->pressure);
                    }
                }
                // Six slots per column: base index, base height, top height, best CAPE, EL flag
                // and EL height.
                double* o = out.data() + kLayerFields * c;
                o[0] = static_cast<double>(base);
                o[1] = col.z[base];
                o[2] = col.z[top];
                o[3] = best;
                o[4] = flag;
                o[5] = el_height;
            }
        });
        return out;
    });
    if (!stacked) return std::unexpected(stacked.error());
    auto grid = EffectiveLayerGrid::from_stacked(*stacked, plane);
    // A stack of the wrong size surfaces as a compute error.
    if (!grid) return fail(ErrorKind::Compute, "effective inflow layer has an unexpected size");
    return *grid;
}

Result<SharedField> mu_parcel_mixing_ratio_field(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    const std::size_t plane = file.ny() * file.nx();
    const std::string key = key_join("mu_parcel_mixing_ratio", std::to_string(t), key_lake(opts.lake_interp));
    return cached_product(file, key, plane, [&]() -> Result<std::vector<double>> {
        // Heights are not read: the most-unstable parcel needs only pressure, temperature and
        // dewpoint.
        auto in = read_thermo_inputs(file, t, opts.lake_interp, false);
        if (!in) return std::unexpected(in.error());
        std::vector<double> out = fresh_doubles(plane);
        parallel::PerWorker<ThermoColumn> columns;
        parallel::parallel_for_range(plane, [&](std::size_t b, std::size_t e) {
            ThermoColumn& col = columns.local();
            for (std::size_t c = b; c < e; ++c) {
                build_surface_augmented_thermo_column(*in, c, col);
                const std::size_t n = col.p.size();
                // Flipped to start at the highest pressure when the first entry has the lower
                // pressure. z is left as it is, since it is not used.
                if (n >= 2 && col.p[0] < col.p[n - 1]) {
                    std::reverse(col.p.begin(), col.p.end());
                    std::reverse(col.t.begin(), col.t.end());
                    std::reverse(col.td.begin(), col.td.end());
                }
                const met::Parcel parcel = met::get_most_unstable_parcel(col.p, col.t, col.td, kMostUnstableDepth);
                out[c] = met::mixing_ratio_gkg(parcel.pressure, parcel.dewpoint);
            }
        });
        return out;
    });
}

// ---- rows ----

Result<std::vector<double>> compute_sbcape(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    // Fixed-parcel rows ignore parcel_type and any custom parcel, but keep top_m and the lake
    // option.
    return stack_plane(f, t, o, "sb", kCape);
}
Result<std::vector<double>> compute_sbcin(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return stack_plane(f, t, o, "sb", kCin);
}
Result<std::vector<double>> compute_mlcape(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return stack_plane(f, t, o, "ml", kCape);
}
Result<std::vector<double>> compute_mlcin(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return stack_plane(f, t, o, "ml", kCin);
}
Result<std::vector<double>> compute_mucape(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return stack_plane(f, t, o, "mu", kCape);
}
Result<std::vector<double>> compute_mucin(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return stack_plane(f, t, o, "mu", kCin);
}
Result<std::vector<double>> compute_sb3cape(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "sb", 3000.0);
}
Result<std::vector<double>> compute_ml3cape(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "ml", 3000.0);
}
Result<std::vector<double>> compute_mu3cape(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "mu", 3000.0);
}
Result<std::vector<double>> compute_sb6cape(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "sb", 6000.0);
}
Result<std::vector<double>> compute_ml6cape(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "ml", 6000.0);
}
Result<std::vector<double>> compute_mu6cape(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return compute_limited_cape(f, t, o, "mu", 6000.0);
}
// LCL and LFC follow parcel_type (surface-based by default) but never the custom parcel.
Result<std::vector<double>> compute_lcl(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return stack_plane(f, t, o, o.parcel_type.value_or("sb"), kLcl);
}
Result<std::vector<double>> compute_lfc(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return stack_plane(f, t, o, o.parcel_type.value_or("sb"), kLfc);
}

// Defaults to a mixed-layer parcel and returns all four planes of the stack, copied so the cached
// one stays untouched.
Result<std::vector<double>> compute_cape2d(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    auto top = finite_option(opts.top_m, "top_m");
    if (!top) return std::unexpected(top.error());
    auto stack = cape_stack(file, t, opts.parcel_type.value_or("ml"), *top, opts.lake_interp);
    if (!stack) return std::unexpected(stack.error());
    return fresh_copy(**stack);
}

Result<std::vector<double>> compute_cape_generic(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return resolved_plane(f, t, o, kCape);
}
Result<std::vector<double>> compute_cin_generic(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return resolved_plane(f, t, o, kCin);
}

Result<std::vector<double>> compute_el(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    // Normalized like the cached path, so " MU " picks the most-unstable parcel.
    const std::string parcel = parcel_text(opts.parcel_type.value_or("sb"));
    // No lake correction: the plain 2-m fields.
    auto in = read_thermo_inputs(file, t, std::nullopt, true);
    if (!in) return std::unexpected(in.error());
    const std::size_t nz = in->levels.nz, plane = in->levels.plane;
    // Columns with no equilibrium level, or with fewer than two profile points, stay 0.
    std::vector<double> out(plane, 0.0);
    struct Worker {
        ThermoColumn search, profile;
    };
    parallel::PerWorker<Worker> workers;
    parallel::parallel_for_range(plane, [&](std::size_t b, std::size_t e) {
        Worker& w = workers.local();
        ThermoColumn& s = w.search;
        ThermoColumn& pr = w.profile;
        for (std::size_t c = b; c < e; ++c) {
            // The model levels' dewpoints stay uncapped here.
            augmented_column(*in, c, s, false);
            met::Parcel parcel_at{s.p[0], s.t[0], s.td[0]};
            // "ml" and "mu" pick their parcel from the search column; any other text, "sb"
            // included, lifts from the surface entry.
            if (parcel == "ml") {
                parcel_at = met::get_mixed_layer_parcel(s.p, s.t, s.td, kMixedLayerDepth);
            } else if (parcel == "mu") {
                parcel_at = met::get_most_unstable_parcel(s.p, s.t, s.td, kMostUnstableDepth);
            }
            pr.p.assign(1, parcel_at.pressure);
            pr.t.assign(1, parcel_at.temperature);
            pr.td.assign(1, parcel_at.dewpoint);
            // The profile is the parcel followed by the model levels at pressures strictly below
            // the parcel's. The surface entry k = 0 is never added.
            for (std::size_t k = 1; k <= nz; ++k) {
                if (!(s.p[k] < parcel_at.pressure)) continue;
                pr.p.push_back(s.p[k]);
                pr.t.push_back(s.t[k]);
                pr.td.push_back(s.td[k]);
            }
            if (pr.p.size() < 2) continue;
            const auto level = met::el(pr.p, pr.t, pr.td);
            // The EL pressure becomes a height on the full search column, with the surface
            // included at 0 m.
            if (level && level->pressure > 0.0) out[c] = met::get_height_at_pres(s.p, s.z, level->pressure);
        }
    });
    return out;
}

// Per-level CAPE: a surface-based parcel is lifted from each level k that has at least one level
// after it, in file order and with uncapped dewpoints, and the last level keeps 0. With nz = 40
// that is 39 lifts per column.
Result<std::vector<double>> compute_cape3d(WrfFile& file, std::size_t t, const ComputeOpts&) {
    auto in = read_model_levels(file, t, true);
    if (!in) return std::unexpected(in.error());
    const std::size_t nz = in->nz, plane = in->plane;
    std::vector<double> out(nz * plane, 0.0);
    struct Worker {
        ThermoColumn column;
        met::CapeScratch scratch;
    };
    parallel::PerWorker<Worker> workers;
    // Up to nz parcels per column: columns are spread over the pool.
    parallel::parallel_for_range(plane, [&](std::size_t b, std::size_t e) {
        Worker& w = workers.local();
        ThermoColumn& col = w.column;
        for (std::size_t c = b; c < e; ++c) {
            col.p.resize(nz);
            col.t.resize(nz);
            col.td.resize(nz);
            col.z.resize(nz);
            // Offset 0, with no surface entry and with dewpoints left uncapped.
            in->put(c, col, 0, false);
            for (std::size_t k = 0; k + 2 <= nz; ++k) {
                const std::size_t m = nz - k;
                const met::CapeCin r = met::cape_cin_core(
                    met::Column(col.p.data() + k, m), met::Column(col.t.data() + k, m),
                    met::Column(col.td.data() + k, m), met::Column(col.z.data() + k, m), col.p[k], col.t[k],
                    col.td[k], kMixedLayerDepth, kMostUnstableDepth, std::nullopt, "sb", w.scratch);
                out[k * plane + c] = r.cape;
            }
        }
    });
    return out;
}

Result<std::vector<double>> compute_effective_inflow_layer(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    auto grid = effective_inflow_layer_grid(file, t, opts);
    if (!grid) return std::unexpected(grid.error());
    const std::size_t plane = grid->columns();
    // Two planes, base heights then top heights, with 0 where a column has no layer.
    std::vector<double> out(2 * plane, 0.0);
    for (std::size_t c = 0; c < plane; ++c) {
        if (auto layer = grid->layer(c)) {
            out[c] = layer->base_height;
            out[plane + c] = layer->top_height;
        }
    }
    return out;
}

Result<std::vector<double>> compute_effective_inflow_cape(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    auto grid = effective_inflow_layer_grid(file, t, opts);
    if (!grid) return std::unexpected(grid.error());
    const std::size_t plane = grid->columns();
    // The layer's largest CAPE, or 0 where there is no layer.
    std::vector<double> out(plane, 0.0);
    for (std::size_t c = 0; c < plane; ++c) {
        if (auto layer = grid->layer(c)) out[c] = layer->max_cape;
    }
    return out;
}

}  // namespace wrf::diag::cape
