#include "met/composite.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/buffer.hpp"
#include "base/parallel.hpp"

namespace wrf::met {

namespace {
struct Worker {
    CapeColumn column;
    CapeScratch scratch;
};
}  // namespace

std::vector<CapeCin> compute_cape_cin(std::size_t columns, const CapeColumnFill& fill, double ml_depth,
                                      double mu_depth, std::optional<double> top_m, std::string_view parcel_type) {
    std::vector<CapeCin> out(columns);
    parallel::PerWorker<Worker> workers;
    parallel::parallel_for_range(columns, [&](std::size_t b, std::size_t e) {
        Worker& w = workers.local();
        for (std::size_t c = b; c < e; ++c) {
            fill(c, w.column);
            const CapeColumn& col = w.column;
            out[c] = cape_cin_core(col.p, col.t, col.td, col.z, col.psfc, col.tsfc, col.tdsfc, ml_depth, mu_depth,
                                   top_m, parcel_type, w.scratch);
        }
    });
    return out;
}

}  // namespace wrf::met

namespace wrf::met::composite {

namespace {

using wind::BunkersMotion;
using wind::Column;
using wind::WindVector;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Below this ln p step two levels count as one pressure.
constexpr double kSameLogPressure = 1e-12;

std::size_t column_levels(const WindColumn& col) { return std::min({col.u.size(), col.v.size(), col.h.size()}); }

BunkersMotion column_bunkers(const WindColumn& col, std::size_t n, bool non_pressure_weighted) {
    const Column u(col.u.data(), n), v(col.v.data(), n), h(col.h.data(), n);
    if (col.p.size() == n) {
        const Column p(col.p.data(), n);
        return non_pressure_weighted ? wind::bunkers_storm_motion_npw_pressure_resampled(u, v, h, p)
                                     : bunkers_storm_motion_pressure_weighted(h, u, v, p);
    }
    return wind::bunkers_from_means(wind::mean_wind_npw(u, v, h, 0.0, wind::kBunkersMeanTop),
                                    wind::mean_wind_npw(u, v, h, 0.0, wind::kBunkersLowTop),
                                    wind::mean_wind_npw(u, v, h, wind::kBunkersHighBottom, wind::kBunkersMeanTop),
                                    wind::kNonPressureWeightedCalm, false);
}

}  // namespace

double interp_at_height(Column heights, Column values, double target) {
    const std::size_t n = std::min(heights.size(), values.size());
    if (n == 0) return kNaN;
    for (std::size_t k = 1; k < n; ++k) {
        if (heights[k - 1] <= target && target <= heights[k]) {
            // Two levels at the target's height: no slope to follow.
            if (heights[k] == heights[k - 1]) return values[k - 1];
            const double f = (target - heights[k - 1]) / (heights[k] - heights[k - 1]);
            return values[k - 1] + (values[k] - values[k - 1]) * f;
        }
    }
    return values[n - 1];
}

WindVector pressure_weighted_layer_mean(Column heights, Column u, Column v, Column pressure, double bottom,
                                        double top) {
    const WindVector at_bottom{interp_at_height(heights, u, bottom), interp_at_height(heights, v, bottom)};
    double pp = interp_at_height(heights, pressure, bottom), pu = at_bottom.u, pv = at_bottom.v;
    double su = 0.0, sv = 0.0, weight = 0.0;
    const auto segment = [&](double p, double uu, double vv) {
        const double w = std::fabs(pp - p);
        su += w * (0.5 * (pu + uu));
        sv += w * (0.5 * (pv + vv));
        weight += w;
        pp = p;
        pu = uu;
        pv = vv;
    };
    const std::size_t n = std::min({heights.size(), u.size(), v.size(), pressure.size()});
    for (std::size_t k = 0; k < n; ++k) {
        if (heights[k] > bottom && heights[k] < top) segment(pressure[k], u[k], v[k]);
    }
    segment(interp_at_height(heights, pressure, top), interp_at_height(heights, u, top),
            interp_at_height(heights, v, top));
    if (weight > 0.0) return {su / weight, sv / weight};
    return at_bottom;
}

BunkersMotion bunkers_storm_motion_pressure_weighted(Column heights, Column u, Column v, Column pressure) {
    const auto mean = [&](double bottom, double top) {
        return pressure_weighted_layer_mean(heights, u, v, pressure, bottom, top);
    };
    return wind::bunkers_from_means(mean(0.0, wind::kBunkersMeanTop), mean(0.0, wind::kBunkersLowTop),
                                    mean(wind::kBunkersHighBottom, wind::kBunkersMeanTop),
                                    wind::kPressureWeightedCalm, true);
}

double srh_with_bunkers(WindColumn& col, double depth, bool non_pressure_weighted) {
    const std::size_t n = column_levels(col);
    if (n < 2) return 0.0;
    if (col.h[0] > col.h[n - 1]) {
        std::reverse(col.u.begin(), col.u.begin() + static_cast<std::ptrdiff_t>(n));
        std::reverse(col.v.begin(), col.v.begin() + static_cast<std::ptrdiff_t>(n));
        std::reverse(col.h.begin(), col.h.begin() + static_cast<std::ptrdiff_t>(n));
        std::reverse(col.p.begin(), col.p.end());
    }
    const BunkersMotion motion = column_bunkers(col, n, non_pressure_weighted);
    const bool south = col.latitude < 0.0;
    return srh_about(col, depth, motion[south ? wind::kLeftU : wind::kRightU],
                     motion[south ? wind::kLeftV : wind::kRightV]);
}

double srh_about(const WindColumn& col, double depth, double cu, double cv) {
    const std::size_t n = column_levels(col);
    const double *u = col.u.data(), *v = col.v.data(), *h = col.h.data();
    double srh = 0.0;
    for (std::size_t k = 0; k + 1 < n && h[k] < depth; ++k) {
        const double t = std::min(h[k + 1], depth);
        if (t <= h[k]) continue;
        double ut = u[k + 1], vt = v[k + 1];
        if (t < h[k + 1]) {
            const double f = (t - h[k]) / (h[k + 1] - h[k]);
            ut = u[k] + (u[k + 1] - u[k]) * f;
            vt = v[k] + (v[k + 1] - v[k]) * f;
        }
        srh += (ut - cu) * (v[k] - cv) - (u[k] - cu) * (vt - cv);
    }
    return srh;
}

std::vector<double> srh_with_bunkers_columns(std::size_t columns, const WindColumnFill& fill, double depth,
                                             bool non_pressure_weighted) {
    std::vector<double> out(columns, 0.0);
    parallel::PerWorker<std::vector<WindColumn>> scratch;
    parallel::parallel_for_range(columns, [&](std::size_t b, std::size_t e) {
        std::vector<WindColumn>& block = scratch.local();
        block.resize(kColumnBlock);
        for (std::size_t c0 = b; c0 < e; c0 += kColumnBlock) {
            const std::size_t m = std::min(kColumnBlock, e - c0);
            fill(c0, std::span<WindColumn>(block.data(), m));
            for (std::size_t i = 0; i < m; ++i) out[c0 + i] = srh_with_bunkers(block[i], depth, non_pressure_weighted);
        }
    });
    return out;
}

std::vector<double> compute_srh_with_bunkers_method(const std::vector<double>& u, const std::vector<double>& v,
                                                    const std::vector<double>& heights,
                                                    const std::vector<double>& pressure,
                                                    const std::vector<double>& latitude, std::size_t nx,
                                                    std::size_t ny, std::size_t nz, double depth,
                                                    bool non_pressure_weighted) {
    const std::size_t plane = nx * ny, size = plane * nz;
    // Grids of the wrong size are a caller's fault; they give no helicity
    // rather than a read past their end.
    if (u.size() != size || v.size() != size || heights.size() != size) return std::vector<double>(plane, 0.0);
    const bool with_p = pressure.size() == size, with_lat = latitude.size() == plane;
    const auto fill = [&](std::size_t first, std::span<WindColumn> cols) {
        for (std::size_t m = 0; m < cols.size(); ++m) {
            WindColumn& col = cols[m];
            col.u.resize(nz);
            col.v.resize(nz);
            col.h.resize(nz);
            col.p.resize(with_p ? nz : 0);
            col.latitude = with_lat ? latitude[first + m] : kNaN;
        }
        for (std::size_t k = 0; k < nz; ++k) {
            const std::size_t at = k * plane + first;
            for (std::size_t m = 0; m < cols.size(); ++m) {
                cols[m].u[k] = u[at + m];
                cols[m].v[k] = v[at + m];
                cols[m].h[k] = heights[at + m];
                if (with_p) cols[m].p[k] = pressure[at + m];
            }
        }
    };
    return srh_with_bunkers_columns(plane, fill, depth, non_pressure_weighted);
}

std::vector<double> compute_srh_with_pressure_and_latitude(const std::vector<double>& u, const std::vector<double>& v,
                                                           const std::vector<double>& heights,
                                                           const std::vector<double>& pressure,
                                                           const std::vector<double>& latitude, std::size_t nx,
                                                           std::size_t ny, std::size_t nz, double depth) {
    return compute_srh_with_bunkers_method(u, v, heights, pressure, latitude, nx, ny, nz, depth, false);
}

std::vector<double> compute_srh_with_npw_bunkers_and_latitude(
    const std::vector<double>& u, const std::vector<double>& v, const std::vector<double>& heights,
    const std::vector<double>& pressure, const std::vector<double>& latitude, std::size_t nx, std::size_t ny,
    std::size_t nz, double depth) {
    return compute_srh_with_bunkers_method(u, v, heights, pressure, latitude, nx, ny, nz, depth, true);
}

std::vector<double> extract_column(const std::vector<double>& grid, std::size_t nz, std::size_t ny, std::size_t nx,
                                   std::size_t j, std::size_t i) {
    const std::size_t plane = nx * ny, c = j * nx + i;
    std::vector<double> out;
    if (j >= ny || i >= nx) return out;
    out.reserve(nz);
    for (std::size_t k = 0; k < nz && k * plane + c < grid.size(); ++k) out.push_back(grid[k * plane + c]);
    return out;
}

std::vector<double> interp_to_pressure_level(const std::vector<double>& values, const std::vector<double>& pressure,
                                             std::size_t nz, std::size_t ny, std::size_t nx, double target) {
    const std::size_t plane = nx * ny;
    std::vector<double> out(plane, kNaN);
    if (nz < 2 || values.size() < nz * plane || pressure.size() < nz * plane) return out;
    parallel::parallel_for_range(plane, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            // Level l of the column, counted from the bottom.
            const bool flip = pressure[c] < pressure[(nz - 1) * plane + c];
            const auto at = [&](const std::vector<double>& f, std::size_t l) {
                return f[(flip ? nz - 1 - l : l) * plane + c];
            };
            if (!(target < at(pressure, 0) && target > at(pressure, nz - 1))) continue;
            for (std::size_t k = 1; k < nz; ++k) {
                const double p0 = at(pressure, k - 1), p1 = at(pressure, k);
                if (!(p0 >= target && target >= p1)) continue;
                const double l0 = std::log(p0), l1 = std::log(p1);
                const double v0 = at(values, k - 1), v1 = at(values, k);
                out[c] = std::fabs(l1 - l0) < kSameLogPressure ? 0.5 * (v0 + v1)
                                                                : v0 + (v1 - v0) * (std::log(target) - l0) / (l1 - l0);
                break;
            }
        }
    });
    return out;
}

std::vector<double> compute_ehi(const std::vector<double>& cape, const std::vector<double>& srh) {
    return elementwise(
        std::min(cape.size(), srh.size()), [](double c, double s) { return c * s / 160000.0; }, cape.data(),
        srh.data());
}

std::vector<double> compute_scp(const std::vector<double>& cape, const std::vector<double>& srh,
                                const std::vector<double>& shear) {
    return elementwise(
        std::min({cape.size(), srh.size(), shear.size()}),
        [](double c, double s, double b) {
            return positive_part(c / 1000.0) * positive_part(s / 50.0) * scp_shear_term(b);
        },
        cape.data(), srh.data(), shear.data());
}

}  // namespace wrf::met::composite
