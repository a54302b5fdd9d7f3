#pragma once
// One vertical profile of the sounding library: levels surface first, NaN for
// a missing value, with the derived thermodynamic arrays and the interpolations
// every other module reads it through. Immutable once built.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sounding {

struct StationInfo {
    std::string station;
    std::string time;
    double lat;
    double lon;
    double extra;  // a third location value; carried, never interpreted here
};

enum class ProfileErrorKind { InvalidArrayLength, PressureBelow100, NoValidTemperature };

struct ProfileError {
    ProfileErrorKind kind;
    std::string text;  // only for InvalidArrayLength

    std::string display() const;
};

struct Profile {
    std::vector<double> pres;      // hPa
    std::vector<double> hght;      // m above mean sea level
    std::vector<double> tmpc;      // °C
    std::vector<double> dwpc;      // °C
    std::vector<double> wdir;      // degrees the wind blows from
    std::vector<double> wspd;      // knots
    std::vector<double> omeg;      // Pa/s, carried through
    std::vector<double> u;         // knots
    std::vector<double> v;         // knots
    std::vector<double> log_pres;  // log10(hPa)
    std::vector<double> vtemp;     // °C
    std::vector<double> theta;     // K
    std::vector<double> thetae;    // K
    std::vector<double> mixr;      // g/kg
    std::vector<double> rhum;      // %
    std::vector<double> wetbulb;   // °C
    StationInfo station;
    std::size_t sfc_idx = 0;
    std::size_t top_idx = 0;

    // Named `new` in the model description; that word is taken in C++.
    // Empty wdir (then wspd is ignored) or omeg means "not available".
    static std::expected<Profile, ProfileError> create(std::span<const double> pres, std::span<const double> hght,
                                                       std::span<const double> tmpc, std::span<const double> dwpc,
                                                       std::span<const double> wdir, std::span<const double> wspd,
                                                       std::span<const double> omeg, StationInfo station);
    // Winds as components in knots.
    static std::expected<Profile, ProfileError> from_uv(std::span<const double> pres, std::span<const double> hght,
                                                        std::span<const double> tmpc, std::span<const double> dwpc,
                                                        std::span<const double> u, std::span<const double> v,
                                                        std::span<const double> omeg, StationInfo station);

    std::size_t size() const { return pres.size(); }

    // Linear in ln p between the first bracketing pair from the surface; NaN
    // when there is none or a bracketing value is missing.
    double interp_by_pressure(std::span<const double> field, double p) const;
    double interp_hght(double p) const { return interp_by_pressure(hght, p); }
    double interp_tmpc(double p) const { return interp_by_pressure(tmpc, p); }
    std::pair<double, double> interp_wind(double p) const;
    // Height in metres above mean sea level.
    double pres_at_height(double h) const;
};

// Wet-bulb temperature (°C) by bisection on the saturated equivalent potential temperature.
double wetbulb(double p, double t, double td);
// (direction, speed) of wind components; NaN pair when an input is not finite.
std::pair<double, double> comp2vec(double u, double v);

// Formulas the profile shares with the indices: vapour pressure (hPa) of a
// temperature (°C), mixing ratio (g/kg) over a dewpoint, and Bolton's
// equivalent potential temperature (K).
double vapor_pressure(double t);
double mixing_ratio(double p, double td);
double thetae_bolton(double p, double t, double td);

}  // namespace sounding
