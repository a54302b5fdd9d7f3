// The parcel side: the 20 m ascent of an entraining parcel and its summary.
#include <algorithm>
#include <cmath>
#include <limits>

#include "ecape/detail.hpp"

namespace ecape::detail {

namespace {

double latent_heat_vaporization(double t) { return 2501000.0 - 2320.0 * (t - 273.15); }
double latent_heat_fusion(double t) { return 333000.0 + 2084.0 * (t - 273.15); }

// Saturation over liquid and ice at one temperature: both the saturation
// test and the lapse rate of a step use them, so they are computed once.
// Outside the mixed-phase range every term of the other phase is multiplied
// by a zero ice fraction (or its complement) and a zero derivative, so that
// phase takes this one's value and its exponentials are saved (same bits).
struct Saturation {
    double omega, esl, esi;
    explicit Saturation(double t) : omega(ice_fraction(t)) {
        if (t >= 273.15) {
            esl = esi = saturation_vapor_pressure_liquid(t);
        } else if (t <= 253.15) {
            esl = esi = saturation_vapor_pressure_ice(t);
        } else {
            esl = saturation_vapor_pressure_liquid(t);
            esi = saturation_vapor_pressure_ice(t);
        }
    }
};

double density_temperature_environment(double te, double qe) { return te * (1.0 - qe + qe / kEpsParcel); }

double lapse_rate_saturated(const Saturation& s, double t, double qt, double p, double te, double qe, double rate,
                            double precipitation_rate, double qt_tendency) {
    const double omega = s.omega, domega = ice_fraction_derivative(t);
    const double qsl = (1.0 - qt) * kEpsParcel * s.esl / std::max(p - s.esl, 1e-9);
    const double qsi = (1.0 - qt) * kEpsParcel * s.esi / std::max(p - s.esi, 1e-9);
    const double qv = (1.0 - omega) * qsl + omega * qsi;
    const double tre = density_temperature_environment(te, qe);
    const double lv = latent_heat_vaporization(t), li = latent_heat_fusion(t);
    const double ls = lv + omega * li;
    const double i = kEpsParcel - kEpsParcel * qt + qv;
    const double ql = qsl / (1.0 - qsl / i);
    const double qi = qsi / (1.0 - qsi / i);
    const double cpm = (1.0 - qt) * kCpDry + qv * kCpVapor + (1.0 - omega) * (qt - qv) * kCpLiquid +
                       omega * (qt - qv) * kCpIce;
    const double b = kGravity * (t * (1.0 - qt + qv / kEpsParcel) - tre) / tre;
    const double re = qe * kRVapor + (1.0 - qe) * kRDry;
    const double a = b + kGravity + kGravity * ls * ((1.0 - omega) * ql + omega * qi) / (te * re) +
                     rate * (t - te) * (cpm - domega * li * (qt - qv));
    const double num = ls * (qv / (1.0 - qt) * (qt_tendency - precipitation_rate * (qt - qv)) - rate * (qv - qe)) - a;
    const double den = cpm - domega * (li * (qt - qv) - (qsi - qsl) * ls) +
                       ls * ((1.0 - omega) * lv * ql + omega * (lv + li) * qi) / (kRVapor * t * t);
    return num / den;
}

// Environment temperature and humidity at heights that only rise: the
// search for the bracketing levels resumes where the last one ended, which
// finds the same level as a search from the bottom.
class RisingLookup {
public:
    explicit RisingLookup(const Environment& env) : env_(env) {}

    void at(double z, double& t, double& q) {
        const auto& h = env_.height;
        const std::size_t n = h.size();
        if (z <= h[0]) {
            t = env_.temperature[0];
            q = env_.q[0];
            return;
        }
        if (z >= h[n - 1]) {
            t = env_.temperature[n - 1];
            q = env_.q[n - 1];
            return;
        }
        while (h[i_] < z) ++i_;
        const double span = h[i_] - h[i_ - 1];
        if (span < 1e-12) {
            t = env_.temperature[i_ - 1];
            q = env_.q[i_ - 1];
            return;
        }
        const double f = z - h[i_ - 1];
        t = env_.temperature[i_ - 1] + (env_.temperature[i_] - env_.temperature[i_ - 1]) * f / span;
        q = env_.q[i_ - 1] + (env_.q[i_] - env_.q[i_ - 1]) * f / span;
    }

private:
    const Environment& env_;
    std::size_t i_ = 1;
};

}  // namespace

double saturated_adiabatic_lapse_rate(double t, double qt, double p, double te, double qe, double rate,
                                      double precipitation_rate, double qt_tendency) {
    return lapse_rate_saturated(Saturation(t), t, qt, p, te, qe, rate, precipitation_rate, qt_tendency);
}

ParcelProfile parcel_profile_from(const Environment& env, double rate, std::size_t origin,
                                  const std::optional<ParcelStart>& start, bool pseudoadiabatic) {
    const std::size_t n = env.size();
    double z = start ? start->height : env.height[origin];
    double p = interp_pressure_to_height(env.height, env.pressure, z);
    double t = start ? start->theta * std::pow(p / 100000.0, kKappaOrigin) : env.temperature[origin];
    double qv = start ? start->q : env.q[origin];
    double qt = qv;
    double dqt = 0.0;
    const double p_top = env.pressure[n - 1];

    RisingLookup lookup(env);
    double te_here = 0.0, qe_here = 0.0;  // the environment at z
    lookup.at(z, te_here, qe_here);

    ParcelProfile out;
    const double steps = (env.height[n - 1] - z) / kStep;
    const std::size_t expected = steps > 0.0 && steps < double(kMaxPoints) ? std::size_t(steps) + 16 : 16;
    for (auto* list : {&out.pressure, &out.height, &out.temperature, &out.qv, &out.qt, &out.buoyancy}) {
        list->reserve(expected);
    }
    const auto record = [&]() {
        const double tre = density_temperature_environment(te_here, qe_here);
        out.pressure.push_back(p);
        out.height.push_back(z);
        out.temperature.push_back(t);
        out.qv.push_back(qv);
        out.qt.push_back(qt);
        out.buoyancy.push_back(kGravity * (t * (qv / kEpsParcel + 1.0 - qt) - tre) / tre);
    };
    record();

    while (!(p < p_top)) {
        const double p_next = p * std::exp(-kStep / (te_here * 8.314 / 0.28449));
        const Saturation sat(t);
        const double qsl = kEpsParcel * sat.esl / std::max(p - sat.esl, 1e-9);
        const double qsi = kEpsParcel * sat.esi / std::max(p - sat.esi, 1e-9);
        const double saturation = (1.0 - qt) * (sat.omega * qsi + (1.0 - sat.omega) * qsl);
        double te = 0.0, qe = 0.0;
        lookup.at(z + kStep, te, qe);
        double dtdz = 0.0;
        if (saturation > qv) {
            const double q = qv;
            const double tre = density_temperature_environment(te, qe);
            const double b = kGravity * (t * (1.0 - q + q / kEpsParcel) - tre) / tre;
            dtdz = -0.009761194029850746 * (1.0 + b / kGravity) / ((1870.0 * q + 1005.0 * (1.0 - q)) / 1005.0) -
                   rate * (t - te);
            qv = qv - kStep * rate * (qv - qe);
            qt = qv;
        } else {
            const double precipitation = pseudoadiabatic ? 0.05 : 0.0;
            const double tendency = pseudoadiabatic ? dqt : -rate * (qt - qe);
            dtdz = lapse_rate_saturated(sat, t, qt, p_next, te, qe, rate, precipitation, tendency);
            const double s_next =
                (1.0 - qt) * (sat.omega * kEpsParcel * sat.esi / std::max(p_next - sat.esi, 1e-9) +
                              (1.0 - sat.omega) * kEpsParcel * sat.esl / std::max(p_next - sat.esl, 1e-9));
            if (pseudoadiabatic) {
                dqt = (s_next - qv) / kStep;
                qt = s_next;
                qv = s_next;
            } else {
                dqt = -rate * (qt - qe);
                qt = qt + kStep * dqt;
                qv = std::min(s_next, qt);
            }
        }
        t = t + kStep * dtdz;
        z = z + kStep;
        p = p_next;
        te_here = te;
        qe_here = qe;
        record();
        if (out.height.size() > kMaxPoints) break;
    }
    return out;
}

CapeCinLfcEl summarize_parcel_profile(const Environment& env, const ParcelProfile& parcel) {
    const std::size_t m = std::min({env.height.size(), env.temperature.size(), env.q.size()});
    double z_min = env.height[0];
    double h_min = std::numeric_limits<double>::infinity();
    for (std::size_t j = 0; j < m; ++j) {
        const double h = 9.81 * env.height[j] + 1005.0 * env.temperature[j] + 2501000.0 * env.q[j];
        if (h < h_min) {
            h_min = h;
            z_min = env.height[j];
        }
    }
    CapeCinLfcEl s;
    s.heights = parcel.height;
    s.temperatures = parcel.temperature;
    s.buoyancies = parcel.buoyancy;
    std::optional<double> lfc;
    const auto& z = parcel.height;
    const auto& b = parcel.buoyancy;
    for (std::size_t k = z.size(); k-- > 1;) {
        const double dz = z[k] - z[k - 1];
        if (b[k] > 0.0) {
            if (!s.el) s.el = z[k];
            if (!lfc) s.cape += b[k] * dz;
        } else if (b[k] < 0.0 && z[k] < z_min) {
            s.cin += b[k] * dz;
            if (!lfc) lfc = z[k];
        }
    }
    s.lfc = lfc ? *lfc : env.height[0];
    return s;
}

}  // namespace ecape::detail
