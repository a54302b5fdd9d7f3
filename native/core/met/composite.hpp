#pragma once
// Column drivers that run the parcel and wind-profile routines over every
// grid column.
#include <cstddef>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "met/thermo.hpp"
#include "met/wind.hpp"

namespace wrf::met {

// One column's input to cape_cin_core: levels bottom up (p in hPa, t and td
// in degC, z in m above ground) and the surface values.
struct CapeColumn {
    std::vector<double> p, t, td, z;
    double psfc = 0.0, tsfc = 0.0, tdsfc = 0.0;
};

// fill(column, out) writes one column's input into `out`, whose lists are
// the worker's own and keep their capacity from column to column.
using CapeColumnFill = std::function<void(std::size_t column, CapeColumn& out)>;

// cape_cin_core of every column, on the worker pool; one result per column.
std::vector<CapeCin> compute_cape_cin(std::size_t columns, const CapeColumnFill& fill, double ml_depth,
                                      double mu_depth, std::optional<double> top_m, std::string_view parcel_type);

}  // namespace wrf::met

// Wind profiles over the grid.
namespace wrf::met::composite {

// Linear in height between the first pair that brackets the target; NaN for
// an empty column, the last value when no pair brackets it.
double interp_at_height(wind::Column heights, wind::Column values, double target);

// Mean of the layer bottom..top, each trapezoid weighted by its pressure
// depth; the wind at bottom when the layer has no pressure depth.
wind::WindVector pressure_weighted_layer_mean(wind::Column heights, wind::Column u, wind::Column v,
                                             wind::Column pressure, double bottom, double top);

// Bunkers motion from the pressure-weighted layer means.
wind::BunkersMotion bunkers_storm_motion_pressure_weighted(wind::Column heights, wind::Column u, wind::Column v,
                                                           wind::Column pressure);

// One column of winds bottom up: u, v (m/s), heights (m AGL) and, when
// known, pressures (hPa, empty otherwise) and latitude (NaN otherwise).
struct WindColumn {
    std::vector<double> u, v, h, p;
    double latitude = std::numeric_limits<double>::quiet_NaN();
};

// Helicity from the lowest level up to depth about the column's Bunkers
// motion: the left mover south of the equator, the right mover elsewhere.
// Reorders the column when it is given top down; 0 below two levels.
double srh_with_bunkers(WindColumn& column, double depth, bool non_pressure_weighted);

// The helicity sum of srh_with_bunkers about a given motion, for a column
// already bottom up: each layer cut at depth, its top wind interpolated there.
double srh_about(const WindColumn& column, double depth, double storm_u, double storm_v);

// Columns are read in blocks of this many neighbours, so that a level of
// the block is one contiguous run of a level-major grid.
inline constexpr std::size_t kColumnBlock = 32;

// fill(first, out) writes columns first .. first + out.size() - 1 into the
// worker's own `out`.
using WindColumnFill = std::function<void(std::size_t first, std::span<WindColumn> out)>;

// srh_with_bunkers of every column, on the worker pool.
std::vector<double> srh_with_bunkers_columns(std::size_t columns, const WindColumnFill& fill, double depth,
                                             bool non_pressure_weighted);

// The same over level-major grids of nz levels. `pressure` counts only with
// nx*ny*nz values and `latitude` only with nx*ny.
std::vector<double> compute_srh_with_bunkers_method(const std::vector<double>& u, const std::vector<double>& v,
                                                    const std::vector<double>& heights,
                                                    const std::vector<double>& pressure,
                                                    const std::vector<double>& latitude, std::size_t nx,
                                                    std::size_t ny, std::size_t nz, double depth,
                                                    bool non_pressure_weighted);
std::vector<double> compute_srh_with_pressure_and_latitude(const std::vector<double>& u, const std::vector<double>& v,
                                                           const std::vector<double>& heights,
                                                           const std::vector<double>& pressure,
                                                           const std::vector<double>& latitude, std::size_t nx,
                                                           std::size_t ny, std::size_t nz, double depth);
std::vector<double> compute_srh_with_npw_bunkers_and_latitude(
    const std::vector<double>& u, const std::vector<double>& v, const std::vector<double>& heights,
    const std::vector<double>& pressure, const std::vector<double>& latitude, std::size_t nx, std::size_t ny,
    std::size_t nz, double depth);

// The nz values of column (j, i) of a level-major grid.
std::vector<double> extract_column(const std::vector<double>& grid, std::size_t nz, std::size_t ny, std::size_t nx,
                                   std::size_t j, std::size_t i);

// A level-major field at one pressure (hPa), linear in ln p; NaN where the
// column does not bracket the target.
std::vector<double> interp_to_pressure_level(const std::vector<double>& values, const std::vector<double>& pressure,
                                             std::size_t nz, std::size_t ny, std::size_t nx, double target);

// The piecewise terms of the composite indices (x the ingredient value;
// a NaN x falls through to the middle branch and stays NaN).
// Fixed-layer STP shear term: 0 below 12.5 m/s, 1.5 from 30 m/s, else x/20.
inline double stp_shear_term(double x) { return x < 12.5 ? 0.0 : x >= 30.0 ? 1.5 : x / 20.0; }
// STP LCL term: 0 from 2000 m, 1 up to 1000 m, else (2000 - x)/1000.
inline double stp_lcl_term(double x) { return x >= 2000.0 ? 0.0 : x <= 1000.0 ? 1.0 : (2000.0 - x) / 1000.0; }
// SCP shear term: 0 below 10 m/s, 1 above 20 m/s, else x/20.
inline double scp_shear_term(double x) { return x < 10.0 ? 0.0 : x > 20.0 ? 1.0 : x / 20.0; }
// Tornadic shear term: 0 below 12.5 m/s, 1.5 above 30 m/s, else x/20.
inline double tornadic_shear_term(double x) { return x < 12.5 ? 0.0 : x > 30.0 ? 1.5 : x / 20.0; }
// max(x, 0) in which a NaN counts as 0.
inline double positive_part(double x) { return x > 0.0 ? x : 0.0; }

// Energy-helicity index of every column: CAPE * SRH / 160000, unclamped.
std::vector<double> compute_ehi(const std::vector<double>& cape, const std::vector<double>& srh);

// The supercell composite without an inhibition term, per column:
// max(CAPE/1000, 0) * max(SRH/50, 0) * scp_shear_term(shear).
std::vector<double> compute_scp(const std::vector<double>& cape, const std::vector<double>& srh,
                                const std::vector<double>& shear);

}  // namespace wrf::met::composite
