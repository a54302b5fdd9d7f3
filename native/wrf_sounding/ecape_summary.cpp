#include "ecape_summary.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#ifdef WRF_HAVE_ECAPE
#include "ecape/ecape.hpp"
#endif

namespace wrf::sounding {

namespace {
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kMsPerKnot = 0.5144444444444445;
const VerifiedEcapeParcelParams kAllMissing{kNan, kNan, kNan, kNan, kNan, kNan, kNan, kNan};
}  // namespace

std::optional<EcapeProfileInputs> ecape_profile_inputs(const ::sounding::Profile& profile,
                                                       std::optional<double> ground_height_m) {
    EcapeProfileInputs in;
    for (std::size_t k = 0; k < profile.size(); ++k) {
        const double p = profile.pres[k] * 100.0, z = profile.hght[k];
        const double t = profile.tmpc[k] + 273.15, td = profile.dwpc[k] + 273.15;
        const double u = profile.u[k] * kMsPerKnot, v = profile.v[k] * kMsPerKnot;
        const auto positive = [](double x) { return std::isfinite(x) && x > 0; };
        if (!positive(p) || !std::isfinite(z) || !positive(t) || !positive(td) || !std::isfinite(u) ||
            !std::isfinite(v))
            continue;
        in.pressure.push_back(p), in.height.push_back(z), in.temperature.push_back(t), in.dewpoint.push_back(td);
        in.u.push_back(u), in.v.push_back(v);
    }
    if (in.pressure.size() < 3) return std::nullopt;
    in.elevation = ground_height_m && std::isfinite(*ground_height_m) ? *ground_height_m : in.height.front();
    return in;
}

double positive_buoyancy_to_depth(const std::vector<double>& z, const std::vector<double>& b, double cape,
                                  double depth_m) {
    const std::size_t n = z.size();
    if (n < 2 || b.size() != n) return cape == 0.0 ? 0.0 : kNan;
    const double top = z[0] + depth_m;
    double sum = 0;
    for (std::size_t i = 1; i < n; ++i) {
        const double z0 = z[i - 1], z1 = z[i], b0 = b[i - 1], b1 = b[i];
        if (!std::isfinite(z0) || !std::isfinite(z1) || z0 >= top || z1 <= z0 || !std::isfinite(b0) ||
            !std::isfinite(b1))
            continue;
        const double zt = std::min(z1, top), dz = zt - z0;
        if (dz <= 0) continue;
        const double f = std::clamp((zt - z0) / (z1 - z0), 0.0, 1.0);
        const double bt = b0 + f * (b1 - b0);
        if (b0 <= 0 && bt <= 0) continue;
        if (b0 >= 0 && bt >= 0) {
            sum += dz * (b0 + bt) / 2;
        } else if (b0 < 0 && 0 < bt) {
            const double g = std::clamp(-b0 / (bt - b0), 0.0, 1.0);
            sum += std::max(bt, 0.0) / 2 * dz * (1 - g);
        } else {
            const double g = std::clamp(b0 / (b0 - bt), 0.0, 1.0);
            sum += std::max(b0, 0.0) / 2 * dz * g;
        }
    }
    return sum;
}

#ifdef WRF_HAVE_ECAPE

bool has_entraining_parcel_model() { return true; }

VerifiedEcapeParcelParams verified_ecape_parcel(const EcapeProfileInputs& in, EcapeParcelType type) {
    // Heights above the column's ground: the parcel model's psi term reads the
    // EL height as passed, so sea-level heights would tie ECAPE to elevation.
    std::vector<double> agl(in.height.size());
    for (std::size_t k = 0; k < agl.size(); ++k) agl[k] = in.height[k] - in.elevation;
    ecape::ParcelModelOptions opts;
    opts.cape_type = type == EcapeParcelType::SurfaceBased  ? ecape::CapeType::SurfaceBased
                     : type == EcapeParcelType::MixedLayer ? ecape::CapeType::MixedLayer
                                                           : ecape::CapeType::MostUnstable;
    opts.mixed_layer_depth = 10000.0;
    opts.inflow_bottom = 0.0;
    opts.inflow_top = 1000.0;
    opts.storm_motion_type = ecape::StormMotionType::RightMoving;
    opts.pseudoadiabatic = true;
    const auto entraining = ecape::calc_ecape_parcel(agl, in.pressure, in.temperature, in.dewpoint, in.u, in.v, opts);
    opts.entrainment_rate = 0.0;
    const auto undiluted = ecape::calc_ecape_parcel(agl, in.pressure, in.temperature, in.dewpoint, in.u, in.v, opts);
    if (!entraining || !undiluted) return kAllMissing;
    const auto& pp = undiluted->parcel_profile;
    return {entraining->ecape,
            entraining->ncape,
            undiluted->cape,
            undiluted->cin,
            positive_buoyancy_to_depth(pp.height, pp.buoyancy, undiluted->cape, 3000.0),
            positive_buoyancy_to_depth(pp.height, pp.buoyancy, undiluted->cape, 6000.0),
            undiluted->lfc_height ? *undiluted->lfc_height : kNan,
            undiluted->el_height ? *undiluted->el_height : kNan};
}

#else

// Until the entraining parcel model is part of the build the summaries are
// missing and the image shows the undiluted parcels' values.
bool has_entraining_parcel_model() { return false; }
VerifiedEcapeParcelParams verified_ecape_parcel(const EcapeProfileInputs&, EcapeParcelType) { return kAllMissing; }

#endif

}  // namespace wrf::sounding
