#pragma once
// Wind-profile rows: layer-mean winds, bulk shear, Bunkers storm motion and
// storm-relative helicity over fixed, configurable and effective layers. The
// field functions are shared with the composite rows.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "diag/common.hpp"
#include "met/wind.hpp"

namespace wrf::diag::srh {

// The Bunkers stack of one time and method: six planes of ny*nx values,
// right-mover u, v, left-mover u, v, 0-6 km mean u, v (m/s, earth-relative).
struct BunkersColumns {
    SharedField stack;
    std::size_t plane = 0;
    std::span<const double> operator[](std::size_t which) const {
        return std::span<const double>(stack->data() + which * plane, plane);
    }
};
inline constexpr std::size_t kBunkersPlanes = 6;

// Refuses a per-column motion whose grids do not cover the plane.
Result<void> check_motion(const std::optional<StormMotion>& motion, std::size_t plane);

// The motion of column c: the one pair, or the grids' values there.
met::wind::WindVector motion_at(const StormMotion& motion, std::size_t c);

// The Bunkers motion a helicity row uses by default: the left mover where
// the latitude is below 0, the right mover elsewhere.
met::wind::WindVector hemisphere_mover(const BunkersColumns& bunkers, double latitude, std::size_t c);

// Cached per time and method.
Result<BunkersColumns> compute_bunkers_columns(WrfFile& file, std::size_t t, bool non_pressure_weighted);

// Helicity from the surface up to depth (m AGL): about the given storm motion
// when there is one, else about the Bunkers motion of the method (the left
// mover south of the equator).
Result<std::vector<double>> compute_srh_field(WrfFile& file, std::size_t t, const std::optional<StormMotion>& motion,
                                              bool non_pressure_weighted, double depth);

// Magnitude of the grid-relative wind difference between bottom and top (m AGL).
Result<std::vector<double>> compute_shear_field(WrfFile& file, std::size_t t, double bottom, double top);

// Helicity over each column's effective inflow layer; 0 where it has none.
Result<std::vector<double>> compute_effective_srh(WrfFile& file, std::size_t t, const ComputeOpts& opts);

Result<std::vector<double>> compute_srh(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_srh1(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_srh3(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_srh_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_bulk_shear(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_shear_0_1km(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_shear_0_6km(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mean_wind(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mean_wind_0_6km(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_bunkers_rm(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_bunkers_lm(WrfFile& file, std::size_t t, const ComputeOpts& opts);

}  // namespace wrf::diag::srh
