#include "diag/srh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "base/buffer.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"
#include "diag/cache.hpp"
#include "diag/cape.hpp"
#include "diag/inputs.hpp"
#include "file/grid.hpp"
#include "met/composite.hpp"
#include "met/wind.hpp"

namespace wrf::diag::srh {

namespace {

using met::composite::WindColumn;
using met::wind::Column;

constexpr double kDefaultDepth = 3000.0;  // m
constexpr double kDefaultTop = 6000.0;    // m
// The strict RIP helicity: its steering layer runs from 3 km to at most
// 10 km above ground, and the storm moves at 75 % of the mean wind, turned
// 30 degrees to the right (to the left south of the equator).
constexpr double kRipSteeringBottom = 3000.0;
constexpr double kRipSteeringTop = 10000.0;
constexpr double kRipSpeedFactor = 0.75;
constexpr double kRipTurn = 30.0;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kPi = 3.14159265358979323846;
// Columns of the strict RIP helicity gathered at a time: long runs of each
// level, so that the reads stream, in scratch that stays in cache.
constexpr std::size_t kRipBlock = 256;
// Scratch levels this far apart: not a power of two, so that the levels of
// one column do not all fall into the same few cache sets.
constexpr std::size_t kRipPitch = kRipBlock + 8;

bool non_pressure_weighted(const ComputeOpts& opts) {
    return opts.storm_motion_method == StormMotionMethod::NonPressureWeighted;
}

// The columns of one time with the surface level first: the 10-m wind at
// height 0 and surface pressure, then the model levels. Winds earth-relative
// unless read grid-relative.
struct Profile {
    SharedField u, v, cosa, sina, z, p, psfc, lat, u10, v10;
    std::size_t nz = 0, plane = 0;

    std::size_t levels() const { return nz + 1; }

    // Columns first .. first + cols.size() - 1, read level by level.
    void fill_block(std::size_t first, std::span<WindColumn> cols) const {
        const std::size_t n = levels(), m = cols.size();
        std::array<double, met::composite::kColumnBlock> co{}, s{};
        for (std::size_t i = 0; i < m; ++i) {
            const std::size_t c = first + i;
            WindColumn& col = cols[i];
            col.u.resize(n);
            col.v.resize(n);
            col.h.resize(n);
            col.p.resize(p ? n : 0);
            col.latitude = lat ? (*lat)[c] : std::numeric_limits<double>::quiet_NaN();
            if (cosa) {
                co[i] = (*cosa)[c];
                s[i] = (*lat)[c] < 0.0 ? -(*sina)[c] : (*sina)[c];
            }
            put(col, 0, (*u10)[c], (*v10)[c], co[i], s[i]);
            col.h[0] = 0.0;
            if (p) col.p[0] = (*psfc)[c] / 100.0;
        }
        const double *uu = u->data(), *vv = v->data(), *zz = z->data();
        const double* pp = p ? p->data() : nullptr;
        for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t at = k * plane + first;
            for (std::size_t i = 0; i < m; ++i) {
                put(cols[i], k + 1, uu[at + i], vv[at + i], co[i], s[i]);
                cols[i].h[k + 1] = zz[at + i];
            }
            if (pp) {
                for (std::size_t i = 0; i < m; ++i) cols[i].p[k + 1] = pp[at + i];
            }
        }
    }

private:
    void put(WindColumn& col, std::size_t k, double a, double b, double co, double s) const {
        if (!cosa) {
            col.u[k] = a;
            col.v[k] = b;
            return;
        }
        col.u[k] = a * co - b * s;
        col.v[k] = b * co + a * s;
    }
};

// f(column, scratch) for every column on the worker pool, the columns read
// in blocks.
template <class F>
void each_column(const Profile& pr, F&& f) {
    constexpr std::size_t kBlock = met::composite::kColumnBlock;
    parallel::PerWorker<std::vector<WindColumn>> scratch;
    parallel::parallel_for_range(pr.plane, [&](std::size_t b, std::size_t e) {
        std::vector<WindColumn>& block = scratch.local();
        block.resize(kBlock);
        for (std::size_t c0 = b; c0 < e; c0 += kBlock) {
            const std::size_t m = std::min(kBlock, e - c0);
            pr.fill_block(c0, std::span<WindColumn>(block.data(), m));
            for (std::size_t i = 0; i < m; ++i) f(c0 + i, block[i]);
        }
    });
}

// Earth-relative columns with pressures and latitude.
Result<Profile> read_profile(WrfFile& file, std::size_t t) {
    prefetch(file, t, &WrfFile::u_destag, &WrfFile::v_destag, &WrfFile::height_agl, &WrfFile::pressure_hpa);
    auto in = fetch(file, t, &WrfFile::u_destag, &WrfFile::v_destag, &WrfFile::sinalpha, &WrfFile::cosalpha,
                    &WrfFile::height_agl, &WrfFile::pressure_hpa, &WrfFile::psfc, &WrfFile::xlat, &WrfFile::u10,
                    &WrfFile::v10);
    if (!in) return std::unexpected(in.error());
    Profile pr;
    std::tie(pr.u, pr.v, pr.sina, pr.cosa, pr.z, pr.p, pr.psfc, pr.lat, pr.u10, pr.v10) = std::move(*in);
    pr.nz = file.nz();
    pr.plane = file.ny() * file.nx();
    return pr;
}

// Grid-relative columns of winds and heights only.
Result<Profile> read_grid_relative_profile(WrfFile& file, std::size_t t) {
    prefetch(file, t, &WrfFile::u_destag, &WrfFile::v_destag, &WrfFile::height_agl);
    auto in = fetch(file, t, &WrfFile::u_destag, &WrfFile::v_destag, &WrfFile::height_agl, &WrfFile::u10,
                    &WrfFile::v10);
    if (!in) return std::unexpected(in.error());
    Profile pr;
    std::tie(pr.u, pr.v, pr.z, pr.u10, pr.v10) = std::move(*in);
    pr.nz = file.nz();
    pr.plane = file.ny() * file.nx();
    return pr;
}

// One value per column from f(column, scratch).
template <class F>
std::vector<double> per_column(const Profile& pr, F&& f) {
    std::vector<double> out = fresh_doubles(pr.plane);
    each_column(pr, [&](std::size_t c, WindColumn& col) { out[c] = f(c, col); });
    return out;
}

}  // namespace

// A grid motion must cover the grid; the Python layer checks its shape, this
// guards other callers.
Result<void> check_motion(const std::optional<StormMotion>& motion, std::size_t plane) {
    if (!motion) return {};
    if (const auto* field = std::get_if<StormMotionField>(&*motion)) {
        if (field->u.size() != plane || field->v.size() != plane) {
            return fail(ErrorKind::InvalidParam, "storm_motion grids must have " + std::to_string(plane) +
                                                     " values each, got " + std::to_string(field->u.size()) +
                                                     " and " + std::to_string(field->v.size()));
        }
    }
    return {};
}

met::wind::WindVector motion_at(const StormMotion& motion, std::size_t c) {
    if (const auto* one = std::get_if<StormMotionUniform>(&motion)) return {one->u, one->v};
    const auto& field = std::get<StormMotionField>(motion);
    return {field.u[c], field.v[c]};
}

// The Bunkers motion a helicity row uses by default.
met::wind::WindVector hemisphere_mover(const BunkersColumns& bunkers, double latitude, std::size_t c) {
    const bool south = latitude < 0.0;
    return {bunkers[south ? met::wind::kLeftU : met::wind::kRightU][c],
            bunkers[south ? met::wind::kLeftV : met::wind::kRightV][c]};
}

namespace {

double helicity_total(const WindColumn& col, std::size_t from, double top, met::wind::WindVector storm) {
    const std::size_t n = col.h.size();
    if (from >= n) return 0.0;
    const Column u(col.u.data() + from, n - from), v(col.v.data() + from, n - from),
        h(col.h.data() + from, n - from);
    const auto srh = met::wind::storm_relative_helicity(u, v, h, top, storm.u, storm.v);
    return srh ? srh->total : 0.0;
}

Result<double> option_or(const std::optional<double>& value, const char* name, double fallback) {
    auto checked = finite_option(value, name);
    if (!checked) return std::unexpected(checked.error());
    return checked->value_or(fallback);
}

// Two planes of a Bunkers stack, u first.
Result<std::vector<double>> bunkers_pair(WrfFile& file, std::size_t t, const ComputeOpts& opts, std::size_t first) {
    auto bunkers = compute_bunkers_columns(file, t, non_pressure_weighted(opts));
    if (!bunkers) return std::unexpected(bunkers.error());
    const std::size_t plane = bunkers->plane;
    std::vector<double> out = fresh_doubles(2 * plane);
    const auto u = (*bunkers)[first], v = (*bunkers)[first + 1];
    std::copy(u.begin(), u.end(), out.begin());
    std::copy(v.begin(), v.end(), out.begin() + static_cast<std::ptrdiff_t>(plane));
    return out;
}

Result<std::vector<double>> srh_of_depth(WrfFile& file, std::size_t t, const ComputeOpts& opts, double depth) {
    return compute_srh_field(file, t, opts.storm_motion, non_pressure_weighted(opts), depth);
}

Result<std::vector<double>> shear_of(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    auto bottom = option_or(opts.bottom_m, "bottom_m", 0.0);
    if (!bottom) return std::unexpected(bottom.error());
    auto top = option_or(opts.top_m, "top_m", kDefaultTop);
    if (!top) return std::unexpected(top.error());
    return compute_shear_field(file, t, *bottom, *top);
}

// Levels of a column stored `stride` values apart.
struct Strided {
    const double* p;
    std::size_t stride;
    double operator[](std::size_t k) const { return p[k * stride]; }
};

double rip_helicity(Strided u, Strided v, Strided z, std::size_t n, std::size_t k3, std::size_t ktop,
                    std::size_t k10, double latitude);

// Where the strict RIP helicity of a block of columns (levels kRipPitch
// apart, as RipInputs::fill leaves them) may be evaluated, and its levels,
// found level by level with the columns side by side. A column is usable when
// its terrain and every value are finite and its heights rise. The first
// level above a height (3 km, depth, 10 km above ground, among all levels but
// the top one) is the number of levels at or below it, the heights rising.
struct RipLevels {
    // Flags (1 or 0) and counts held as doubles, so that the loops over the
    // columns vectorise: selects between doubles, x - x being 0 exactly when x
    // is finite.
    std::array<double, kRipBlock> ok, below3, below_depth, below10;

    void find(const double* u, const double* v, const double* z, std::size_t nz, std::size_t m, const double* ter,
              double depth) {
        for (std::size_t i = 0; i < m; ++i) {
            ok[i] = ter[i] - ter[i] == 0.0 ? 1.0 : 0.0;
            below3[i] = below_depth[i] = below10[i] = 0.0;
        }
        for (std::size_t k = 0; k < nz; ++k) {
            const double *uk = u + k * kRipPitch, *vk = v + k * kRipPitch, *zk = z + k * kRipPitch;
            for (std::size_t i = 0; i < m; ++i) {
                const double finite = (uk[i] - uk[i]) + (vk[i] - vk[i]) + (zk[i] - zk[i]);
                ok[i] = finite == 0.0 ? ok[i] : 0.0;
            }
            if (k > 0) {
                for (std::size_t i = 0; i < m; ++i) ok[i] = zk[i] > zk[i - kRipPitch] ? ok[i] : 0.0;
            }
            if (k + 1 < nz) {
                for (std::size_t i = 0; i < m; ++i) {
                    const double h = zk[i] - ter[i];
                    below3[i] += h > kRipSteeringBottom ? 0.0 : 1.0;
                    below_depth[i] += h > depth ? 0.0 : 1.0;
                    below10[i] += h > kRipSteeringTop ? 0.0 : 1.0;
                }
            }
        }
    }

    // Column i's helicity: 0 where it cannot be evaluated.
    double helicity(std::size_t i, Strided u, Strided v, Strided z, std::size_t n, double latitude) const {
        if (n < 3 || ok[i] == 0.0) return 0.0;
        // The level search stops at the first level above 10 km, or below
        // the top one; a level above 3 km or depth counts only before that.
        const auto k3 = static_cast<std::size_t>(below3[i]), ktop = static_cast<std::size_t>(below_depth[i]);
        const auto stop = static_cast<std::size_t>(below10[i]);
        if (!(k3 < stop) || !(ktop < stop)) return 0.0;
        return rip_helicity(u, v, z, n, k3, ktop, std::min(stop, n - 2), latitude);
    }
};

// The strict RIP helicity of one usable column of n levels (bottom up, z in
// m above sea level) from its levels: the steering layer k3 .. k10 + 1, the
// helicity layer up to ktop; 0 where it cannot be evaluated.
double rip_helicity(Strided u, Strided v, Strided z, std::size_t n, std::size_t k3, std::size_t ktop,
                    std::size_t k10, double latitude) {
    if (k3 > k10 || k10 + 1 >= n || !std::isfinite(latitude)) return 0.0;
    double su = 0.0, sv = 0.0, sdz = 0.0;
    for (std::size_t k = k3; k <= k10; ++k) {
        const double dz = z[k + 1] - z[k];
        su += dz * 0.5 * (u[k] + u[k + 1]);
        sv += dz * 0.5 * (v[k] + v[k + 1]);
        sdz += dz;
    }
    if (!std::isfinite(sdz) || !(sdz > 0.0)) return 0.0;
    const double ubar = su / sdz, vbar = sv / sdz;
    if (!std::isfinite(ubar) || !std::isfinite(vbar)) return 0.0;
    const double speed = std::sqrt(ubar * ubar + vbar * vbar);
    const double alpha = ubar == 0.0 && vbar == 0.0 ? 0.0 : (std::atan2(ubar, vbar) + kPi) * kDegreesPerRadian;
    double beta = latitude < 0.0 ? alpha - kRipTurn : alpha + kRipTurn;
    if (beta > 360.0) beta -= 360.0;
    const double cu = -kRipSpeedFactor * speed * std::sin(beta * kPi / 180.0);
    const double cv = -kRipSpeedFactor * speed * std::cos(beta * kPi / 180.0);
    if (ktop == 0) return 0.0;
    double sum = 0.0;
    for (std::size_t k = 1; k <= ktop; ++k) {
        sum += (u[k] - cu) * (v[k] - v[k - 1]) - (v[k] - cv) * (u[k] - u[k - 1]);
    }
    return -sum;
}

// The winds and heights of the strict RIP helicity, destaggered block by
// block in the column loop rather than as full-size fields first: the same
// sums as the accessors (file/grid.cpp), so the same bits. A field another row
// has already cached is used as it is.
struct RipInputs {
    SharedField u, v, geopt, msl;            // cached destaggered fields, where present
    RecycledDoubles us, vs, ph, phb;         // otherwise the raw staggered variables;
                                             // phb empty when added into ph
    std::size_t nz = 0, ny = 0, nx = 0, plane = 0;

    // Columns c0 .. c0 + m - 1 (m <= kRipBlock) into uo, vo, zo, level by
    // level: level k of column c0 + i at k * kRipPitch + i.
    void fill(std::size_t c0, std::size_t m, double* uo, double* vo, double* zo) const {
        constexpr double half = grid::kStaggerHalf;
        if (u) {
            gather(c0, m, uo, [d = u->data(), this](std::size_t k, std::size_t c, std::size_t) {
                return d[k * plane + c];
            });
        } else {
            // U is nx + 1 wide: row j of a level starts j values further on.
            gather(c0, m, uo, [d = us.data(), level = ny * (nx + 1)](std::size_t k, std::size_t c, std::size_t j) {
                const double* p = d + k * level + c + j;
                return (p[0] + p[1]) * half;
            });
        }
        if (v) {
            gather(c0, m, vo, [d = v->data(), this](std::size_t k, std::size_t c, std::size_t) {
                return d[k * plane + c];
            });
        } else {
            gather(c0, m, vo, [d = vs.data(), level = plane + nx, this](std::size_t k, std::size_t c, std::size_t) {
                const double* p = d + k * level + c;
                return (p[0] + p[nx]) * half;
            });
        }
        if (msl) {
            gather(c0, m, zo, [d = msl->data(), this](std::size_t k, std::size_t c, std::size_t) {
                return d[k * plane + c];
            });
        } else if (geopt) {
            gather(c0, m, zo, [d = geopt->data(), this](std::size_t k, std::size_t c, std::size_t) {
                return grid::height_point(d[k * plane + c]);
            });
        } else if (phb.empty()) {
            gather(c0, m, zo, [a = ph.data(), this](std::size_t k, std::size_t c, std::size_t) {
                const std::size_t lo = k * plane + c;
                return grid::height_point((a[lo] + a[lo + plane]) * half);
            });
        } else {
            gather(c0, m, zo, [a = ph.data(), b = phb.data(), this](std::size_t k, std::size_t c, std::size_t) {
                const std::size_t lo = k * plane + c, hi = lo + plane;
                return grid::height_point(((a[lo] + b[lo]) + (a[hi] + b[hi])) * half);
            });
        }
    }

private:
    // out[k * kRipPitch + c - c0] = get(k, c, row of c), each level in runs along a
    // grid row, so that every read streams.
    template <class Get>
    void gather(std::size_t c0, std::size_t m, double* out, Get get) const {
        for (std::size_t k = 0; k < nz; ++k) {
            double* o = out + k * kRipPitch - c0;
            for (std::size_t c = c0, j = c0 / nx; c < c0 + m; ++j) {
                const std::size_t end = std::min(c0 + m, (j + 1) * nx);
                for (; c < end; ++c) o[c] = get(k, c, j);
            }
        }
    }
};

// The raw staggered variables side by side; anything unexpected (a missing
// variable, a grid they do not fit) goes to the accessor, which reports it
// as every other row does, in the same order.
Result<RipInputs> read_rip_inputs(WrfFile& file, std::size_t t) {
    RipInputs in;
    in.nz = file.nz();
    in.ny = file.ny();
    in.nx = file.nx();
    in.plane = in.ny * in.nx;
    in.u = grid::cached_base_field(file, "u_destag", t);
    in.v = grid::cached_base_field(file, "v_destag", t);
    in.msl = grid::cached_base_field(file, "height_msl", t);
    if (!in.msl) in.geopt = grid::cached_base_field(file, "geopt", t);
    const bool need_z = !in.msl && !in.geopt;
    const std::size_t size = in.nz * in.plane;
    const bool fits = size > 0 && file.nx_stag() == in.nx + 1 && file.ny_stag() == in.ny + 1 &&
                      file.nz_stag() == in.nz + 1;
    using Raw = Result<std::vector<double>>;
    Raw u = std::vector<double>{}, v = std::vector<double>{}, ph = std::vector<double>{}, phb = std::vector<double>{};
    const std::size_t zsize = size + in.plane;
    // A reader that adds in place takes PHB into PH without a second
    // full-size array (fresh memory costs as much as the read).
    const bool add = file.adds_in_place();
    if (fits) {
        parallel::invoke_all([&] { if (!in.u) u = file.read_var("U", t); },
                             [&] { if (!in.v) v = file.read_var("V", t); },
                             [&] {
                                 if (!need_z) return;
                                 ph = file.read_var("PH", t);
                                 if (!add || !ph || ph->size() != zsize) return;
                                 auto n = file.add_var_into("PHB", t, *ph);
                                 if (!n || *n != zsize) ph = std::vector<double>{};  // the accessor reports it
                             },
                             [&] { if (need_z && !add) phb = file.read_var("PHB", t); });
    }
    const auto sized = [&](const Raw& r, std::size_t need) { return fits && r && r->size() == need; };
    // The raw staggered wind where it fits, else the accessor's field or error.
    const auto wind = [&](Raw& raw, std::size_t need, std::vector<double>& staggered, SharedField& destag,
                          auto accessor) -> Result<void> {
        if (destag) return {};
        if (sized(raw, need)) {
            staggered = std::move(*raw);
            return {};
        }
        auto f = (file.*accessor)(t);
        if (!f) return std::unexpected(f.error());
        destag = *f;
        return {};
    };
    if (auto ok = wind(u, size + in.nz * in.ny, in.us, in.u, &WrfFile::u_destag); !ok) return std::unexpected(ok.error());
    if (auto ok = wind(v, size + in.nz * in.nx, in.vs, in.v, &WrfFile::v_destag); !ok) return std::unexpected(ok.error());
    if (need_z) {
        if (sized(ph, zsize) && (add || sized(phb, zsize))) {
            in.ph = std::move(*ph);
            if (!add) in.phb = std::move(*phb);
        } else if (auto f = file.full_geopotential(t); f) {
            in.geopt = *f;
        } else {
            return std::unexpected(f.error());
        }
    }
    return in;
}

}  // namespace

// ---- field functions ----

Result<BunkersColumns> compute_bunkers_columns(WrfFile& file, std::size_t t, bool npw) {
    const std::size_t plane = file.ny() * file.nx();
    // The time is part of the key, as for the CAPE stacks: a stack never
    // serves another time when two threads share a file.
    const std::string key = key_join(npw ? "bunkers_stack_npw" : "bunkers_stack_pw", std::to_string(t));
    auto stack = cached_product(file, key, kBunkersPlanes * plane, [&]() -> Result<std::vector<double>> {
        auto pr = read_profile(file, t);
        if (!pr) return std::unexpected(pr.error());
        std::vector<double> out = fresh_doubles(kBunkersPlanes * plane);
        each_column(*pr, [&](std::size_t c, const WindColumn& col) {
            const Column u(col.u), v(col.v), h(col.h), p(col.p);
            const met::wind::BunkersMotion m =
                npw ? met::wind::bunkers_storm_motion_npw_pressure_resampled(u, v, h, p)
                    : met::composite::bunkers_storm_motion_pressure_weighted(h, u, v, p);
            for (std::size_t i = 0; i < kBunkersPlanes; ++i) out[i * plane + c] = m[i];
        });
        return out;
    });
    if (!stack) return std::unexpected(stack.error());
    return BunkersColumns{std::move(*stack), plane};
}

Result<std::vector<double>> compute_srh_field(WrfFile& file, std::size_t t, const std::optional<StormMotion>& motion,
                                              bool npw, double depth) {
    if (auto ok = check_motion(motion, file.ny() * file.nx()); !ok) return std::unexpected(ok.error());
    auto pr = read_profile(file, t);
    if (!pr) return std::unexpected(pr.error());
    if (motion) {
        pr->p = nullptr;  // helicity about a given motion needs no pressure
        return per_column(*pr, [&](std::size_t c, const WindColumn& col) {
            return helicity_total(col, 0, depth, motion_at(*motion, c));
        });
    }
    // The Bunkers motion of a bottom-up column is the cached stack's; a column
    // given top down is reordered and takes its own.
    auto bunkers = compute_bunkers_columns(file, t, npw);
    if (!bunkers) return std::unexpected(bunkers.error());
    return per_column(*pr, [&](std::size_t c, WindColumn& col) {
        const std::size_t n = col.h.size();
        if (n >= 2 && col.h[0] > col.h[n - 1]) return met::composite::srh_with_bunkers(col, depth, npw);
        const met::wind::WindVector storm = hemisphere_mover(*bunkers, col.latitude, c);
        return met::composite::srh_about(col, depth, storm.u, storm.v);
    });
}

Result<std::vector<double>> compute_shear_field(WrfFile& file, std::size_t t, double bottom, double top) {
    auto pr = read_grid_relative_profile(file, t);
    if (!pr) return std::unexpected(pr.error());
    return per_column(*pr, [&](std::size_t, WindColumn& col) {
        const std::size_t n = col.h.size();
        if (n > 2 && col.h[1] > top) {
            std::reverse(col.u.begin() + 1, col.u.end());
            std::reverse(col.v.begin() + 1, col.v.end());
            std::reverse(col.h.begin() + 1, col.h.end());
        }
        const auto d = met::wind::bulk_shear(col.u, col.v, col.h, bottom, top);
        return d ? std::sqrt(d->u * d->u + d->v * d->v) : 0.0;
    });
}

Result<std::vector<double>> compute_effective_srh(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    const std::size_t plane = file.ny() * file.nx();
    if (auto ok = check_motion(opts.storm_motion, plane); !ok) return std::unexpected(ok.error());
    auto pr = read_profile(file, t);
    if (!pr) return std::unexpected(pr.error());
    auto layers = cape::effective_inflow_layer_grid(file, t, opts);
    if (!layers) return std::unexpected(layers.error());
    // The Bunkers motion of these columns is the cached stack's.
    std::optional<BunkersColumns> bunkers;
    if (!opts.storm_motion) {
        auto stack = compute_bunkers_columns(file, t, non_pressure_weighted(opts));
        if (!stack) return std::unexpected(stack.error());
        bunkers = std::move(*stack);
    }
    pr->p = nullptr;
    return per_column(*pr, [&](std::size_t c, const WindColumn& col) {
        const auto layer = layers->layer(c);
        if (!layer || !(layer->top_height > layer->base_height)) return 0.0;
        const met::wind::WindVector storm =
            opts.storm_motion ? motion_at(*opts.storm_motion, c) : hemisphere_mover(*bunkers, col.latitude, c);
        return helicity_total(col, layer->base_index, layer->top_height, storm);
    });
}

// ---- rows ----

Result<std::vector<double>> compute_srh(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    auto depth = option_or(opts.depth_m, "depth_m", kDefaultDepth);
    if (!depth) return std::unexpected(depth.error());
    return srh_of_depth(file, t, opts, *depth);
}
Result<std::vector<double>> compute_srh1(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return srh_of_depth(f, t, o, 1000.0);
}
Result<std::vector<double>> compute_srh3(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return srh_of_depth(f, t, o, 3000.0);
}

Result<std::vector<double>> compute_srh_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    if (opts.storm_motion || opts.storm_motion_method) {
        return fail(ErrorKind::InvalidParam,
                    "srh_wrfpython has fixed NCAR RIP storm-motion semantics; use srh for custom or Bunkers motion");
    }
    const double depth = opts.depth_m.value_or(kDefaultDepth);
    if (!(std::isfinite(depth) && depth > 0.0 && depth < kRipSteeringTop)) {
        return fail(ErrorKind::InvalidParam,
                    "srh_wrfpython depth_m must be finite and in (0, 10000) m, got " + format_shortest(depth));
    }
    auto winds = read_rip_inputs(file, t);
    if (!winds) return std::unexpected(winds.error());
    auto in = fetch(file, t, &WrfFile::terrain, &WrfFile::xlat);
    if (!in) return std::unexpected(in.error());
    const auto& [terf, latf] = *in;
    const RipInputs& w = *winds;
    const std::size_t nz = w.nz, plane = w.plane;
    const double *ter = terf->data(), *lat = latf->data();
    std::vector<double> out = fresh_doubles(plane);
    struct Scratch {
        std::vector<double> u, v, z;
        RipLevels levels;
    };
    parallel::PerWorker<Scratch> workers;
    parallel::parallel_for_range(plane, [&](std::size_t b, std::size_t e) {
        Scratch& s = workers.local();
        s.u.resize(kRipPitch * nz);
        s.v.resize(kRipPitch * nz);
        s.z.resize(kRipPitch * nz);
        for (std::size_t c0 = b; c0 < e; c0 += kRipBlock) {
            const std::size_t m = std::min(kRipBlock, e - c0);
            w.fill(c0, m, s.u.data(), s.v.data(), s.z.data());
            s.levels.find(s.u.data(), s.v.data(), s.z.data(), nz, m, ter + c0, depth);
            for (std::size_t i = 0; i < m; ++i) {
                out[c0 + i] = s.levels.helicity(i, {s.u.data() + i, kRipPitch}, {s.v.data() + i, kRipPitch},
                                                {s.z.data() + i, kRipPitch}, nz, lat[c0 + i]);
            }
        }
    });
    return out;
}

Result<std::vector<double>> compute_bulk_shear(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return shear_of(f, t, o);
}
Result<std::vector<double>> compute_shear_0_1km(WrfFile& f, std::size_t t, const ComputeOpts&) {
    return compute_shear_field(f, t, 0.0, 1000.0);
}
Result<std::vector<double>> compute_shear_0_6km(WrfFile& f, std::size_t t, const ComputeOpts&) {
    return compute_shear_field(f, t, 0.0, 6000.0);
}

Result<std::vector<double>> compute_mean_wind(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    auto bottom = option_or(opts.bottom_m, "bottom_m", 0.0);
    if (!bottom) return std::unexpected(bottom.error());
    auto top = option_or(opts.top_m, "top_m", kDefaultTop);
    if (!top) return std::unexpected(top.error());
    auto pr = read_profile(file, t);
    if (!pr) return std::unexpected(pr.error());
    pr->p = nullptr;  // the height-weighted mean needs no pressure
    const std::size_t plane = pr->plane;
    std::vector<double> out = fresh_doubles(2 * plane);
    each_column(*pr, [&](std::size_t c, const WindColumn& col) {
        const auto m = met::wind::mean_wind(col.u, col.v, col.h, *bottom, *top);
        out[c] = m ? m->u : 0.0;
        out[plane + c] = m ? m->v : 0.0;
    });
    return out;
}

Result<std::vector<double>> compute_mean_wind_0_6km(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return bunkers_pair(f, t, o, met::wind::kMeanU);
}
Result<std::vector<double>> compute_bunkers_rm(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return bunkers_pair(f, t, o, met::wind::kRightU);
}
Result<std::vector<double>> compute_bunkers_lm(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return bunkers_pair(f, t, o, met::wind::kLeftU);
}

}  // namespace wrf::diag::srh
