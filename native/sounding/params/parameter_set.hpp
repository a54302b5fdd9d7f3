#pragma once
// Everything one sounding image shows, computed once per profile.
#include <array>

#include "params/cape.hpp"
#include "profile.hpp"

namespace sounding::params {

// A value with its validity flag; readers show an invalid one as missing.
struct OptionalValue {
    bool valid = false;
    double value = kMissing;
};

// A wind or shear vector in knots.
struct WindVector {
    double u = kMissing;
    double v = kMissing;
};

// Eight entraining-parcel values; never filled here (the image keeps its own).
using EcapeBlock = std::array<double, 8>;

struct ComputedParams {
    OptionalValue eff_srh;          // m²/s², right-moving Bunkers motion
    OptionalValue eff_bwd;          // m/s
    OptionalValue k_index;
    OptionalValue total_totals;
    OptionalValue vertical_totals;
    OptionalValue cross_totals;
    OptionalValue precip_water;     // inches, surface to 400 hPa
    OptionalValue conv_temp;        // °C
    OptionalValue max_temp;         // °C
    OptionalValue lr_0_3km;         // °C/km
    OptionalValue lr_3_6km;
    OptionalValue lr_700_500;
    OptionalValue lr_850_500;
    OptionalValue stp_fixed;
    OptionalValue stp_cin;
    OptionalValue scp;
    OptionalValue ship;
    OptionalValue tehi;
    OptionalValue tts;
    OptionalValue vtp_mod;
    OptionalValue ehi_1km;
    OptionalValue ehi_3km;
    OptionalValue frz_lvl;          // m above ground
    OptionalValue wbz_lvl;          // m above ground
    OptionalValue tei;              // K
    OptionalValue mean_mixr;        // g/kg
    OptionalValue low_rh;           // %
    OptionalValue mid_rh;           // %

    ParcelResult sfc_parcel;
    ParcelResult ml_parcel;
    ParcelResult mu_parcel;
    DcapeResult dcape;
    EcapeBlock ecape_sfc{kMissing, kMissing, kMissing, kMissing, kMissing, kMissing, kMissing, kMissing};
    EcapeBlock ecape_ml = ecape_sfc;
    EcapeBlock ecape_mu = ecape_sfc;

    WindVector bunkers_right;
    WindVector bunkers_left;
    WindVector corfidi_up;
    WindVector corfidi_down;

    double srh_0_1km = kMissing;    // m²/s²
    double srh_0_1km_pos = kMissing;
    double srh_0_1km_neg = kMissing;
    double srh_0_3km = kMissing;
    double srh_0_3km_pos = kMissing;
    double srh_0_3km_neg = kMissing;

    WindVector shear_0_1km;
    WindVector shear_0_3km;
    WindVector shear_0_6km;
    WindVector shear_0_8km;
    WindVector mean_wind_0_6km;

    double eff_pbot = kMissing;     // hPa
    double eff_ptop = kMissing;
    double critical_angle = kMissing;  // degrees
    double wind_1km_dir = kMissing;
    double wind_1km_spd = kMissing;    // knots
    double wind_6km_dir = kMissing;
    double wind_6km_spd = kMissing;
};

// Never fails: what cannot be computed is NaN or an invalid flag.
ComputedParams compute_all_params(const Profile& profile);

}  // namespace sounding::params
