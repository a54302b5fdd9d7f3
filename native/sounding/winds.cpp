#include "winds.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <optional>
#include <vector>

namespace sounding::winds {

namespace {

constexpr double kKnotsToMs = 0.514444;
constexpr double kRadToDeg = 57.29577951308232;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

bool valid_arg(double x) { return std::isfinite(x) && std::abs(x + 9999.0) > 1e-10; }

bool has_wind(const Profile& prof) {
    for (std::size_t i = 0; i < prof.size(); ++i)
        if (std::isfinite(prof.u[i]) && std::isfinite(prof.v[i])) return true;
    return false;
}

// The common preamble: some wind in the profile, then every named argument valid.
std::optional<std::string> check(const Profile& prof, std::initializer_list<std::pair<const char*, double>> args) {
    if (!has_wind(prof)) return "wind";
    for (const auto& [name, value] : args)
        if (!valid_arg(value)) return std::string(name) + " is missing or invalid";
    return std::nullopt;
}

double surface_height(const Profile& prof) { return prof.hght[prof.sfc_idx]; }
double surface_pres(const Profile& prof) { return prof.pres[prof.sfc_idx]; }

bool finite_wind(const Vec2& w) { return std::isfinite(w.first) && std::isfinite(w.second); }

// Samples pbot, pbot + step, ... down to one step beyond ptop, calling take(u, v, p) where the wind is known.
template <class Take>
bool for_samples(const Profile& prof, double pbot, double ptop, double dp, Take take) {
    const double step = -std::abs(dp);
    const double stop = ptop + step - 0.0001;
    if (pbot < stop || step == 0.0) return false;
    for (long k = 0;; ++k) {
        const double p = pbot + static_cast<double>(k) * step;
        if (!(p >= stop)) break;
        const Vec2 w = prof.interp_wind(p);
        if (finite_wind(w)) take(w.first, w.second, p);
    }
    return true;
}

}  // namespace

WindResult<Vec2> wind_shear(const Profile& prof, double pbot, double ptop) {
    if (auto bad = check(prof, {{"pbot", pbot}, {"ptop", ptop}})) return failure(*bad);
    const Vec2 bot = prof.interp_wind(pbot), top = prof.interp_wind(ptop);
    if (!finite_wind(bot) || !finite_wind(top)) return failure("wind");
    return Vec2{top.first - bot.first, top.second - bot.second};
}

WindResult<Vec2> mean_wind(const Profile& prof, double pbot, double ptop, double dp, double stu, double stv) {
    if (auto bad = check(prof, {{"pbot", pbot}, {"ptop", ptop}, {"stu", stu}, {"stv", stv}})) return failure(*bad);
    double su = 0.0, sv = 0.0, sp = 0.0;
    const bool ok = for_samples(prof, pbot, ptop, dp, [&](double u, double v, double p) {
        su += p * u;
        sv += p * v;
        sp += p;
    });
    if (!ok || sp < 1e-10) return failure("wind");
    return Vec2{su / sp - stu, sv / sp - stv};
}

WindResult<Vec2> mean_wind_npw(const Profile& prof, double pbot, double ptop, double dp, double stu, double stv) {
    if (auto bad = check(prof, {{"pbot", pbot}, {"ptop", ptop}, {"stu", stu}, {"stv", stv}})) return failure(*bad);
    double su = 0.0, sv = 0.0;
    long count = 0;
    const bool ok = for_samples(prof, pbot, ptop, dp, [&](double u, double v, double) {
        su += u;
        sv += v;
        ++count;
    });
    if (!ok || count == 0) return failure("wind");
    return Vec2{su / static_cast<double>(count) - stu, sv / static_cast<double>(count) - stv};
}

WindResult<Vec2> sr_wind(const Profile& prof, double pbot, double ptop, double stu, double stv, double dp) {
    return mean_wind(prof, pbot, ptop, dp, stu, stv);
}

WindResult<std::array<double, 3>> helicity(const Profile& prof, bool exact, double lower, double upper, double stu,
                                           double stv, double dp) {
    if (auto bad = check(prof, {{"lower", lower}, {"upper", upper}, {"stu", stu}, {"stv", stv}})) return failure(*bad);
    if (std::abs(lower - upper) < 1e-10) return std::array<double, 3>{0.0, 0.0, 0.0};
    const double hsfc = surface_height(prof);
    const double p_low = prof.pres_at_height(hsfc + lower), p_up = prof.pres_at_height(hsfc + upper);
    if (std::isnan(p_low) || std::isnan(p_up)) return failure("pressure");

    std::vector<Vec2> pts;
    if (exact) {
        const Vec2 bot = prof.interp_wind(p_low), top = prof.interp_wind(p_up);
        if (!finite_wind(bot) || !finite_wind(top)) return failure("wind");
        pts.push_back(bot);
        for (std::size_t i = 0; i < prof.size(); ++i) {
            const double p = prof.pres[i];
            if (std::isfinite(p) && p < p_low && p > p_up && std::isfinite(prof.u[i]) && std::isfinite(prof.v[i]))
                pts.emplace_back(prof.u[i], prof.v[i]);
        }
        pts.push_back(top);
    } else {
        // A step that does not climb would never end.
        if (!(dp < 0.0)) return failure("dp is missing or invalid");
        for (long k = 0;; ++k) {
            const double p = p_low + static_cast<double>(k) * dp;
            if (!(p >= p_up)) break;
            const Vec2 w = prof.interp_wind(p);
            if (finite_wind(w)) pts.push_back(w);
        }
    }
    if (pts.size() < 2) return failure("");
    double pos = 0.0, neg = 0.0;
    for (std::size_t k = 1; k < pts.size(); ++k) {
        const double sru0 = (pts[k - 1].first - stu) * kKnotsToMs, srv0 = (pts[k - 1].second - stv) * kKnotsToMs;
        const double sru1 = (pts[k].first - stu) * kKnotsToMs, srv1 = (pts[k].second - stv) * kKnotsToMs;
        const double h = sru1 * srv0 - sru0 * srv1;
        if (h > 0.0)
            pos += h;
        else if (h < 0.0)
            neg += h;
    }
    return std::array<double, 3>{pos + neg, pos, neg};
}

WindResult<double> critical_angle(const Profile& prof, double stu, double stv) {
    if (auto bad = check(prof, {{"stu", stu}, {"stv", stv}})) return failure(*bad);
    const double p500 = prof.pres_at_height(surface_height(prof) + 500.0);
    if (std::isnan(p500)) return failure("pressure at 500 m");
    const Vec2 top = prof.interp_wind(p500), sfc = prof.interp_wind(surface_pres(prof));
    if (!finite_wind(top) || !finite_wind(sfc)) return failure("wind");
    const double su = top.first - sfc.first, sv = top.second - sfc.second;
    const double iu = stu - sfc.first, iv = stv - sfc.second;
    const double ns = std::sqrt(su * su + sv * sv), ni = std::sqrt(iu * iu + iv * iv);
    if (ns < 1e-10 || ni < 1e-10) return failure("zero-length vector in critical angle calculation");
    const double c = std::clamp((su * iu + sv * iv) / (ns * ni), -1.0, 1.0);
    return std::acos(c) * kRadToDeg;
}

WindResult<std::array<double, 4>> corfidi_mcs_motion(const Profile& prof) {
    if (auto bad = check(prof, {})) return failure(*bad);
    const double psfc = surface_pres(prof);
    const auto cloud = mean_wind_npw(prof, std::min(psfc, 850.0), 300.0, -1.0, 0.0, 0.0);
    if (!cloud) return failure(cloud.error());
    const double p15 = prof.pres_at_height(surface_height(prof) + 1500.0);
    if (std::isnan(p15)) return failure("pressure at 1.5 km");
    const auto low = mean_wind_npw(prof, psfc, p15, -1.0, 0.0, 0.0);
    if (!low) return failure(low.error());
    const double uu = cloud->first - low->first, uv = cloud->second - low->second;
    return std::array<double, 4>{uu, uv, cloud->first + uu, cloud->second + uv};
}

WindResult<std::array<double, 4>> non_parcel_bunkers_motion(const Profile& prof) {
    if (auto bad = check(prof, {})) return failure(*bad);
    const double psfc = surface_pres(prof);
    const double p6 = prof.pres_at_height(surface_height(prof) + 6000.0);
    if (std::isnan(p6)) return failure("pressure at 6 km");
    const auto mean = mean_wind_npw(prof, psfc, p6, -1.0, 0.0, 0.0);
    if (!mean) return failure(mean.error());
    const auto shear = wind_shear(prof, psfc, p6);
    if (!shear) return failure(shear.error());
    const double su = shear->first, sv = shear->second;
    const double mag = std::sqrt(su * su + sv * sv);
    if (mag < 1e-10) return failure("near-zero 0-6 km shear; Bunkers motion undefined");
    const double f = 14.578833675 / mag;  // 7.5 m/s in knots
    const double mu = mean->first, mv = mean->second;
    return std::array<double, 4>{mu + sv * f, mv - su * f, mu - sv * f, mv + su * f};
}

}  // namespace sounding::winds
