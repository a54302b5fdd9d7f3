#include "profile.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>

namespace sounding {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kDegToRad = 0.017453292519943295;
constexpr double kRadToDeg = 57.29577951308232;
constexpr double kKappa = 0.28571426;
constexpr double kEps = 0.62197;

bool is_missing(double x) { return !std::isfinite(x) || std::abs(x + 9999.0) <= 1e-10; }

std::vector<double> cleaned(std::span<const double> a) {
    std::vector<double> out(a.begin(), a.end());
    for (double& x : out)
        if (is_missing(x)) x = NaN;
    return out;
}

std::unexpected<ProfileError> length_error(const char* text) {
    return std::unexpected(ProfileError{ProfileErrorKind::InvalidArrayLength, text});
}

void permute(std::vector<double>& a, const std::vector<std::size_t>& order) {
    std::vector<double> out(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) out[i] = a[order[i]];
    a = std::move(out);
}

double virtual_temperature(double p, double t, double td) {
    if (std::isfinite(p) && std::isfinite(t) && std::isfinite(td) && p > 0.0) {
        const double w = mixing_ratio(p, td) / 1000.0;
        const double tv = (t + 273.15) * (w / kEps + 1.0) / (w + 1.0) - 273.15;
        if (!std::isnan(tv)) return tv;
    }
    return t;  // NaN exactly when the temperature is
}

double relative_humidity(double p, double t, double td) {
    if (!std::isfinite(p) || !std::isfinite(t) || !std::isfinite(td)) return NaN;
    const double es = vapor_pressure(t);
    if (std::abs(es) < 1e-10) return NaN;
    return std::min(100.0 * vapor_pressure(td) / es, 100.0);
}

}  // namespace

std::string ProfileError::display() const {
    switch (kind) {
        case ProfileErrorKind::InvalidArrayLength: return "invalid array length: " + text;
        case ProfileErrorKind::PressureBelow100: return "all pressure values are below 100 hPa";
        case ProfileErrorKind::NoValidTemperature: return "no valid temperature data found";
    }
    return text;
}

double vapor_pressure(double t) { return 6.112 * std::exp(17.67 * t / (t + 243.5)); }

double mixing_ratio(double p, double td) {
    const double e = vapor_pressure(td);
    return kEps * e / (p - e) * 1000.0;
}

double thetae_bolton(double p, double t, double td) {
    if (!std::isfinite(p) || !std::isfinite(t) || !std::isfinite(td) || !(p > 0.0)) return NaN;
    if (!(vapor_pressure(td) > 0.0)) return NaN;
    const double r = mixing_ratio(p, td);
    const double tk = t + 273.15;
    const double tdk = td + 273.15;
    const double tl = 1.0 / (1.0 / (tdk - 56.0) + std::log(tk / tdk) / 800.0) + 56.0;
    return tk * std::pow(1000.0 / p, 0.2854 * (1.0 - 0.00028 * r)) *
           std::exp((3.376 / tl - 0.00254) * r * (1.0 + 0.00081 * r));
}

double wetbulb(double p, double t, double td) {
    if (!std::isfinite(p) || !std::isfinite(t) || !std::isfinite(td) || !(p > 0.0)) return NaN;
    if (!(vapor_pressure(td) > 0.0)) return NaN;
    const double target = thetae_bolton(p, t, td);
    if (!std::isfinite(target)) return NaN;
    double lo = std::min(t, td) - 1.0;
    double hi = std::max(t, td) + 1.0;
    for (int i = 0; i < 50 && !(hi - lo < 0.005); ++i) {
        const double mid = (lo + hi) / 2.0;
        const double saturated = thetae_bolton(p, mid, mid);
        if (!std::isfinite(saturated)) return NaN;
        if (saturated < target)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}

std::pair<double, double> comp2vec(double u, double v) {
    if (!std::isfinite(u) || !std::isfinite(v)) return {NaN, NaN};
    const double speed = std::sqrt(u * u + v * v);
    if (speed < 1e-10) return {0.0, 0.0};
    double dir = std::atan2(u, v) * kRadToDeg + 180.0;
    if (dir >= 360.0) dir -= 360.0;
    if (dir < 0.0) dir += 360.0;
    return {dir, speed};
}

std::expected<Profile, ProfileError> Profile::create(std::span<const double> pres_in, std::span<const double> hght_in,
                                                     std::span<const double> tmpc_in, std::span<const double> dwpc_in,
                                                     std::span<const double> wdir_in, std::span<const double> wspd_in,
                                                     std::span<const double> omeg_in, StationInfo station) {
    const std::size_t n = pres_in.size();
    if (n < 2) return length_error("pressure array must have at least 2 levels");
    if (hght_in.size() != n || tmpc_in.size() != n || dwpc_in.size() != n)
        return length_error("pres, hght, tmpc, and dwpc arrays must all have the same length");
    if (!wdir_in.empty() && (wdir_in.size() != n || wspd_in.size() != n))
        return length_error("wdir and wspd arrays must match pres length");
    if (!omeg_in.empty() && omeg_in.size() != n) return length_error("omeg array must match pres length");

    Profile p;
    p.pres = cleaned(pres_in);
    p.hght = cleaned(hght_in);
    p.tmpc = cleaned(tmpc_in);
    p.dwpc = cleaned(dwpc_in);
    p.wdir = wdir_in.empty() ? std::vector<double>(n, NaN) : cleaned(wdir_in);
    p.wspd = wdir_in.empty() ? std::vector<double>(n, NaN) : cleaned(wspd_in);
    p.omeg = omeg_in.empty() ? std::vector<double>(n, NaN) : cleaned(omeg_in);
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(p.wdir[i]) || std::isnan(p.wspd[i])) p.wdir[i] = p.wspd[i] = NaN;

    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    const auto key = [&](std::size_t i) {
        return std::isnan(p.pres[i]) ? -std::numeric_limits<double>::infinity() : p.pres[i];
    };
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return key(a) > key(b); });
    for (auto* a : {&p.pres, &p.hght, &p.tmpc, &p.dwpc, &p.wdir, &p.wspd, &p.omeg}) permute(*a, order);

    if (!(p.pres[0] > 100.0)) return std::unexpected(ProfileError{ProfileErrorKind::PressureBelow100, {}});

    const auto valid_t = [](double t) { return std::isfinite(t); };
    const auto first = std::find_if(p.tmpc.begin(), p.tmpc.end(), valid_t);
    if (first == p.tmpc.end()) return std::unexpected(ProfileError{ProfileErrorKind::NoValidTemperature, {}});
    p.sfc_idx = static_cast<std::size_t>(first - p.tmpc.begin());
    p.top_idx = n - 1 - static_cast<std::size_t>(std::find_if(p.tmpc.rbegin(), p.tmpc.rend(), valid_t) - p.tmpc.rbegin());

    p.u.assign(n, NaN);
    p.v.assign(n, NaN);
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(p.wdir[i]) || !std::isfinite(p.wspd[i])) continue;
        const double d = p.wdir[i] * kDegToRad;
        p.u[i] = -p.wspd[i] * std::sin(d);
        p.v[i] = -p.wspd[i] * std::cos(d);
    }

    for (auto* a : {&p.log_pres, &p.vtemp, &p.theta, &p.thetae, &p.mixr, &p.rhum, &p.wetbulb}) a->assign(n, NaN);
    for (std::size_t i = 0; i < n; ++i) {
        const double pr = p.pres[i], t = p.tmpc[i], td = p.dwpc[i];
        const bool p_ok = std::isfinite(pr) && pr > 0.0;
        if (p_ok) p.log_pres[i] = std::log10(pr);
        p.vtemp[i] = virtual_temperature(pr, t, td);
        if (p_ok && std::isfinite(t)) p.theta[i] = (t + 273.15) * std::pow(1000.0 / pr, kKappa);
        p.thetae[i] = thetae_bolton(pr, t, td);
        if (p_ok && std::isfinite(td)) p.mixr[i] = mixing_ratio(pr, td);
        p.rhum[i] = relative_humidity(pr, t, td);
        p.wetbulb[i] = sounding::wetbulb(pr, t, td);
    }
    p.station = std::move(station);
    return p;
}

std::expected<Profile, ProfileError> Profile::from_uv(std::span<const double> pres_in, std::span<const double> hght_in,
                                                      std::span<const double> tmpc_in, std::span<const double> dwpc_in,
                                                      std::span<const double> u_in, std::span<const double> v_in,
                                                      std::span<const double> omeg_in, StationInfo station) {
    const std::size_t n = pres_in.size();
    if (u_in.size() != n || v_in.size() != n) return length_error("u and v arrays must match pres length");
    std::vector<double> wdir(n), wspd(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double uu = is_missing(u_in[i]) ? NaN : u_in[i];
        const double vv = is_missing(v_in[i]) ? NaN : v_in[i];
        std::tie(wdir[i], wspd[i]) = comp2vec(uu, vv);
    }
    return create(pres_in, hght_in, tmpc_in, dwpc_in, wdir, wspd, omeg_in, std::move(station));
}

double Profile::interp_by_pressure(std::span<const double> field, double p) const {
    if (!std::isfinite(p) || !(p > 0.0)) return NaN;
    const std::size_t n = std::min(pres.size(), field.size());
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double p1 = pres[i], p2 = pres[i + 1];
        if (std::isnan(p1) || std::isnan(p2) || !(p1 >= p && p >= p2)) continue;
        if (!std::isfinite(field[i]) || !std::isfinite(field[i + 1])) return NaN;
        const double l1 = std::log(p1), l2 = std::log(p2);
        if (std::abs(l1 - l2) < 1e-10) return field[i];
        return field[i + 1] + (std::log(p) - l2) / (l1 - l2) * (field[i] - field[i + 1]);
    }
    return NaN;
}

std::pair<double, double> Profile::interp_wind(double p) const {
    return {interp_by_pressure(u, p), interp_by_pressure(v, p)};
}

double Profile::pres_at_height(double h) const {
    if (!std::isfinite(h)) return NaN;
    for (std::size_t i = 0; i + 1 < pres.size(); ++i) {
        const double h1 = hght[i], h2 = hght[i + 1], p1 = pres[i], p2 = pres[i + 1];
        if (!std::isfinite(h1) || !std::isfinite(h2) || !std::isfinite(p1) || !std::isfinite(p2)) continue;
        if (!(std::min(h1, h2) <= h && h <= std::max(h1, h2))) continue;
        if (std::abs(h2 - h1) < 1e-10) return p1;
        // A level's own height gives its own pressure: exp(log p) can land a hair beyond
        // p, outside the profile, where the surface's winds would not be found.
        if (h == h1) return p1;
        if (h == h2) return p2;
        return std::exp(std::log(p1) + (h - h1) / (h2 - h1) * (std::log(p2) - std::log(p1)));
    }
    return NaN;
}

}  // namespace sounding
