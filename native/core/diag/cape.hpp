#pragma once
// The CAPE family over the grid: parcel CAPE/CIN stacks, depth-limited CAPE,
// LCL, LFC and EL heights, 3-D CAPE, the custom parcel, and the effective
// inflow layer. The stacks and the effective layer are cached per time and
// shared with the rows of other modules.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diag/common.hpp"

namespace wrf::diag::cape {

// The four planes of a CAPE stack, ny*nx values each: CAPE (J/kg, >= 0),
// CIN (J/kg, <= 0), LCL height and LFC height (m AGL, NaN without positive
// area).
struct CapeFields {
    std::vector<double> cape, cin, lcl, lfc;
};

inline constexpr std::size_t kStackPlanes = 4;
inline constexpr std::size_t kLayerFields = 6;
inline constexpr double kMixedLayerDepth = 100.0;   // hPa
inline constexpr double kMostUnstableDepth = 300.0;  // hPa

// The four planes as one list for the cache, in the order above.
std::vector<double> pack_cape_stack(const CapeFields& fields);

// CAPE stack of a parcel ("ml" mixed layer, "mu" most unstable, any other
// text the surface parcel; trimmed and lower-cased), integrated up to top_m
// (m AGL) when given, with the 2-m fields lake-corrected when lake_interp is
// positive. Cached per time under the parcel, top and lake.
Result<CapeFields> compute_cape_fields(WrfFile& file, std::size_t t, std::string_view parcel,
                                       std::optional<double> top_m, std::optional<double> lake_interp);

// The stack the options ask for: the custom parcel when parcel_pressure,
// parcel_temperature and parcel_dewpoint are all given, otherwise
// parcel_type (default "sb") with top_m and lake_interp.
Result<CapeFields> resolve_cape_fields(WrfFile& file, std::size_t t, const ComputeOpts& opts);

// CAPE of a parcel up to a fixed height, whatever the options' top_m.
Result<std::vector<double>> compute_limited_cape(WrfFile& file, std::size_t t, const ComputeOpts& opts,
                                                 std::string_view parcel, double top_m);

// One column of the surface-augmented profile: nz + 1 levels bottom up, the
// surface first at height 0; every dewpoint capped at its temperature.
struct ThermoColumn {
    std::vector<double> p, t, td, z;
};

// The model levels of one time, read in this order: pressure_hpa,
// temperature_c, qvapor and, when asked for, height_agl. The accessors hand
// out fields of exactly the grid's size.
struct ModelLevels {
    SharedField p_hpa, tc, q, z_agl;
    std::size_t nz = 0, plane = 0;
    // Levels 0 .. nz-1 of column c into out's lists (already sized) from
    // index `at` on; dewpoints from pressure and mixing ratio, capped at the
    // temperature when `cap`; heights NaN when not read.
    void put(std::size_t c, ThermoColumn& out, std::size_t at, bool cap) const;
    // put() of columns c0 .. c0 + m - 1 into out[0 .. m - 1].
    void put_tile(std::size_t c0, std::size_t m, ThermoColumn* out, std::size_t at, bool cap) const;
};
Result<ModelLevels> read_model_levels(WrfFile& file, std::size_t t, bool with_heights);

// Inputs of the surface-augmented columns: the model levels, then psfc and
// the 2-m temperature and mixing ratio for lake_interp.
struct ThermoInputs {
    ModelLevels levels;
    SharedField psfc;
    std::vector<double> t2, q2;
};
Result<ThermoInputs> read_thermo_inputs(WrfFile& file, std::size_t t, std::optional<double> lake_interp,
                                        bool with_heights);
void build_surface_augmented_thermo_column(const ThermoInputs& in, std::size_t column, ThermoColumn& out);
// The same for columns c0 .. c0 + m - 1 into out[0 .. m - 1], built side by side.
void build_surface_augmented_thermo_columns(const ThermoInputs& in, std::size_t c0, std::size_t m,
                                            ThermoColumn* out);

// The effective inflow layer of one column.
struct EffectiveLayer {
    std::size_t base_index;  // in the surface-augmented column: 0 the surface, k + 1 model level k
    double base_height;      // m AGL
    double top_height;       // m AGL
    double max_cape;         // J/kg, largest CAPE of a level in the layer
    std::optional<double> el_height;  // m AGL, of that level's parcel
};

// Six values per column (base index, base and top height, largest CAPE, EL
// found, EL height), NaN for a column without a layer.
class EffectiveLayerGrid {
public:
    static std::optional<EffectiveLayerGrid> from_stacked(SharedField values, std::size_t columns);
    std::optional<EffectiveLayer> layer(std::size_t column) const;
    std::size_t columns() const { return columns_; }

private:
    SharedField values_;
    std::size_t columns_ = 0;
};

Result<EffectiveLayerGrid> effective_inflow_layer_grid(WrfFile& file, std::size_t t, const ComputeOpts& opts);

// Mixing ratio (g/kg) of each column's most-unstable parcel within 300 hPa.
Result<SharedField> mu_parcel_mixing_ratio_field(WrfFile& file, std::size_t t, const ComputeOpts& opts);

Result<std::vector<double>> compute_sbcape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_sbcin(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mlcape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mlcin(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mucape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mucin(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_sb3cape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ml3cape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mu3cape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_sb6cape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ml6cape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_mu6cape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_lcl(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_lfc(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_el(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_cape2d(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_cape3d(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_cape_generic(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_cin_generic(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_effective_inflow_layer(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_effective_inflow_cape(WrfFile& file, std::size_t t, const ComputeOpts& opts);

}  // namespace wrf::diag::cape
