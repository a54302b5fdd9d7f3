#pragma once
// The entraining parcel model: the ascent of a parcel that mixes with its
// environment at a fractional entrainment rate, and from it the entraining
// CAPE (ECAPE), the normalized CAPE (NCAPE) and the parcel's CAPE, CIN, LFC
// and EL. After the analytic ECAPE of Peters et al. (2023, J. Atmos. Sci.)
// and the entraining parcel equations of Peters et al. (2022).
//
// Units: heights in metres (any reference the caller chooses; LFC and EL come
// back in it), pressures in Pa, temperatures in K, moisture as specific
// humidity (kg/kg), winds in m/s, energies in J/kg, the rate in 1/m.
// Pure functions: any number of calls may run at once.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ecape {

// An option text that names no value of its enumeration.
struct OptionParseError {
    std::string option;  // "cape_type" or "storm_motion_type"
    std::string text;    // as passed in
};

// Trimmed, ASCII lower-cased, spaces and '-' turned into '_'.
std::string normalized_option_token(std::string_view text);

struct CapeType {
    enum Value : std::uint8_t { SurfaceBased, MostUnstable, MixedLayer, UserDefined };
    Value value;
    constexpr CapeType(Value v) : value(v) {}
    constexpr operator Value() const { return value; }
    static std::expected<CapeType, OptionParseError> parse_normalized(std::string_view text);
};

struct StormMotionType {
    enum Value : std::uint8_t { RightMoving, LeftMoving, MeanWind, UserDefined };
    Value value;
    constexpr StormMotionType(Value v) : value(v) {}
    constexpr operator Value() const { return value; }
    static std::expected<StormMotionType, OptionParseError> parse_normalized(std::string_view text);
};

// What is wrong with an input profile. No text: callers word it themselves.
enum class ParcelModelError : std::uint8_t {
    EmptyProfile,
    ProfileLengthMismatch,
    NonFiniteValue,
    HeightNotIncreasing,
    PressureNotDecreasing,
    MissingUserOrigin,
    // A single level validates but cannot be traced through.
    TooFewLevels,
};

struct ParcelModelOptions {
    std::optional<double> origin_pressure;    // Pa; wins over origin_height and cape_type
    std::optional<double> origin_height;      // m; wins over cape_type
    std::optional<double> mixed_layer_depth;  // Pa, 100 hPa when absent
    std::optional<double> inflow_bottom;      // m above the lowest level, 0 when absent
    std::optional<double> inflow_top;         // m above the lowest level, 1000 when absent
    std::optional<double> storm_motion_u;     // m/s; used only with storm_motion_v
    std::optional<double> storm_motion_v;
    std::optional<double> entrainment_rate;   // 1/m; derived from the undiluted parcel when absent
    std::optional<bool> pseudoadiabatic;      // true when absent: condensate falls out
    CapeType cape_type = CapeType::SurfaceBased;
    StormMotionType storm_motion_type = StormMotionType::RightMoving;
};

// The traced parcel, one entry per 20 m step from its origin.
struct ParcelProfile {
    std::vector<double> pressure;     // Pa
    std::vector<double> height;       // m
    std::vector<double> temperature;  // K
    std::vector<double> qv;           // water-vapour specific humidity
    std::vector<double> qt;           // total-water specific humidity
    std::vector<double> buoyancy;     // m/s2
};

struct EcapeParcelResult {
    std::optional<double> lfc_height;  // of the entraining parcel
    std::optional<double> el_height;
    ParcelProfile parcel_profile;
    double ecape = 0.0;
    double ncape = 0.0;
    double cape = 0.0;
    double cin = 0.0;  // <= 0
    double storm_motion_u = 0.0;
    double storm_motion_v = 0.0;
};

// Lists lowest level first, all of one length.
std::expected<EcapeParcelResult, ParcelModelError> calc_ecape_parcel(
    std::span<const double> height, std::span<const double> pressure, std::span<const double> temperature,
    std::span<const double> dewpoint, std::span<const double> u, std::span<const double> v,
    const ParcelModelOptions& options);

}  // namespace ecape
