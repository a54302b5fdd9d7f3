#pragma once
// The RIP CAPE algorithm, strictly: parcels lifted through a stored table of
// pseudoadiabats, Bolton (1980) equivalent potential temperature, buoyancy
// integrated over height. Nothing here is shared with the parcel core of
// met::thermo; the constants differ on purpose (cp 1004.5, Rd 287, g 9.81,
// kappa 2/7).
//
// Columns are ordered from the surface upward: p in hPa, T in K, q in kg/kg,
// z in m above sea level. Failures are texts that the grid drivers wrap.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wrf::met::rip_cape {

template <class T>
using Outcome = std::expected<T, std::string>;

using Column = std::span<const double>;

inline constexpr std::size_t kTableSize = 150;
// Entries above this mark a temperature the table does not hold.
inline constexpr double kMissingAbove = 1e9;

// Temperature (K) on the pseudoadiabat of theta-e axis[i] at pressure
// axis[j], at temperature[i * 150 + j].
struct PseudoadiabatTable {
    std::vector<double> theta_e;      // K, increasing
    std::vector<double> pressure;     // hPa, decreasing
    std::vector<double> temperature;  // K, 150 x 150
};

// The stored form: base64 of "RIPCAPE1" and a varint delta stream
// (tools/encode_pseudoadiabat.py writes it).
std::string_view stored_pseudoadiabat_text();

// Reads one unsigned LEB128 varint at a time from a byte list.
class VarintCursor {
public:
    explicit VarintCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    Outcome<std::uint64_t> read_uvar();
    Outcome<std::int64_t> read_svar();  // zigzag-coded
    bool at_end() const { return pos_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// An axis: the first value, then n - 1 signed differences; counts of 1e-5.
Outcome<std::vector<double>> decode_delta_series(VarintCursor& cursor, std::size_t n);

// Decodes a stored text; decode_lookup_table() decodes the program's own.
Outcome<PseudoadiabatTable> decode_lookup_table(std::string_view text);
Outcome<PseudoadiabatTable> decode_lookup_table();

// The program's table, decoded once per process on first use; a failure
// stays and is returned to every caller.
const Outcome<PseudoadiabatTable>& lookup_table();

// Temperature (K) of the pseudoadiabat theta_e (K) at p (hPa): bilinear in
// the table, dry above its top pressure, extrapolated past its other edges.
Outcome<double> pseudoadiabat_temperature(const PseudoadiabatTable& table, double theta_e, double p);

// Temperature (K) of the strict inputs, rounded to single precision: the
// full pressure (Pa) and potential temperature (K) as single-precision
// values, (p / 100000)^kappa and the product taken in double precision.
float input_temperature(float full_pressure, float theta);
// The same for n points at a time: out[i] from full_pressure[i] and theta[i].
void input_temperatures(const float* full_pressure, const float* theta, float* out, std::size_t n);

// Buoyancy, height above the starting level and accumulated energy of each
// sample of one lift; reserved once so that lifting does not allocate.
struct CapeWorkspace {
    std::vector<double> buoyancy, height, energy;
    std::vector<double> scratch;  // one value per level, for the lift's own use
    static CapeWorkspace with_levels(std::size_t nz);
};

struct LiftResult {
    double cape;        // J/kg, NaN without positive area
    double cin;         // J/kg, a magnitude; NaN without positive area or when CAPE < 100
    double lcl_height;  // m above the starting level
    double lfc_height;  // m above the starting level
};

struct Cape2dColumn {
    double mcape, mcin, lcl, lfc;  // J/kg, J/kg, m AGL, m AGL
};

Outcome<void> validate_profile(Column p, Column t, Column q, Column z);

// Lifts a parcel of temperature tp (K) and mixing ratio qp from level kpar
// (kpar < levels); lapse_rate (K/m) places the LCL.
Outcome<LiftResult> lift_parcel(const PseudoadiabatTable& table, Column p, Column t, Column q, Column z, double tp,
                                double qp, double lapse_rate, std::size_t kpar, CapeWorkspace& ws);

// The level of the maximum-theta-e parcel of a valid profile: of the levels
// less than 3 km above the terrain (m), the highest of those whose theta-e
// is greatest; 0 when there are none.
std::size_t max_theta_e_level(Column p, Column t, Column q, Column z, double terrain, CapeWorkspace& ws);

// The maximum-theta-e parcel below 3 km AGL, averaged over 500 m.
Outcome<Cape2dColumn> cape2d_column_with_workspace(const PseudoadiabatTable& table, Column p, Column t, Column q,
                                                   Column z, double terrain, double psfc, CapeWorkspace& ws);

// A parcel from every level but the top (which keeps 0).
Outcome<void> cape3d_column_into(const PseudoadiabatTable& table, Column p, Column t, Column q, Column z,
                                 std::span<double> cape, std::span<double> cin, CapeWorkspace& ws);

}  // namespace wrf::met::rip_cape
