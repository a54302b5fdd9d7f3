#pragma once
// Lifted parcels of one profile: the reduced profile all parcel code reads,
// the parcel definitions, the full lift (`parcelx`) and the lighter `cape`,
// downdraft CAPE and the effective inflow layer. Hectopascals, °C, metres, with
// fixed 1-hPa and 5-hPa search steps; numerically apart from the grid parcels.
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "profile.hpp"

namespace sounding::params {

inline constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

struct CapeProfile {
    std::vector<double> pres;
    std::vector<double> hght;
    std::vector<double> tmpc;
    std::vector<double> dwpc;
    std::vector<double> vtemp;      // virtual temperature with the Wobus mixing ratio (°C)
    std::vector<double> thetae_c;   // equivalent potential temperature (°C) by lifting to 100 hPa
    std::vector<double> wetbulb_c;  // wet-bulb temperature (°C) by lowering from the LCL
    std::size_t sfc_idx = 0;
    std::size_t top_idx = 0;        // always the last level

    // The four arrays must have equal lengths (checked; a mismatch aborts).
    CapeProfile(std::span<const double> pres, std::span<const double> hght, std::span<const double> tmpc,
                std::span<const double> dwpc, std::size_t sfc_idx);
    explicit CapeProfile(const Profile& profile);

    std::size_t size() const { return pres.size(); }
};

enum class ParcelKind { Surface, SurfaceMeanMoisture, MostUnstable, MixedLayer, Custom };

struct ParcelDef {
    ParcelKind kind = ParcelKind::Surface;
    double value = 0.0;  // layer depth (hPa), or the start pressure for Custom
    double tmpc = kMissing;
    double dwpc = kMissing;
};

struct LiftedParcel {
    ParcelDef def;
    double pres = kMissing;
    double tmpc = kMissing;
    double dwpc = kMissing;
};

struct ParcelResult {
    std::vector<double> trace_pres;   // hPa
    std::vector<double> trace_vtemp;  // parcel virtual temperature (°C)
    double pres = kMissing;
    double tmpc = kMissing;
    double dwpc = kMissing;
    double cape = kMissing;  // J/kg
    double cin = kMissing;   // J/kg, ≤ 0
    double lcl_pres = kMissing;
    double lcl_hght = kMissing;  // heights of this record are above ground unless said
    double lfc_pres = kMissing;
    double lfc_hght = kMissing;
    double el_pres = kMissing;
    double el_hght = kMissing;
    double mpl_pres = kMissing;
    double mpl_hght = kMissing;
    double cape_frz = kMissing;
    double cape_3km = kMissing;
    double cape_6km = kMissing;
    double li_500 = kMissing;
    double li_300 = kMissing;
    double li_max = kMissing;
    double li_max_pres = kMissing;
    double cap = kMissing;
    double cap_pres = kMissing;
    double min_buoy = kMissing;
    double min_buoy_pres = kMissing;
    double p_0c = kMissing;
    double p_m10c = kMissing;
    double p_m20c = kMissing;
    double p_m30c = kMissing;
    double hght_0c = kMissing;  // above mean sea level
    double hght_m10c = kMissing;
    double hght_m20c = kMissing;
    double hght_m30c = kMissing;
    double cape_m10c = kMissing;
    double cape_m20c = kMissing;
    double cape_m30c = kMissing;
};

struct DcapeResult {
    std::vector<double> trace_temp;  // °C, surface first
    std::vector<double> trace_pres;  // hPa
    double dcape = 0.0;              // J/kg, ≥ 0
};

LiftedParcel define_parcel(const CapeProfile& prof, const ParcelDef& def);
double mean_mixratio(const CapeProfile& prof, double pbot, double ptop);
double most_unstable_level(const CapeProfile& prof, double pbot, double ptop);
ParcelResult parcelx(const CapeProfile& prof, const LiftedParcel& parcel, std::optional<double> pbot = std::nullopt,
                     std::optional<double> ptop = std::nullopt);
// Only the start point, `cape` and `cin` are filled.
ParcelResult cape(const CapeProfile& prof, const LiftedParcel& parcel, std::optional<double> pbot = std::nullopt,
                  std::optional<double> ptop = std::nullopt);
DcapeResult dcape(const CapeProfile& prof);
// (bottom, top) pressures, either possibly NaN.
std::pair<double, double> effective_inflow_layer(const CapeProfile& prof, const ParcelResult* mu_parcel, double ecape,
                                                 double ecinh);
double wetlift(double p, double t, double p2);
double temp_lvl(const CapeProfile& prof, double t);

}  // namespace sounding::params
