#include "met/thermo.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

namespace wrf::met {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Levels closer than this to a reference pressure count as the same level.
constexpr double kPressureTolerance = 0.01;
// Largest step of the buoyancy integration above the LCL (hPa).
constexpr double kMaxStep = 10.0;
constexpr double kSatliftTolerance = 0.001;
// Theta-e of the most-unstable search.
constexpr double kCpMostUnstable = 1005.7;

inline double pow4(double x) {
    const double x2 = x * x;
    return x2 * x2;
}

inline double pow8(double x) {
    const double x4 = pow4(x);
    return x4 * x4;
}

inline double lerp_frac(double a, double b, double f) { return a + f * (b - a); }

// Index i of the first pair with p[i] >= x >= p[i+1], or n when none.
inline std::size_t bracket(Column p, double x) {
    const std::size_t n = p.size();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (p[i] >= x && x >= p[i + 1]) return i;
    }
    return n;
}

}  // namespace

double lcl_temperature(double t, double td) {
    const double s = t - td;
    return t - s * (1.2185 + 0.001278 * t + s * (-0.00219 + 1.173e-05 * s - 5.2e-06 * t));
}

double potential_temperature(double p, double t) { return (t + kZeroCelsius) * std::pow(1000.0 / p, kKappa); }

DryLift dry_lift(double p, double t, double td) {
    const double t_lcl = lcl_temperature(t, td);
    const double theta = potential_temperature(p, t);
    const double p_lcl = 1000.0 * std::pow((t_lcl + kZeroCelsius) / theta, kInvKappa);
    return {p_lcl, t_lcl};
}

namespace {

// The two arms of the Wobus fit, in x = t - 20: x <= 0 and x > 0.
inline double wobus_cold(double x) {
    const double n =
        1.0 + x * (-0.0088416605 +
                   x * (0.00014714143 + x * (-9.671989e-07 + x * (-3.2607217e-08 + x * (-3.8598073e-10)))));
    return 15.13 / pow4(n);
}

inline double wobus_warm(double x) {
    const double m =
        1.0 +
        x * (0.0036182989 +
             x * (-1.3603273e-05 +
                  x * (4.9618922e-07 +
                       x * (-6.1059365e-09 + x * (3.9401551e-11 + x * (-1.2588129e-13 + x * 1.668828e-16))))));
    return 29.93 / pow4(m) + 0.96 * x - 14.8;
}

// The moist-adiabat routines run on L independent points side by side
// ("lanes"): every lane goes through exactly the operations of the one-point
// routine, which is the L = 1 case, so results do not depend on L. Several
// lanes let the long chains of dependent arithmetic of different points
// overlap; for that the Wobus fit evaluates both arms and picks one per lane.
template <std::size_t L>
using Lanes = double[L];

template <std::size_t L>
inline void wobus_lanes(const Lanes<L>& t, Lanes<L>& out) {
    for (std::size_t l = 0; l < L; ++l) {
        const double x = t[l] - 20.0;
        if constexpr (L == 1) {
            out[l] = x <= 0.0 ? wobus_cold(x) : wobus_warm(x);
        } else {
            const double cold = wobus_cold(x), warm = wobus_warm(x);
            out[l] = x <= 0.0 ? cold : warm;
        }
    }
}

template <std::size_t L>
void moist_adiabat_label_lanes(const Lanes<L>& p_lcl, const Lanes<L>& t_lcl, Lanes<L>& out) {
    Lanes<L> theta_lcl, w_theta, w_t;
    for (std::size_t l = 0; l < L; ++l) {
        theta_lcl[l] = (t_lcl[l] + kZeroCelsius) * std::pow(1000.0 / p_lcl[l], kKappa) - kZeroCelsius;
    }
    wobus_lanes<L>(theta_lcl, w_theta);
    wobus_lanes<L>(t_lcl, w_t);
    for (std::size_t l = 0; l < L; ++l) out[l] = theta_lcl[l] - w_theta[l] + w_t[l];
}

// The power (p / 1000)^kappa of a moist-adiabat point: a function of the
// pressure alone, so a level's serves every parcel lifted through it.
inline double adiabat_power(double p) {
    return std::fabs(p - 1000.0) <= kSatliftTolerance ? 1.0 : std::pow(p / 1000.0, kKappa);
}

// Secant iteration on the Wobus function; a lane leaves the iteration when
// the one-point routine would return. w_label holds wobus(theta_m), which a
// lifted parcel computes once for all its points, r adiabat_power(p).
template <std::size_t L>
void satlift_lanes(const Lanes<L>& p, const Lanes<L>& r, const Lanes<L>& theta_m, const Lanes<L>& w_label,
                   Lanes<L>& out) {
    Lanes<L> t1, e1, rate, wa, wb;
    bool live[L];
    std::size_t left = 0;
    for (std::size_t l = 0; l < L; ++l) {
        live[l] = !(std::fabs(p[l] - 1000.0) <= kSatliftTolerance);
        left += live[l];
        out[l] = theta_m[l];
        t1[l] = (theta_m[l] + kZeroCelsius) * r[l] - kZeroCelsius;
        rate[l] = 1.0;
    }
    if (left == 0) return;
    wobus_lanes<L>(t1, wa);
    for (std::size_t l = 0; l < L; ++l) {
        e1[l] = wa[l] - w_label[l];
        const bool done = live[l] && std::fabs(e1[l]) < kSatliftTolerance;
        if (done) out[l] = t1[l] - e1[l];
        left -= done;
        live[l] = live[l] && !done;
    }
    for (int k = 0; left > 0; ++k) {
        Lanes<L> t2, x;
        for (std::size_t l = 0; l < L; ++l) {
            t2[l] = t1[l] - e1[l] * rate[l];
            x[l] = (t2[l] + kZeroCelsius) / r[l] - kZeroCelsius;
        }
        wobus_lanes<L>(t2, wa);
        wobus_lanes<L>(x, wb);
        for (std::size_t l = 0; l < L; ++l) {
            const double e2 = x[l] + wa[l] - wb[l] - theta_m[l];
            rate[l] = (t2[l] - t1[l]) / (e2 - e1[l]);
            const bool done = live[l] && (k > 5 || std::fabs(e2) < kSatliftTolerance);
            if (done) out[l] = t2[l] - e2 * rate[l];
            left -= done;
            live[l] = live[l] && !done;
            t1[l] = t2[l];
            e1[l] = e2;
        }
    }
}

template <std::size_t L>
void satlift_lanes(const Lanes<L>& p, const Lanes<L>& theta_m, const Lanes<L>& w_label, Lanes<L>& out) {
    Lanes<L> r;
    for (std::size_t l = 0; l < L; ++l) r[l] = adiabat_power(p[l]);
    satlift_lanes<L>(p, r, theta_m, w_label, out);
}

}  // namespace

double wobus(double t) {
    Lanes<1> in{t}, out;
    wobus_lanes<1>(in, out);
    return out[0];
}

double moist_adiabat_label(double p_lcl, double t_lcl) {
    Lanes<1> p{p_lcl}, t{t_lcl}, out;
    moist_adiabat_label_lanes<1>(p, t, out);
    return out[0];
}

double vapor_pressure_poly(double t) { return 6.1078 / pow8(vapor_poly(t)); }

double mixing_ratio_gkg(double p, double t) {
    const double x = 0.02 * (t - 12.5 + 7500.0 / p);
    const double f = 1.0 + 4.5e-06 * p + 0.0014 * (x * x);
    const double e = f * vapor_pressure_poly(t);
    return 621.97 * e / (p - e);
}

namespace {

// vapor_pressure_poly's coefficients, innermost first.
constexpr double kVaporPoly[] = {-3.0994571e-20, 1.1112018e-17, -1.789232e-15, 2.1874425e-13, -2.988388e-11,
                                 4.388418e-09,   -6.111796e-07, 7.8736169e-05, -0.009082695,  0.99999683};
constexpr std::size_t kRatioLanes = 8;

// The terms of mixing_ratio_gkg that depend on the pressure alone, so that
// two mixing ratios at one pressure share them. All L lanes are filled, the
// spare ones repeating the last of the m points.
template <std::size_t L = kRatioLanes>
struct RatioPressures {
    double p[L], q[L], f0[L];  // p, 7500 / p, 1 + 4.5e-06 p
    RatioPressures(const double* pp, std::size_t m) {
        for (std::size_t l = 0; l < L; ++l) {
            p[l] = pp[l < m ? l : m - 1];
            q[l] = 7500.0 / p[l];
            f0[l] = 1.0 + 4.5e-06 * p[l];
        }
    }
};

// mixing_ratio_gkg of 1 <= m <= L points, their steps side by side.
// Every block is computed whole (a size the compiler knows keeps it in
// registers); spare lanes repeat the last point.
template <std::size_t L = kRatioLanes>
void mixing_ratio_block(const RatioPressures<L>& ps, const double* t_in, double* out, std::size_t m) {
    double t[L], acc[L], e[L];
    for (std::size_t l = 0; l < L; ++l) {
        t[l] = t_in[l < m ? l : m - 1];
        acc[l] = kVaporPoly[0];
    }
    for (std::size_t c = 1; c < std::size(kVaporPoly); ++c) {
        for (std::size_t l = 0; l < L; ++l) acc[l] = kVaporPoly[c] + t[l] * acc[l];
    }
    for (std::size_t l = 0; l < L; ++l) {
        const double x = 0.02 * (t[l] - 12.5 + ps.q[l]);
        const double f = ps.f0[l] + 0.0014 * (x * x);
        e[l] = f * (6.1078 / pow8(acc[l]));
    }
    for (std::size_t l = 0; l < m; ++l) out[l] = 621.97 * e[l] / (ps.p[l] - e[l]);
}

}  // namespace

void mixing_ratios_gkg(const double* p, const double* t, double* out, std::size_t n) {
    for (std::size_t i0 = 0; i0 < n; i0 += kRatioLanes) {
        const std::size_t m = std::min(kRatioLanes, n - i0);
        mixing_ratio_block(RatioPressures<>(p + i0, m), t + i0, out + i0, m);
    }
}

double temperature_at_mixing_ratio(double w, double p) {
    const double x = std::log10(w * p / (622.0 + w));
    const double y = std::pow(10.0, 0.0915 * x) - 1.2035;
    return std::pow(10.0, 0.0498646455 * x + 2.4082965) - 7.07475 + 38.9114 * (y * y) - kZeroCelsius;
}

double virtual_temperature(double t, double w) { return (t + kZeroCelsius) * (1.0 + kVirtualFactor * w / 1000.0); }

double satlift(double p, double theta_m) {
    Lanes<1> pp{p}, label{theta_m}, w_label, out;
    wobus_lanes<1>(label, w_label);
    satlift_lanes<1>(pp, label, w_label, out);
    return out[0];
}

double wet_bulb_temperature(double p, double t, double td) {
    const DryLift lcl = dry_lift(p, t, td);
    return satlift(p, moist_adiabat_label(lcl.pressure, lcl.temperature));
}

void wet_bulb_temperatures(const double* p, const double* t, const double* td, double* out, std::size_t n) {
    constexpr std::size_t L = 8;
    for (std::size_t i0 = 0; i0 < n; i0 += L) {
        // A short last batch repeats its last point in the spare lanes.
        Lanes<L> pp, p_lcl, t_lcl, label, wet;
        for (std::size_t l = 0; l < L; ++l) {
            const std::size_t i = std::min(i0 + l, n - 1);
            const DryLift lcl = dry_lift(p[i], t[i], td[i]);
            pp[l] = p[i];
            p_lcl[l] = lcl.pressure;
            t_lcl[l] = lcl.temperature;
        }
        moist_adiabat_label_lanes<L>(p_lcl, t_lcl, label);
        Lanes<L> w_label;
        wobus_lanes<L>(label, w_label);
        satlift_lanes<L>(pp, label, w_label, wet);
        for (std::size_t l = 0; l < L && i0 + l < n; ++l) out[i0 + l] = wet[l];
    }
}

double wet_bulb_potential_temperature(double p, double t, double td) {
    const DryLift lcl = dry_lift(p, t, td);
    return moist_adiabat_label(lcl.pressure, lcl.temperature) + kZeroCelsius;
}

void wet_bulb_potential_temperatures(const double* p, const double* t, const double* td, double* out,
                                     std::size_t n) {
    constexpr std::size_t L = 8;
    for (std::size_t i0 = 0; i0 < n; i0 += L) {
        // A short last batch repeats its last point in the spare lanes.
        Lanes<L> p_lcl, t_lcl, label;
        for (std::size_t l = 0; l < L; ++l) {
            const std::size_t i = std::min(i0 + l, n - 1);
            const DryLift lcl = dry_lift(p[i], t[i], td[i]);
            p_lcl[l] = lcl.pressure;
            t_lcl[l] = lcl.temperature;
        }
        moist_adiabat_label_lanes<L>(p_lcl, t_lcl, label);
        for (std::size_t l = 0; l < L && i0 + l < n; ++l) out[i0 + l] = label[l] + kZeroCelsius;
    }
}

namespace {

// The environment at a pressure from its bracketing pair i (n: none, the top
// level's values), lo and hi being the logs of the pair's pressures and
// log_x that of the pressure, taken by the caller only when needed.
// Inlined: out of line, its call costs about as much as its work at each of
// a lift's points.
template <class Logs, class LogX>
[[gnu::always_inline]] inline EnvPoint env_from_pair(Column p, Column t, Column td, std::size_t i, Logs&& logs, LogX&& log_x) {
    const std::size_t n = p.size();
    if (i == n) return {t[n - 1], td[n - 1]};
    const auto [lo, hi] = logs(i);
    if (lo == hi) return {t[i], td[i]};
    const double f = (log_x(i) - lo) / (hi - lo);
    return {lerp_frac(t[i], t[i + 1], f), lerp_frac(td[i], td[i + 1], f)};
}

}  // namespace

EnvPoint get_env_at_pres(Column p, Column t, Column td, double x) {
    return env_from_pair(p, t, td, bracket(p, x),
                         [&](std::size_t i) { return std::pair{std::log(p[i]), std::log(p[i + 1])}; },
                         [&](std::size_t) { return std::log(x); });
}

namespace {

// The height at x from its bracketing pair i (n: none), logs(i) giving the
// logs of the pair's pressures.
template <class Logs>
double height_from_pair(Column p, Column z, std::size_t i, double x, Logs&& logs) {
    const std::size_t n = p.size();
    if (i == n) {
        if (x > p[0]) return z[0];
        if (x < p[n - 1]) return z[n - 1];
        return kNaN;
    }
    const auto [lo, hi] = logs(i);
    if (lo == hi) return z[i];
    const double f = (std::log(x) - lo) / (hi - lo);
    return lerp_frac(z[i], z[i + 1], f);
}

}  // namespace

double get_height_at_pres(Column p, Column z, double x) {
    return height_from_pair(p, z, bracket(p, x), x,
                            [&](std::size_t i) { return std::pair{std::log(p[i]), std::log(p[i + 1])}; });
}

Parcel get_mixed_layer_parcel(Column p, Column t, Column td, double depth) {
    const double p0 = p[0];
    const double p_top = p0 - depth;
    const EnvPoint top = get_env_at_pres(p, t, td, p_top);
    double sum_p = p0 + p_top;
    double sum_theta = potential_temperature(p0, t[0]) + potential_temperature(p_top, top.temperature);
    double sum_td = td[0] + top.dewpoint;
    double weight = 2.0;
    for (std::size_t i = 1; i < p.size(); ++i) {
        if (!(p[i] > p_top)) break;
        sum_p += 2.0 * p[i];
        sum_theta += 2.0 * potential_temperature(p[i], t[i]);
        sum_td += 2.0 * td[i];
        weight += 2.0;
    }
    const double w = mixing_ratio_gkg(sum_p / weight, sum_td / weight);
    const double temperature = (sum_theta / weight) * std::pow(p0 / 1000.0, kKappa) - kZeroCelsius;
    return {p0, temperature, temperature_at_mixing_ratio(w, p0)};
}

Parcel get_most_unstable_parcel(Column p, Column t, Column td, double depth) {
    const double p_limit = p[0] - depth;
    double best = -999.0;
    std::size_t best_i = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i] >= p_limit)) break;
        const DryLift lcl = dry_lift(p[i], t[i], td[i]);
        const double w = mixing_ratio_gkg(p[i], td[i]);
        const double tk = lcl.temperature + kZeroCelsius;
        const double theta_e = tk * std::pow(1000.0 / lcl.pressure, kKappa) *
                                   std::exp((2500.0 - 2.37 * lcl.temperature) * 1000.0 * (w / 1000.0) /
                                            (kCpMostUnstable * tk)) -
                               kZeroCelsius;
        if (theta_e > best) {
            best = theta_e;
            best_i = i;
        }
    }
    return {p[best_i], t[best_i], td[best_i]};
}

namespace {

// The environment of one lift. Its levels are looked up several times per
// lift, so the log of each level's pressure is taken once, and where the
// pressures never increase the bracketing pair is found by bisection: the
// same pair, the same logs, the same result as get_env_at_pres.
struct EnvColumn {
    Column p, t, td;
    Column logp;    // empty: take the logs as get_env_at_pres does
    bool monotone;  // pressures never increase (and none is NaN)

    std::size_t bracket_of(double x) const {
        const std::size_t n = p.size();
        if (!monotone) return bracket(p, x);
        // First i with p[i+1] <= x; the pair brackets x when also p[i] >= x.
        std::size_t lo = 0, hi = n - 1;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (p[mid + 1] <= x) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return lo < n - 1 && p[lo] >= x ? lo : n;
    }

    // get_height_at_pres with the column's bracket and logs.
    double height_at(Column z, double x) const {
        if (logp.empty()) return get_height_at_pres(p, z, x);
        return height_from_pair(p, z, bracket_of(x), x,
                                [&](std::size_t i) { return std::pair{logp[i], logp[i + 1]}; });
    }

    EnvPoint at(double x) const {
        if (logp.empty()) return get_env_at_pres(p, t, td, x);
        return interpolate(bracket_of(x), x);
    }

    // at(x) for points that mostly come in falling pressure: the pair is
    // searched forward from the last one found, which is the pair bisection
    // finds as long as x is not above the previous point (else it starts
    // over). `from` and `last` carry the walk's state, starting at 0 and +inf.
    // AtLevels: x is often a level's own pressure, whose log is kept already.
    // Step midpoints rarely are; for them the check costs more than a fresh
    // log, which would be the same value anyway.
    template <bool AtLevels = true>
    EnvPoint at_walking(double x, std::size_t& from, double& last) const {
        if (logp.empty() || !monotone) return at(x);
        const std::size_t n = p.size();
        if (!(x <= last)) from = 0;
        last = x;
        std::size_t i = from;
        while (i + 1 < n && !(p[i + 1] <= x)) ++i;
        from = i;
        return interpolate<AtLevels>(i + 1 < n && p[i] >= x ? i : n, x);
    }

    // The values at x from the bracketing pair i (n: none).
    template <bool AtLevels = true>
    EnvPoint interpolate(std::size_t i, double x) const {
        return env_from_pair(
            p, t, td, i, [&](std::size_t k) { return std::pair{logp[k], logp[k + 1]}; },
            [&](std::size_t k) {
                if constexpr (AtLevels) return x == p[k + 1] ? logp[k + 1] : x == p[k] ? logp[k] : std::log(x);
                return std::log(x);
            });
    }
};

// With `carried`, logp already holds the logs of levels 1 and up, and with
// `tail_monotone` too, those levels are known to be monotone.
EnvColumn env_column(Column p, Column t, Column td, std::vector<double>* logp, bool carried = false,
                     bool tail_monotone = false) {
    if (logp == nullptr || p.empty()) return {p, t, td, {}, false};
    logp->resize(p.size());
    bool monotone = !std::isnan(p[0]);
    (*logp)[0] = std::log(p[0]);
    if (carried && tail_monotone) {
        return {p, t, td, Column(*logp), monotone && (p.size() < 2 || p[1] <= p[0])};
    }
    for (std::size_t i = 1; i < p.size(); ++i) {
        if (!(p[i] <= p[i - 1])) monotone = false;
    }
    if (!carried) {
        for (std::size_t i = 1; i < p.size(); ++i) (*logp)[i] = std::log(p[i]);
    }
    return {p, t, td, Column(*logp), monotone};
}

// parcel_temperature_excess with wobus(theta_m) already known.
double excess_with_label(const EnvColumn& e, double x, double p_lcl, double theta, double w, double theta_m,
                         double w_label) {
    const EnvPoint env = e.at(x);
    const double tv_env = virtual_temperature(env.temperature, mixing_ratio_gkg(x, env.dewpoint));
    double tv_parcel;
    if (x > p_lcl) {
        tv_parcel = theta * std::pow(x / 1000.0, kKappa) * (1.0 + kVirtualFactor * w / 1000.0);
    } else {
        Lanes<1> pp{x}, label{theta_m}, wl{w_label}, tp;
        satlift_lanes<1>(pp, label, wl, tp);
        tv_parcel = virtual_temperature(tp[0], mixing_ratio_gkg(x, tp[0]));
    }
    return tv_parcel - tv_env;
}

}  // namespace

double parcel_temperature_excess(Column p, Column t, Column td, double x, double p_lcl, double theta, double w,
                                 double theta_m) {
    return excess_with_label(env_column(p, t, td, nullptr), x, p_lcl, theta, w, theta_m, wobus(theta_m));
}

namespace {

// A lifted parcel. The excess at one pressure is asked for several times
// per lift (at each model level by the equilibrium-level search, then as the
// top of one layer and the bottom of the next), and each costs a moist
// adiabat: the values already computed are kept, keyed by the pressure's
// bits, so a repeat returns the very same double.
class Lifted {
public:
    Lifted(const EnvColumn& env_, double p_lcl_, double theta_, double w_, double theta_m_)
        : env(env_), p(env_.p), p_lcl(p_lcl_), theta(theta_), w(w_), theta_m(theta_m_), w_label(wobus(theta_m_)) {}

    EnvColumn env;
    Column p;
    double p_lcl, theta, w, theta_m;
    double w_label;  // wobus(theta_m), the same for every point of the lift

    double excess(double x) const {
        const std::uint64_t key = std::bit_cast<std::uint64_t>(x);
        std::size_t slot = first_slot(key);
        for (std::size_t probe = 0; probe < kProbes; ++probe, slot = (slot + 1) % kSlots) {
            if (!used_[slot]) {
                const double b = excess_with_label(env, x, p_lcl, theta, w, theta_m, w_label);
                used_[slot] = true;
                keys_[slot] = key;
                values_[slot] = b;
                return b;
            }
            if (keys_[slot] == key) return values_[slot];
        }
        return excess_with_label(env, x, p_lcl, theta, w, theta_m, w_label);
    }

    bool known(double x) const {
        const std::uint64_t key = std::bit_cast<std::uint64_t>(x);
        std::size_t slot = first_slot(key);
        for (std::size_t probe = 0; probe < kProbes; ++probe, slot = (slot + 1) % kSlots) {
            if (!used_[slot]) return false;
            if (keys_[slot] == key) return true;
        }
        return false;
    }

    // Keeps b as the excess at x, which must be what excess(x) would compute.
    void remember(double x, double b) const {
        const std::uint64_t key = std::bit_cast<std::uint64_t>(x);
        std::size_t slot = first_slot(key);
        for (std::size_t probe = 0; probe < kProbes; ++probe, slot = (slot + 1) % kSlots) {
            if (used_[slot] && keys_[slot] != key) continue;
            used_[slot] = true;
            keys_[slot] = key;
            values_[slot] = b;
            return;
        }
    }

private:
    static std::size_t first_slot(std::uint64_t key) {
        return static_cast<std::size_t>((key ^ (key >> 29)) * 0x9E3779B97F4A7C15ull >> 57);
    }
    static constexpr std::size_t kSlots = 128;  // the hash above gives 7 bits
    static constexpr std::size_t kProbes = 8;
    // Only the flags need clearing per lift: a slot's key and value are read
    // after it is marked used.
    mutable std::array<bool, kSlots> used_{};
    mutable std::array<std::uint64_t, kSlots> keys_;
    mutable std::array<double, kSlots> values_;
};

// The excesses at n points on or above the LCL whose parcel temperatures tp
// are known: parcel_temperature_excess's moist branch, step for step, with
// the mixing ratios of eight points side by side. The points mostly come in
// falling pressure.
// WithTv: tv holds the environment's virtual temperature at each point, a
// NaN is computed and stored there, any other value is taken as it is.
// AtLevels: the points are mostly levels (see EnvColumn::at_walking).
template <bool WithTv, bool AtLevels = WithTv>
void moist_excesses(const Lifted& lp, const double* x, const double* tp, double* b, std::size_t n, double* tv) {
    constexpr std::size_t L = kRatioLanes;
    std::size_t from = 0;
    double last = std::numeric_limits<double>::infinity();
    for (std::size_t i0 = 0; i0 < n; i0 += L) {
        const std::size_t m = std::min(L, n - i0);
        double t_env[L], td_env[L], w_env[L], w_parcel[L];
        bool known[L];
        std::size_t unknown = 0;
        for (std::size_t l = 0; l < m; ++l) {
            known[l] = WithTv && !std::isnan(tv[i0 + l]);
            if (known[l]) {
                t_env[l] = td_env[l] = 0.0;  // a lane of its own, unused
                continue;
            }
            ++unknown;
            const EnvPoint env = lp.env.template at_walking<AtLevels>(x[i0 + l], from, last);
            t_env[l] = env.temperature;
            td_env[l] = env.dewpoint;
        }
        // A short last block takes half as many lanes.
        const auto ratios = [&]<std::size_t W>() {
            const RatioPressures<W> ps(x + i0, m);
            if (unknown > 0) mixing_ratio_block<W>(ps, td_env, w_env, m);
            mixing_ratio_block<W>(ps, tp + i0, w_parcel, m);
        };
        if (m <= L / 2) {
            ratios.template operator()<L / 2>();
        } else {
            ratios.template operator()<L>();
        }
        for (std::size_t l = 0; l < m; ++l) {
            const double tv_env = known[l] ? tv[i0 + l] : virtual_temperature(t_env[l], w_env[l]);
            if (WithTv) tv[i0 + l] = tv_env;
            b[i0 + l] = virtual_temperature(tp[i0 + l], w_parcel[l]) - tv_env;
        }
    }
}

// Storage of one lift's moist integral, borrowed from the caller's scratch;
// the buffers may be longer than what is in use.
struct StepPlan {
    std::vector<double>& x;   // points to lift (the integral's midpoints, one per step)
    std::vector<double>& tp;  // the parcel temperature at each
    std::vector<double>& b;   // the excess at each
    std::vector<double>& step_log;      // per step: log(f / g)
    std::vector<double>& step_g;        // per step: its upper end
    std::vector<std::size_t>& dry;      // steps whose midpoint is below the LCL
    std::vector<double>& level_b;       // the LCL's and the levels' excesses
    std::vector<double>& r;             // with the levels: each point's adiabat power,
    std::vector<double>& tv;            // and the environment's Tv (NaN: not known)
    std::size_t first_above = 0;        // no level before it lies above the LCL
    // Where steps of layers between levels are kept for later lifts of the
    // column (null: not kept). Such a layer starts above the LCL, so at level
    // 1 or higher: its environment never involves the surface.
    CapeScratch* keep = nullptr;
};

constexpr std::size_t kLayerSlots = 256;  // the hash below gives 8 bits
// At most half the slots are used, so that a probe always ends at a free one.
constexpr std::size_t kLayersKept = kLayerSlots / 2;

std::size_t layer_slot(double start) {
    const std::uint64_t key = std::bit_cast<std::uint64_t>(start);
    return static_cast<std::size_t>((key ^ (key >> 29)) * 0x9E3779B97F4A7C15ull >> 56);
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Out of line, like the other rare paths of a lift, so that cape_cin_core
// stays small enough for its phases to be inlined.
[[gnu::noinline]] void forget_layers(CapeScratch& s) {
    if (++s.layer_stamp == 0) {
        for (CapeScratch::LayerSlot& slot : s.layer_slots) slot.stamp = 0;
        s.layer_stamp = 1;
    }
    s.layers_kept = 0;
    s.layer_steps.clear();
}

// The kept layer start -> end, or null.
const CapeScratch::LayerSlot* kept_layer(const CapeScratch& s, double start, double end) {
    if (s.layers_kept == 0) return nullptr;
    for (std::size_t i = layer_slot(start);; i = (i + 1) % kLayerSlots) {
        const CapeScratch::LayerSlot& slot = s.layer_slots[i];
        if (slot.stamp != s.layer_stamp) return nullptr;
        if (same_bits(slot.start, start)) return same_bits(slot.end, end) ? &slot : nullptr;
    }
}

// Keeps the steps [l.at, l.at + l.count) of plan as the layer l.start -> l.end.
void keep_layer(CapeScratch& s, const CapeScratch::LayerSlot& l, const StepPlan& plan) {
    if (s.layers_kept >= kLayersKept) return;
    if (s.layer_slots.empty()) s.layer_slots.resize(kLayerSlots);
    std::size_t i = layer_slot(l.start);
    for (; s.layer_slots[i].stamp == s.layer_stamp; i = (i + 1) % kLayerSlots) {
        if (same_bits(s.layer_slots[i].start, l.start)) return;
    }
    s.layer_slots[i] = {l.start, l.end, s.layer_steps.size(), l.count, s.layer_stamp};
    ++s.layers_kept;
    for (std::size_t k = l.at; k < l.at + l.count; ++k) {
        for (const double v : {plan.x[k], plan.step_log[k], plan.step_g[k], plan.r[k], plan.tv[k]}) {
            s.layer_steps.push_back(v);
        }
    }
}

// Parcel temperatures and excesses of the first n points of plan.x, four
// adiabats side by side (spare lanes repeat the last point). The buffers
// only grow, so that a worker's lifts stop allocating.
// With `known`, plan.r and plan.tv hold the points' adiabat powers and
// environment Tv where known (NaN elsewhere); the missing ones are filled in.
// at_levels: the points are mostly levels.
void lift_planned(const Lifted& lp, StepPlan& plan, std::size_t n, bool known = false, bool at_levels = true) {
    if (plan.tp.size() < n) plan.tp.resize(n);
    if (plan.b.size() < n) plan.b.resize(n);
    for (std::size_t i0 = 0; i0 < n; i0 += 4) {
        Lanes<4> x, r, label, w_label, tp;
        for (std::size_t l = 0; l < 4; ++l) {
            const std::size_t i = std::min(i0 + l, n - 1);
            x[l] = plan.x[i];
            if (known && std::isnan(plan.r[i])) plan.r[i] = adiabat_power(x[l]);
            r[l] = known ? plan.r[i] : adiabat_power(x[l]);
            label[l] = lp.theta_m;
            w_label[l] = lp.w_label;
        }
        satlift_lanes<4>(x, r, label, w_label, tp);
        for (std::size_t l = 0; l < 4 && i0 + l < n; ++l) plan.tp[i0 + l] = tp[l];
    }
    if (known && at_levels) {
        moist_excesses<true>(lp, plan.x.data(), plan.tp.data(), plan.b.data(), n, plan.tv.data());
    } else if (known) {
        moist_excesses<true, false>(lp, plan.x.data(), plan.tp.data(), plan.b.data(), n, plan.tv.data());
    } else {
        moist_excesses<false>(lp, plan.x.data(), plan.tp.data(), plan.b.data(), n, nullptr);
    }
}

// The equilibrium-level search asks for the excess at every level above the
// LCL, one after another; their adiabats are independent, so they are
// computed beforehand, side by side. plan.level_b[0] is the LCL's excess,
// then one per level with p < p_lcl - tolerance, in level order.
// Values at a column's levels that do not depend on the parcel (NaN: not
// known yet), indexed like the column.
struct LevelValues {
    std::vector<double>& r;   // adiabat_power of the level's pressure
    std::vector<double>& tv;  // the environment's Tv at the level's pressure
};

// The levels' adiabat powers and environment Tv come from, and go back to,
// `levels` (per level of the column, NaN: not known).
void lift_levels_above_lcl(const Lifted& lp, StepPlan& plan, LevelValues& levels) {
    for (std::vector<double>* v : {&plan.x, &plan.r, &plan.tv}) {
        if (v->size() < lp.p.size() + 1) v->resize(lp.p.size() + 1);
    }
    plan.x[0] = lp.p_lcl;  // where the search starts
    plan.r[0] = plan.tv[0] = kNaN;
    const Column p = lp.p;
    const auto above = [&](double pi) { return pi < lp.p_lcl - kPressureTolerance; };
    std::size_t n = 1;
    if (lp.env.monotone) {
        // The levels above the LCL are the column's tail.
        const std::size_t k0 = static_cast<std::size_t>(
            std::partition_point(p.begin(), p.end(), [&](double pi) { return !above(pi); }) - p.begin());
        const std::size_t m = p.size() - k0;
        std::copy_n(p.begin() + k0, m, plan.x.begin() + 1);
        std::copy_n(levels.r.begin() + k0, m, plan.r.begin() + 1);
        std::copy_n(levels.tv.begin() + k0, m, plan.tv.begin() + 1);
        n += m;
        plan.first_above = k0;
        lift_planned(lp, plan, n, true);
        std::copy_n(plan.r.begin() + 1, m, levels.r.begin() + k0);
        std::copy_n(plan.tv.begin() + 1, m, levels.tv.begin() + k0);
    } else {
        for (std::size_t i = 0; i < p.size(); ++i) {
            if (!above(p[i])) continue;
            plan.x[n] = p[i];
            plan.r[n] = levels.r[i];
            plan.tv[n++] = levels.tv[i];
        }
        plan.first_above = 0;
        lift_planned(lp, plan, n, true);
        for (std::size_t i = 0, j = 1; i < p.size(); ++i) {
            if (!above(p[i])) continue;
            levels.r[i] = plan.r[j];
            levels.tv[i] = plan.tv[j++];
        }
    }
    plan.level_b.swap(plan.b);
    lp.remember(plan.x[0], plan.level_b[0]);
}

// The moist integral in one walk: each step keeps log(f / g), g and its
// midpoint; the midpoints are lifted together afterwards and the sum runs
// over the steps in order.
class Steps {
public:
    Steps(const Lifted& lp, StepPlan& plan) : lp_(lp), s_(plan) {
        s_.dry.clear();
        if (s_.keep) s_.keep->layer_pending.clear();
        room_ = std::numeric_limits<std::size_t>::max();
        for (std::vector<double>* v : buffers()) room_ = std::min(room_, v->size());
    }

    std::size_t count() const { return n_; }

    // The layer p_bottom -> p_top with its ends' excesses, split at the
    // zero crossing when they differ in sign. levels: both ends are levels,
    // so that later lifts of the column may walk the same layer.
    void range(double p_bottom, double b1, double p_top, double b2, bool levels = false) {
        if (p_bottom <= p_top) return;
        const bool cross = b1 * b2 < 0.0;
        const double p_cross = cross ? p_bottom - (p_top - p_bottom) * b1 / (b2 - b1) : p_top;
        segment(p_bottom, p_cross, levels && !cross);
        if (cross) segment(p_cross, p_top);
    }

    // Lifts the midpoints and adds the steps [0, count()) to acc; the state
    // before step `snap` (if any) goes to *at_snap.
    void sum(BuoyancyIntegral& acc, std::size_t snap, BuoyancyIntegral* at_snap) {
        if (s_.keep) {
            lift_planned(lp_, s_, n_, true, false);
            for (const CapeScratch::LayerSlot& l : s_.keep->layer_pending) keep_layer(*s_.keep, l, s_);
        } else {
            lift_planned(lp_, s_, n_);
        }
        // Only a layer starting below the LCL has dry steps; their lanes above are wasted.
        for (const std::size_t i : s_.dry) s_.b[i] = lp_.excess(s_.x[i]);
        const std::size_t n = count();
        const double* b = s_.b.data();
        const double* lg = s_.step_log.data();
        const double* g = s_.step_g.data();
        // Two runs around the snapshot keep the running sum in registers.
        BuoyancyIntegral a = acc;
        const auto run = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) {
                a.total += kRdBuoyancy * b[i] * lg[i];
                if (a.total < a.minimum) {
                    a.minimum = a.total;
                    a.pressure_at_minimum = g[i];
                }
            }
        };
        const std::size_t cut = std::min(snap, n);
        run(0, cut);
        if (snap <= n) *at_snap = a;
        run(cut, n);
        acc = a;
    }

private:
    // Steps of at most kMaxStep from start to end.
    // levels: a layer between two levels, which the scratch may keep.
    void segment(double start, double end, bool levels = false) {
        const double depth = start - end;
        if (!(depth > 0.0)) return;
        // The quotient is above 1 here, so truncating it is taking its floor.
        const std::size_t n = depth <= kMaxStep ? 1 : static_cast<std::size_t>(depth / kMaxStep) + 1;
        const std::size_t at = n_;
        n_ += n;
        if (n_ > room_) grow();
        if (s_.keep && from_kept(start, end, at, n, levels)) return;
        const double step = depth / static_cast<double>(n);
        double* xs = s_.x.data() + at;
        double* lg = s_.step_log.data() + at;
        double* gs = s_.step_g.data() + at;
        // No midpoint has a higher pressure than the start, so only a start
        // below the LCL can have dry steps.
        const bool may_be_dry = start > lp_.p_lcl;
        // A step's top is the next one's bottom, start - (k + 1) * step.
        double f = start;
        for (std::size_t k = 0; k < n; ++k) {
            const double g = k + 1 == n ? end : start - static_cast<double>(k + 1) * step;
            const double x = (f + g) / 2.0;
            xs[k] = x;
            lg[k] = std::log(f / g);
            gs[k] = g;
            if (may_be_dry && x > lp_.p_lcl) s_.dry.push_back(at + k);
            f = g;
        }
    }

    // With a scratch that keeps layers: fills steps [at, at + n) of the layer
    // start -> end from it if kept there (true), else marks their adiabat
    // powers and Tv unknown and, for a layer between levels, has it kept
    // after the sum. Out of line, so that lifts without kept layers inline
    // the rest of segment.
    [[gnu::noinline]] bool from_kept(double start, double end, std::size_t at, std::size_t n, bool levels) {
        CapeScratch& kept = *s_.keep;
        double* rs = s_.r.data() + at;
        double* tvs = s_.tv.data() + at;
        if (levels) {
            if (const CapeScratch::LayerSlot* l = kept_layer(kept, start, end)) {
                // Layers are a few steps: one pass, no copy calls. A kept
                // layer lies above the LCL: it has no dry steps.
                const double* v = kept.layer_steps.data() + l->at;
                for (std::size_t k = 0; k < n; ++k, v += 5) {
                    s_.x[at + k] = v[0];
                    s_.step_log[at + k] = v[1];
                    s_.step_g[at + k] = v[2];
                    rs[k] = v[3];
                    tvs[k] = v[4];
                }
                return true;
            }
            kept.layer_pending.push_back({start, end, at, n, 0});
        }
        std::fill_n(rs, n, kNaN);
        std::fill_n(tvs, n, kNaN);
        return false;
    }

    // The per-step buffers, which all have at least room_ elements.
    std::array<std::vector<double>*, 5> buffers() const { return {&s_.x, &s_.step_log, &s_.step_g, &s_.r, &s_.tv}; }

    // Out of line: rare once a worker's buffers have grown.
    [[gnu::noinline]] void grow() {
        room_ = std::max(n_, 2 * room_);
        for (std::vector<double>* v : buffers()) v->resize(room_);
    }

    const Lifted& lp_;
    StepPlan& s_;
    std::size_t n_ = 0;  // steps so far; the buffers may be longer
    std::size_t room_ = 0;
};

}  // namespace

void integrate_moist_pressure_range(Column p, Column t, Column td, BuoyancyIntegral& acc, double p_bottom,
                                    double p_top, double p_lcl, double theta, double w, double theta_m) {
    // The environment as cape_cin_core sees it, so that this routine answers
    // for the same path.
    std::vector<double> logp;
    const Lifted lp{env_column(p, t, td, &logp), p_lcl, theta, w, theta_m};
    CapeScratch s;
    StepPlan plan{s.step_x, s.step_tp, s.step_b, s.step_log, s.step_g, s.step_dry, s.level_b, s.point_r, s.point_tv};
    Steps steps(lp, plan);
    if (p_bottom > p_top) steps.range(p_bottom, lp.excess(p_bottom), p_top, lp.excess(p_top));
    steps.sum(acc, std::numeric_limits<std::size_t>::max(), nullptr);
}

std::optional<EquilibriumLevel> el(Column p, Column t, Column td) {
    const std::size_t n = p.size();
    const DryLift lcl = dry_lift(p[0], t[0], td[0]);
    const double theta = potential_temperature(p[0], t[0]);
    const double theta_m = moist_adiabat_label(lcl.pressure, lcl.temperature);
    const double w0 = mixing_ratio_gkg(p[0], td[0]);
    const auto excess = [&](std::size_t j) {
        double tv_parcel;
        if (p[j] > lcl.pressure) {
            tv_parcel = (1.0 + kVirtualFactor * w0 / 1000.0) * theta * std::pow(p[j] / 1000.0, kKappa);
        } else {
            const double tp = satlift(p[j], theta_m);
            tv_parcel = virtual_temperature(tp, mixing_ratio_gkg(p[j], tp));
        }
        return tv_parcel - virtual_temperature(t[j], mixing_ratio_gkg(p[j], td[j]));
    };
    std::optional<EquilibriumLevel> found;
    bool positive = false;
    double b_prev = excess(0);
    for (std::size_t j = 1; j < n; ++j) {
        const double b = excess(j);
        if (p[j] <= lcl.pressure) {
            if (b > 0.0) {
                positive = true;
            } else if (positive && b_prev > 0.0) {
                const double f = -b_prev / (b - b_prev);
                found = EquilibriumLevel{lerp_frac(p[j - 1], p[j], f), lerp_frac(t[j - 1], t[j], f)};
            }
        }
        b_prev = b;
    }
    return found;
}

namespace {

// Phase 1: the surface becomes level 0 of the column, in hPa and degC.
// Units are judged from the surface values and applied to the whole column;
// saturated or undefined dewpoints take the temperature.
std::size_t surface_augmented_column(Column p_in, Column t_in, Column td_in, Column z_in, double psfc, double tsfc,
                                     double tdsfc, CapeScratch& s) {
    const bool pascals = psfc > 2000.0;
    const bool kelvin = tsfc > 150.0;
    if (pascals) psfc /= 100.0;
    if (kelvin) {
        tsfc -= kZeroCelsius;
        tdsfc -= kZeroCelsius;
    }
    const std::size_t n = std::min({p_in.size(), t_in.size(), td_in.size(), z_in.size()}) + 1;
    s.p.resize(n);
    s.t.resize(n);
    s.td.resize(n);
    s.z.resize(n);
    s.p[0] = psfc;
    s.t[0] = tsfc;
    s.td[0] = tdsfc > tsfc ? tsfc : tdsfc;
    s.z[0] = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        const double pi = pascals ? p_in[i - 1] / 100.0 : p_in[i - 1];
        const double ti = kelvin ? t_in[i - 1] - kZeroCelsius : t_in[i - 1];
        double tdi = kelvin ? td_in[i - 1] - kZeroCelsius : td_in[i - 1];
        if (!(tdi <= ti)) tdi = ti;
        s.p[i] = pi;
        s.t[i] = ti;
        s.td[i] = tdi;
        s.z[i] = z_in[i - 1];
    }
    return n;
}

// A lift from the next level up of the same column (levelwise CAPE, the
// effective layer) sees the previous lift's column less its lowest level,
// under a new surface: the levels' logs and adiabat powers carry over where
// the pressures are the same, and the environment's Tv where the bracketing
// pair is too. Returns whether the logs did; same_env tells whether both
// columns are monotone and their levels from 1 up are the same.
bool carry_levels(CapeScratch& s, bool& same_env) {
    const std::size_t n = s.p.size(), m = s.prev_p.size();
    s.level_r.assign(n, kNaN);
    s.level_tv.assign(n, kNaN);
    same_env = false;
    if (n < 2 || m < n || s.prev_logp.size() != m || s.prev_r.size() != m || s.prev_tv.size() != m) return false;
    const std::size_t d = m - n;
    const auto same_tail = [&](const std::vector<double>& a, const std::vector<double>& b) {
        return std::memcmp(a.data() + 1, b.data() + 1 + d, (n - 1) * sizeof(double)) == 0;
    };
    if (!same_tail(s.p, s.prev_p)) return false;
    s.logp.resize(n);
    for (std::size_t i = 1; i < n; ++i) {
        s.logp[i] = s.prev_logp[i + d];
        s.level_r[i] = s.prev_r[i + d];
    }
    // Both columns monotone and one level apart: below level 1 the first
    // pair bracketing a level is the same pair of both.
    same_env = s.monotone && same_tail(s.t, s.prev_t) && same_tail(s.td, s.prev_td);
    if (d == 1 && same_env) {
        // The levels below p[1] are a tail of the column.
        std::size_t i = 2;
        while (i < n && !(s.p[i] < s.p[1])) ++i;
        std::copy(s.prev_tv.begin() + static_cast<std::ptrdiff_t>(i + 1), s.prev_tv.begin() + static_cast<std::ptrdiff_t>(n + 1),
                  s.level_tv.begin() + static_cast<std::ptrdiff_t>(i));
    }
    return true;
}

// Phase 2: the parcel the type names; any text but "ml" and "mu" is the
// surface parcel.
Parcel choose_parcel(Column p, Column t, Column td, double ml_depth, double mu_depth, std::string_view parcel_type) {
    if (parcel_type == "ml") return get_mixed_layer_parcel(p, t, td, ml_depth);
    if (parcel_type == "mu") return get_most_unstable_parcel(p, t, td, mu_depth);
    return Parcel{p[0], t[0], td[0]};
}

// Phase 3: the equilibrium level, top of the highest positively buoyant
// layer above the LCL; nullopt when the parcel is nowhere buoyant. Leaves the
// levels' excesses in plan.level_b (see lift_levels_above_lcl).
std::optional<double> equilibrium_pressure(const Lifted& lp, StepPlan& plan, LevelValues& levels) {
    const Column p = lp.p;
    const double p_lcl = lp.p_lcl;
    lift_levels_above_lcl(lp, plan, levels);
    const std::vector<double>& level_b = plan.level_b;
    const double b0 = level_b[0];
    double el_p = b0 > 0.0 ? p_lcl : kNaN;
    double el_b = b0;  // the excess at el_p while el_p is the LCL or a level
    bool el_known = b0 > 0.0;
    bool positive = b0 > 0.0;
    double prev_p = p_lcl, prev_b = b0;
    std::size_t j = 1;
    for (std::size_t i = plan.first_above; i < p.size(); ++i) {
        if (!(p[i] < p_lcl - kPressureTolerance)) continue;
        const double b = level_b[j++];
        if (b > 0.0) {
            positive = true;
            el_p = p[i];
            el_b = b;
            el_known = true;
        } else if (positive) {
            if (b == 0.0) {
                el_p = p[i];
                el_b = b;
                el_known = true;
            } else if (b < 0.0 && prev_b > 0.0) {
                el_p = prev_p - (p[i] - prev_p) * prev_b / (b - prev_b);
                el_known = false;
            }
        }
        prev_p = p[i];
        prev_b = b;
    }
    if (!positive) return std::nullopt;
    if (el_known) lp.remember(el_p, el_b);
    return el_p;
}

// Phase 4: top of integration, the EL or a lower top height.
double integration_top(Column p, Column z, double el_p, std::optional<double> top_m) {
    double p_top = el_p;
    if (top_m) {
        const std::size_t n = p.size();
        const double h = *top_m;
        double p_h = p[n - 1];
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (z[i] <= h && h <= z[i + 1]) {
                p_h = p[i] + (h - z[i]) / (z[i + 1] - z[i]) * (p[i + 1] - p[i]);
                break;
            }
        }
        if (p_h > el_p) p_top = p_h;
    }
    return p_top;
}

// Phase 5: the dry layer from the parcel to the LCL, one midpoint per model
// layer.
double dry_layer_integral(const Lifted& lp, double parcel_pressure) {
    const Column p = lp.p;
    const double p_lcl = lp.p_lcl;
    double prev = parcel_pressure;
    double sum = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i] < prev - kPressureTolerance)) continue;
        if (p[i] <= p_lcl) break;
        sum += kRdBuoyancy * lp.excess((prev + p[i]) / 2.0) * std::log(prev / p[i]);
        prev = p[i];
    }
    if (prev > p_lcl) sum += kRdBuoyancy * lp.excess((prev + p_lcl) / 2.0) * std::log(prev / p_lcl);
    return sum;
}

// Phase 6: moist layers from the LCL up to the EL, starting from the dry
// sum; CAPE and CIN are frozen where the integration passes p_top. Returns
// (CAPE, CIN, pressure of the running minimum).
struct MoistResult {
    double cape, cin, pressure_at_minimum;
};

MoistResult moist_integral(const Lifted& lp, double dry_sum, double el_p, double p_top, StepPlan& plan) {
    const Column p = lp.p;
    const double p_lcl = lp.p_lcl;
    constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();
    Steps steps(lp, plan);
    std::size_t snap = p_top >= p_lcl - kPressureTolerance ? 0 : kNever;

    // levels: both ends are levels.
    const auto layer = [&](double bottom, double b_bottom, double top, double b_top, bool levels) {
        if (snap == kNever && top <= p_top && p_top < bottom) {
            const double b_cut = lp.excess(p_top);
            steps.range(bottom, b_bottom, p_top, b_cut);
            snap = steps.count();
            steps.range(p_top, b_cut, top, b_top);
        } else {
            steps.range(bottom, b_bottom, top, b_top, levels);
            if (snap == kNever && std::fabs(top - p_top) <= kPressureTolerance) snap = steps.count();
        }
    };
    // The levels' excesses come in the order lift_levels_above_lcl listed them.
    const std::vector<double>& level_b = plan.level_b;
    double bottom = p_lcl, b_bottom = level_b[0];
    bool bottom_level = false;
    std::size_t j = 1;
    for (std::size_t i = plan.first_above; i < p.size(); ++i) {
        if (bottom <= el_p + kPressureTolerance) break;
        if (!(p[i] < p_lcl - kPressureTolerance)) continue;
        const double b_level = level_b[j++];
        if (!(p[i] < bottom - kPressureTolerance)) continue;
        const double top = p[i] > el_p ? p[i] : el_p;
        const double b_top = p[i] > el_p ? b_level : lp.excess(el_p);
        layer(bottom, b_bottom, top, b_top, bottom_level && p[i] > el_p);
        bottom = top;
        b_bottom = b_top;
        bottom_level = p[i] > el_p;
    }
    if (bottom > el_p) layer(bottom, b_bottom, el_p, lp.excess(el_p), false);

    BuoyancyIntegral acc{dry_sum, dry_sum, p_lcl};
    BuoyancyIntegral at_snap = acc;
    steps.sum(acc, snap, &at_snap);
    const bool snapped = snap != kNever;
    double cape = snapped ? at_snap.total - at_snap.minimum : acc.total - acc.minimum;
    double cin = snapped ? at_snap.minimum : acc.minimum;
    cape = cape > 0.0 ? cape : 0.0;
    cin = cin < 0.0 ? cin : 0.0;
    return {cape, cin, acc.pressure_at_minimum};
}

}  // namespace

CapeCin cape_cin_core(Column p_in, Column t_in, Column td_in, Column z_in, double psfc, double tsfc, double tdsfc,
                      double ml_depth, double mu_depth, std::optional<double> top_m, std::string_view parcel_type,
                      CapeScratch& s) {
    for (auto [now, prev] : {std::pair{&s.p, &s.prev_p}, {&s.t, &s.prev_t}, {&s.td, &s.prev_td},
                             {&s.logp, &s.prev_logp}, {&s.level_r, &s.prev_r}, {&s.level_tv, &s.prev_tv}}) {
        now->swap(*prev);
    }
    surface_augmented_column(p_in, t_in, td_in, z_in, psfc, tsfc, tdsfc, s);
    bool same_env = false;
    const bool carried = carry_levels(s, same_env);
    const Column p(s.p), t(s.t), td(s.td), z(s.z);
    const Parcel parcel = choose_parcel(p, t, td, ml_depth, mu_depth, parcel_type);

    const double t_lcl = lcl_temperature(parcel.temperature, parcel.dewpoint);
    const double theta = potential_temperature(parcel.pressure, parcel.temperature);
    const double p_lcl = 1000.0 * std::pow((t_lcl + kZeroCelsius) / theta, kInvKappa);
    const double theta_m = moist_adiabat_label(p_lcl, t_lcl);
    const double w = mixing_ratio_gkg(parcel.pressure, parcel.dewpoint);
    const Lifted lp{env_column(p, t, td, &s.logp, carried, s.monotone), p_lcl, theta, w, theta_m};
    const double lcl_height = lp.env.height_at(z, p_lcl);
    s.monotone = lp.env.monotone;
    if (!s.monotone) std::fill(s.level_tv.begin(), s.level_tv.end(), kNaN);

    StepPlan plan{s.step_x, s.step_tp, s.step_b, s.step_log, s.step_g, s.step_dry, s.level_b, s.point_r, s.point_tv};
    // Layers are kept from the second lift of a column on: a column lifted
    // once pays for keeping them and never uses them.
    if (same_env && s.monotone) {
        plan.keep = &s;
    } else if (s.layers_kept > 0) {
        forget_layers(s);
    }
    LevelValues levels{s.level_r, s.level_tv};
    const std::optional<double> el_p = equilibrium_pressure(lp, plan, levels);
    if (!el_p) return {0.0, 0.0, lcl_height, kNaN};
    const double p_top = integration_top(p, z, *el_p, top_m);
    const MoistResult r = moist_integral(lp, dry_layer_integral(lp, parcel.pressure), *el_p, p_top, plan);
    return {r.cape, r.cin, lcl_height, lp.env.height_at(z, r.pressure_at_minimum)};
}

CapeCin cape_cin_core(Column p, Column t, Column td, Column z, double psfc, double tsfc, double tdsfc,
                      double ml_depth, double mu_depth, std::optional<double> top_m, std::string_view parcel_type) {
    CapeScratch scratch;
    return cape_cin_core(p, t, td, z, psfc, tsfc, tdsfc, ml_depth, mu_depth, top_m, parcel_type, scratch);
}

}  // namespace wrf::met
