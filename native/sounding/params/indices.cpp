#include "params/indices.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace sounding::params::indices {

namespace {

constexpr double kKappa = 0.28571426;

double hsfc(const Profile& prof) { return prof.hght[prof.sfc_idx]; }
double psfc(const Profile& prof) { return prof.pres[prof.sfc_idx]; }

double mixr_at(const Profile& prof, double p) { return mixing_ratio(p, prof.interp_by_pressure(prof.dwpc, p)); }

// Relative humidity (%) from interpolated temperature and dewpoint; NaN when either is missing.
double relh_at(const Profile& prof, double p) {
    const double t = prof.interp_tmpc(p), td = prof.interp_by_pressure(prof.dwpc, p);
    if (std::isnan(t) || std::isnan(td)) return std::nan("");
    const double es = vapor_pressure(t);
    if (std::abs(es) < 1e-10) return std::nan("");
    return std::min(100.0, 100.0 * vapor_pressure(td) / es);
}

// The samples max(pbot - i, ptop), i = 0 .. ceil(pbot - ptop), of the layer means.
template <class Take>
bool layer_samples(const Profile& prof, std::optional<double> pbot_in, std::optional<double> ptop_in, Take take) {
    const double pbot = pbot_in.value_or(psfc(prof));
    const double ptop = ptop_in.value_or(psfc(prof) - 100.0);
    if (!(pbot > ptop)) return false;
    const long last = static_cast<long>(std::ceil(pbot - ptop));
    for (long i = 0; i <= last; ++i) take(std::max(pbot - static_cast<double>(i), ptop));
    return true;
}

}  // namespace

Index lapse_rate(const Profile& prof, bool by_pressure, double lower, double upper) {
    double p1, p2, z1, z2;
    if (by_pressure) {
        if (upper < prof.pres[prof.top_idx]) return std::nullopt;
        p1 = lower;
        p2 = upper;
        z1 = prof.interp_hght(p1);
        z2 = prof.interp_hght(p2);
        if (std::isnan(z1) || std::isnan(z2)) return std::nullopt;
    } else {
        z1 = hsfc(prof) + lower;
        z2 = hsfc(prof) + upper;
        p1 = prof.pres_at_height(z1);
        p2 = prof.pres_at_height(z2);
        if (std::isnan(p1) || std::isnan(p2)) return std::nullopt;
    }
    const double t1 = prof.interp_by_pressure(prof.vtemp, p1), t2 = prof.interp_by_pressure(prof.vtemp, p2);
    if (std::isnan(t1) || std::isnan(t2) || std::abs(z2 - z1) < 1.0) return std::nullopt;
    return (t1 - t2) / (z2 - z1) * 1000.0;
}

Index thetae_diff(const Profile& prof) {
    const double ztop = hsfc(prof) + 3000.0;
    double emax = 0.0, emin = 0.0, pmax = 0.0, pmin = 0.0;
    bool any = false;
    for (std::size_t i = 0; i < prof.size(); ++i) {
        if (std::isnan(prof.hght[i]) || prof.hght[i] > ztop) break;
        const double p = prof.pres[i], t = prof.tmpc[i], td = prof.dwpc[i];
        if (!std::isfinite(t) || !std::isfinite(td) || !std::isfinite(p) || !(p > 0.0)) continue;
        const double e = thetae_bolton(p, t, td);
        if (!any || e > emax) emax = e, pmax = p;
        if (!any || e < emin) emin = e, pmin = p;
        any = true;
    }
    if (!any) return std::nullopt;
    return pmax > pmin ? emax - emin : 0.0;
}

Index precip_water(const Profile& prof, std::optional<double> pbot_in, std::optional<double> ptop_in) {
    const double pbot = pbot_in.value_or(psfc(prof));
    const double ptop = std::max(ptop_in.value_or(400.0), prof.pres[prof.top_idx]);
    if (!(pbot > ptop)) return std::nullopt;
    double p_prev = pbot, w_prev = mixr_at(prof, pbot), sum = 0.0;
    if (std::isnan(w_prev)) return std::nullopt;
    while (p_prev > ptop) {
        const double p = std::max(p_prev - 1.0, ptop);
        const double w = mixr_at(prof, p);
        if (std::isnan(w)) return std::nullopt;
        sum += (p_prev - p) * (w_prev + w) / 2.0;
        p_prev = p;
        w_prev = w;
    }
    return sum * 0.00040173;
}

Index mean_mixratio(const Profile& prof, std::optional<double> pbot, std::optional<double> ptop) {
    double sum = 0.0;
    long count = 0;
    layer_samples(prof, pbot, ptop, [&](double p) {
        const double w = mixr_at(prof, p);
        if (std::isnan(w)) return;
        sum += w;
        ++count;
    });
    if (count == 0) return std::nullopt;
    return sum / static_cast<double>(count);
}

Index mean_relh(const Profile& prof, std::optional<double> pbot, std::optional<double> ptop) {
    double sum = 0.0, weight = 0.0;
    layer_samples(prof, pbot, ptop, [&](double p) {
        const double rh = relh_at(prof, p);
        if (std::isnan(rh)) return;
        sum += p * rh;
        weight += p;
    });
    if (weight == 0.0) return std::nullopt;
    return sum / weight;
}

Index conv_t(const Profile& prof) {
    const Index wbar = mean_mixratio(prof);
    if (!wbar) return std::nullopt;
    const double ps = psfc(prof);
    const long steps = static_cast<long>(std::ceil(std::max(ps - 100.0, 0.0)));
    for (long i = 0; i < steps; ++i) {
        const double p = ps - static_cast<double>(i);
        const double t = prof.interp_tmpc(p);
        if (std::isnan(t)) continue;
        if (mixing_ratio(p, t) <= *wbar)
            return (t + 273.15) * std::pow(1000.0 / p, kKappa) * std::pow(ps / 1000.0, kKappa) - 273.15;
    }
    return std::nullopt;
}

Index k_index(const Profile& prof) {
    const double t850 = prof.interp_tmpc(850.0), t500 = prof.interp_tmpc(500.0), t700 = prof.interp_tmpc(700.0);
    const double td850 = prof.interp_by_pressure(prof.dwpc, 850.0), td700 = prof.interp_by_pressure(prof.dwpc, 700.0);
    const double k = t850 - t500 + td850 - (t700 - td700);
    if (std::isnan(k)) return std::nullopt;
    return k;
}

Index temp_lvl(const Profile& prof, bool use_wetbulb, double t) {
    const std::size_t n = prof.size();
    if (n < 2) return std::nullopt;
    const std::vector<double>& field = use_wetbulb ? prof.wetbulb : prof.tmpc;
    std::vector<double> d(n);
    bool above = false, below = false;
    for (std::size_t i = 0; i < n; ++i) {
        d[i] = std::isfinite(field[i]) ? field[i] - t : std::nan("");
        above = above || d[i] >= 0.0;
        below = below || d[i] <= 0.0;
    }
    if (!above || !below) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i)
        if (std::abs(d[i]) < 1e-10) return prof.pres[i];
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (!(d[i] * d[i + 1] < 0.0)) continue;
        const double p1 = prof.pres[i], p2 = prof.pres[i + 1], t1 = field[i], t2 = field[i + 1];
        return std::exp(std::log(p1) + (std::log(p2) - std::log(p1)) * (t - t1) / (t2 - t1));
    }
    return std::nullopt;
}

std::pair<double, double> dgz(const Profile& prof) {
    const double ps = psfc(prof);
    return {temp_lvl(prof, false, -12.0).value_or(ps), temp_lvl(prof, false, -17.0).value_or(ps)};
}

}  // namespace sounding::params::indices
