#pragma once
// Summaries of entraining parcels for the sounding image: ECAPE and NCAPE of
// the entraining run, CAPE, CIN, buoyant areas, LFC and EL of the undiluted run.
#include <array>
#include <optional>
#include <vector>

#include "profile.hpp"

namespace wrf::sounding {

enum class EcapeParcelType { SurfaceBased, MixedLayer, MostUnstable };

struct EcapeProfileInputs {
    std::vector<double> pressure;     // Pa
    std::vector<double> height;       // m above mean sea level
    std::vector<double> temperature;  // K
    std::vector<double> dewpoint;     // K
    std::vector<double> u;            // m/s
    std::vector<double> v;            // m/s
    double elevation = 0;             // m: the ground the parcel's heights count from
};

// ECAPE, NCAPE, CAPE, CIN, 0-3 km and 0-6 km positive buoyancy area (J/kg),
// LFC and EL heights above ground (m); all NaN when a run fails.
using VerifiedEcapeParcelParams = std::array<double, 8>;

// The kept levels of a profile, or nothing when fewer than 3 remain.
// ground_height_m, when given, is the column's terrain height; otherwise the
// first kept level counts as ground.
std::optional<EcapeProfileInputs> ecape_profile_inputs(const ::sounding::Profile& profile,
                                                       std::optional<double> ground_height_m);

VerifiedEcapeParcelParams verified_ecape_parcel(const EcapeProfileInputs& inputs, EcapeParcelType type);

// The positive buoyancy area (J/kg) of a parcel profile from its first height
// up to that height plus depth_m.
double positive_buoyancy_to_depth(const std::vector<double>& z, const std::vector<double>& b, double cape,
                                  double depth_m);

// Whether this build holds the entraining parcel model.
bool has_entraining_parcel_model();

}  // namespace wrf::sounding
