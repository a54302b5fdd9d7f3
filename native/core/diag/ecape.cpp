#include "diag/ecape.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "base/buffer.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"
#include "diag/cache.hpp"
#include "diag/inputs.hpp"
#include "diag/wind.hpp"

namespace wrf::diag::ecape {

namespace {

using ::ecape::CapeType;
using ::ecape::StormMotionType;

constexpr double kMixedLayerDepth = 10000.0;           // Pa
constexpr double kInflowBottom = 0.0, kInflowTop = 1000.0;  // m above the surface
constexpr double kZeroCelsius = 273.15;
// Columns are costly (two ascents in 20 m steps); small tasks keep both
// workers busy to the end.
constexpr std::size_t kColumnGrain = 8;

enum Plane : std::size_t { kEcape = 0, kNcape = 1, kCape = 2, kCin = 3, kLfc = 4, kEl = 5 };

constexpr const char* kCustomParcel =
    "ecape variables do not support custom parcel thermodynamics; use parcel_type=\"sb\", \"ml\", or \"mu\"";

struct CheckedOptions {
    CapeType parcel;
    StormMotionType motion;
};

Result<CheckedOptions> check_options(const ComputeOpts& opts, std::size_t plane) {
    if (opts.parcel_pressure || opts.parcel_temperature || opts.parcel_dewpoint) {
        return fail(ErrorKind::InvalidParam, kCustomParcel);
    }
    if (opts.storm_motion_method && !opts.storm_motion) {
        return fail(ErrorKind::InvalidParam,
                    "ecape variables do not use storm_motion_method; use storm_motion for an explicit vector or "
                    "storm_motion_type=\"bunkers_rm\"|\"bunkers_lm\"|\"mean_wind\"");
    }
    if (opts.top_m || opts.bottom_m || opts.depth_m || opts.bottom_p || opts.top_p) {
        return fail(ErrorKind::InvalidParam,
                    "ecape variables do not support CAPE/SRH layer-bound options like top_m, bottom_m, depth_m, "
                    "bottom_p, or top_p");
    }
    const std::string parcel_text = opts.parcel_type.value_or("sb");
    auto parcel = CapeType::parse_normalized(parcel_text);
    if (!parcel) {
        return fail(ErrorKind::InvalidParam,
                    "unsupported ECAPE parcel_type '" + parcel_text + "'; expected 'sb', 'ml', or 'mu'");
    }
    if (*parcel == CapeType::UserDefined) return fail(ErrorKind::InvalidParam, kCustomParcel);
    const std::string motion_text = opts.storm_motion_type.value_or("right_moving");
    auto motion = StormMotionType::parse_normalized(motion_text);
    if (!motion) {
        return fail(ErrorKind::InvalidParam, "unsupported ECAPE storm_motion_type '" + motion_text +
                                                 "'; expected 'bunkers_rm', 'bunkers_lm', or 'mean_wind'");
    }
    // The Python layer sizes the grids; a caller of the engine may not.
    if (opts.storm_motion) {
        if (const auto* field = std::get_if<StormMotionField>(&*opts.storm_motion);
            field && (field->u.size() != plane || field->v.size() != plane)) {
            return fail(ErrorKind::InvalidParam, "storm_motion grids must hold " + std::to_string(plane) +
                                                     " values each, got " + std::to_string(field->u.size()) +
                                                     " and " + std::to_string(field->v.size()));
        }
    }
    return CheckedOptions{*parcel, *motion};
}

// Dewpoint (K) from pressure (Pa) and mixing ratio, at most the temperature.
double column_dewpoint(double p, double w, double t) {
    const double wp = std::max(w, 0.0);
    const double e = std::max(p / 100.0 * wp / (wp + 0.622), 0.001);
    const double ln_e = std::log(e);
    const double td = (243.5 * ln_e - 440.8) / (19.48 - ln_e) + kZeroCelsius;
    return std::min(td, t);
}

const char* parcel_token(CapeType parcel) {
    switch (parcel) {
        case CapeType::MostUnstable:
            return "mu";
        case CapeType::MixedLayer:
            return "ml";
        default:
            return "sb";
    }
}

const char* motion_token(StormMotionType motion) {
    switch (motion) {
        case StormMotionType::RightMoving:
            return "bunkers_rm";
        case StormMotionType::LeftMoving:
            return "bunkers_lm";
        case StormMotionType::MeanWind:
            return "mean_wind";
        default:
            return "user_defined";
    }
}

// Every column through the parcel model; the stack of the six planes.
Result<std::vector<double>> compute_stack(WrfFile& file, std::size_t t, const ComputeOpts& opts,
                                          const CheckedOptions& checked) {
    auto thermo = fetch(file, t, &WrfFile::full_pressure, &WrfFile::temperature, &WrfFile::qvapor,
                        &WrfFile::height_agl, &WrfFile::psfc);
    if (!thermo) return std::unexpected(thermo.error());
    const auto& [pf, tf, qf, zf, psf] = *thermo;
    auto t2 = file.t2_for_lakes(t, opts.lake_interp);
    if (!t2) return std::unexpected(t2.error());
    auto q2 = file.q2_for_lakes(t, opts.lake_interp);
    if (!q2) return std::unexpected(q2.error());
    auto winds = fetch(file, t, &WrfFile::u_destag, &WrfFile::v_destag, &WrfFile::u10, &WrfFile::v10,
                       &WrfFile::sinalpha, &WrfFile::cosalpha, &WrfFile::xlat);
    if (!winds) return std::unexpected(winds.error());
    const auto& [uf, vf, u10f, v10f, sinf, cosf, latf] = *winds;

    const std::size_t nz = file.nz(), plane = file.ny() * file.nx();
    const auto [ue, ve] = wind::rotate_to_earth(*uf, *vf, *cosf, *sinf, *latf, plane);
    const auto [u10e, v10e] = wind::rotate_to_earth(*u10f, *v10f, *cosf, *sinf, *latf, plane);

    ::ecape::ParcelModelOptions base;
    base.mixed_layer_depth = kMixedLayerDepth;
    base.inflow_bottom = kInflowBottom;
    base.inflow_top = kInflowTop;
    base.entrainment_rate = opts.entrainment_rate;
    base.pseudoadiabatic = opts.pseudoadiabatic;
    base.cape_type = checked.parcel;
    base.storm_motion_type = checked.motion;
    const StormMotionField* motion_field = nullptr;
    if (opts.storm_motion) {
        base.storm_motion_type = StormMotionType::UserDefined;
        if (const auto* uniform = std::get_if<StormMotionUniform>(&*opts.storm_motion)) {
            base.storm_motion_u = uniform->u;
            base.storm_motion_v = uniform->v;
        } else {
            motion_field = &std::get<StormMotionField>(*opts.storm_motion);
        }
    }

    const double *p = pf->data(), *tk = tf->data(), *q = qf->data(), *z = zf->data(), *ps = psf->data();
    const double *t2v = t2->data(), *q2v = q2->data();
    std::vector<EcapeColumnResult> results(plane);
    parallel::PerWorker<EcapeColumnProfile> scratch([nz] {
        EcapeColumnProfile column;
        column.reserve(nz + 1);
        return column;
    });
    parallel::parallel_for(
        plane,
        [&](std::size_t c) {
            EcapeColumnProfile& column = scratch.local();
            column.clear();
            push_level(column, ps[c], 0.0, t2v[c], column_dewpoint(ps[c], q2v[c], t2v[c]), u10e[c], v10e[c]);
            for (std::size_t k = 0; k < nz; ++k) {
                const std::size_t i = k * plane + c;
                push_level(column, p[i], z[i], tk[i], column_dewpoint(p[i], q[i], tk[i]), ue[i], ve[i]);
            }
            ::ecape::ParcelModelOptions options = base;
            if (motion_field) {
                options.storm_motion_u = motion_field->u[c];
                options.storm_motion_v = motion_field->v[c];
            }
            results[c] = ecape_column(column, options);
        },
        kColumnGrain);

    std::size_t insufficient = 0, solver_errors = 0;
    for (const EcapeColumnResult& r : results) {
        insufficient += r.status == EcapeColumnStatus::InsufficientColumn;
        solver_errors += r.status == EcapeColumnStatus::SolverError;
    }
    if (auto ok = check_ecape_failures(insufficient, solver_errors, opts.ecape_strict.value_or(false)); !ok) {
        return std::unexpected(ok.error());
    }
    std::vector<double> stack = fresh_doubles(kEcapePlanes * plane);
    for (std::size_t c = 0; c < plane; ++c) {
        for (std::size_t k = 0; k < kEcapePlanes; ++k) stack[k * plane + c] = results[c].values[k];
    }
    return stack;
}

Result<SharedField> ecape_stack(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    const std::size_t plane = file.ny() * file.nx();
    auto checked = check_options(opts, plane);
    if (!checked) return std::unexpected(checked.error());
    // The time is part of the stored key, as for the other stacks, so that a
    // stack never serves another time when two threads share a file.
    std::optional<std::string> key = ecape_cache_key(opts, checked->parcel, checked->motion);
    if (key) *key = key_join(*key, std::to_string(t));
    return cached_product(file, key, kEcapePlanes * plane, [&]() { return compute_stack(file, t, opts, *checked); });
}

// One plane of the stack, the caller's own copy.
Result<std::vector<double>> plane_of(WrfFile& file, std::size_t t, const ComputeOpts& opts, Plane which) {
    auto stack = ecape_stack(file, t, opts);
    if (!stack) return std::unexpected(stack.error());
    return plane_copy(**stack, which, file.ny() * file.nx());
}

}  // namespace

void EcapeColumnProfile::reserve(std::size_t levels) {
    for (auto* list : {&p, &z, &t, &td, &u, &v}) list->reserve(levels);
}

void EcapeColumnProfile::clear() {
    for (auto* list : {&p, &z, &t, &td, &u, &v}) list->clear();
}

void push_level(EcapeColumnProfile& column, double p, double z, double t, double td, double u, double v) {
    if (!(std::isfinite(p) && std::isfinite(z) && std::isfinite(t) && std::isfinite(td) && std::isfinite(u) &&
          std::isfinite(v))) {
        return;
    }
    if (!column.p.empty() && !(p < column.p.back() && z > column.z.back())) return;
    column.p.push_back(p);
    column.z.push_back(z);
    column.t.push_back(t);
    column.td.push_back(std::min(td, t));
    column.u.push_back(u);
    column.v.push_back(v);
}

EcapeColumnResult ecape_column(const EcapeColumnProfile& column, const ::ecape::ParcelModelOptions& options) {
    EcapeColumnResult out;
    if (column.size() < 2) return out;
    auto r = ::ecape::calc_ecape_parcel(column.z, column.p, column.t, column.td, column.u, column.v, options);
    if (!r) {
        out.status = EcapeColumnStatus::SolverError;
        return out;
    }
    out.status = EcapeColumnStatus::Success;
    out.values = {r->ecape, r->ncape, r->cape, r->cin, r->lfc_height.value_or(0.0), r->el_height.value_or(0.0)};
    return out;
}

std::optional<std::string> ecape_cache_key(const ComputeOpts& opts, CapeType parcel, StormMotionType storm_motion) {
    std::string motion = "default";
    if (opts.storm_motion) {
        const auto* uniform = std::get_if<StormMotionUniform>(&*opts.storm_motion);
        if (!uniform) return std::nullopt;
        motion = key_join("uniform", key_bits(uniform->u), key_bits(uniform->v));
    }
    const std::string motion_type = opts.storm_motion ? "user_defined" : motion_token(storm_motion);
    const std::string rate = opts.entrainment_rate ? key_bits(*opts.entrainment_rate) : "auto";
    const std::string pseudo = !opts.pseudoadiabatic ? "default" : *opts.pseudoadiabatic ? "1" : "0";
    const std::string lake = opts.lake_interp ? key_bits(*opts.lake_interp) : "none";
    return key_join("ecape_stack", parcel_token(parcel), motion_type, rate, pseudo, lake, motion,
                    std::string(opts.ecape_strict.value_or(false) ? "strict" : "silent"));
}

std::vector<double> pack_ecape_stack(const EcapeFields& f) {
    std::vector<double> out;
    out.reserve(f.ecape.size() + f.ncape.size() + f.cape.size() + f.cin.size() + f.lfc.size() + f.el.size());
    for (const auto* part : {&f.ecape, &f.ncape, &f.cape, &f.cin, &f.lfc, &f.el}) {
        out.insert(out.end(), part->begin(), part->end());
    }
    return out;
}

Result<void> check_ecape_failures(std::size_t insufficient, std::size_t solver_errors, bool strict) {
    const std::size_t total = insufficient + solver_errors;
    if (!strict || total == 0) return {};
    return fail(ErrorKind::Compute, "ECAPE strict mode found " + std::to_string(total) + " failed columns (" +
                                        std::to_string(insufficient) + " insufficient-column, " +
                                        std::to_string(solver_errors) +
                                        " solver-error); default mode silently zero-fills these columns");
}

Result<EcapeFields> compute_ecape_fields(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    auto stack = ecape_stack(file, t, opts);
    if (!stack) return std::unexpected(stack.error());
    const std::size_t plane = file.ny() * file.nx();
    return EcapeFields{plane_copy(**stack, kEcape, plane), plane_copy(**stack, kNcape, plane),
                       plane_copy(**stack, kCape, plane),  plane_copy(**stack, kCin, plane),
                       plane_copy(**stack, kLfc, plane),   plane_copy(**stack, kEl, plane)};
}

Result<std::vector<double>> compute_ecape(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    return plane_of(file, t, opts, kEcape);
}
Result<std::vector<double>> compute_ncape(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    return plane_of(file, t, opts, kNcape);
}
Result<std::vector<double>> compute_ecape_cape(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    return plane_of(file, t, opts, kCape);
}
Result<std::vector<double>> compute_ecape_cin(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    return plane_of(file, t, opts, kCin);
}
Result<std::vector<double>> compute_ecape_lfc(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    return plane_of(file, t, opts, kLfc);
}
Result<std::vector<double>> compute_ecape_el(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    return plane_of(file, t, opts, kEl);
}

}  // namespace wrf::diag::ecape
