#include "params/thermo.hpp"

#include <cmath>

#include "params/cape.hpp"

namespace sounding::params {

namespace {
// Integer powers by squaring: these run inside every moist-adiabat iteration.
double pow4(double x) {
    const double x2 = x * x;
    return x2 * x2;
}
double pow8(double x) { return pow4(x) * pow4(x); }
}  // namespace

double vappres(double t) {
    const double pol =
        0.99999683 +
        t * (-0.009082695 +
             t * (7.8736169e-5 +
                  t * (-6.111796e-7 +
                       t * (4.388418e-9 +
                            t * (-2.988388e-11 +
                                 t * (2.1874425e-13 +
                                      t * (-1.789232e-15 + t * (1.1112018e-17 + t * (-3.0994571e-20)))))))));
    return 6.1078 / pow8(pol);
}

double mixratio(double p, double t) {
    const double x = 0.02 * (t - 12.5 + 7500.0 / p);
    const double f = 1.0 + 4.5e-6 * p + 0.0014 * x * x;
    const double ew = f * vappres(t);
    return 621.97 * ew / (p - ew);
}

double lcltemp(double t, double td) {
    const double s = t - td;
    return t - s * (1.2185 + 0.001278 * t + s * (-0.00219 + 1.173e-5 * s - 5.2e-6 * t));
}

double theta(double p, double t) { return (t + 273.15) * std::pow(1000.0 / p, kKappa) - 273.15; }

double thalvl(double th, double t_lcl) { return 1000.0 / std::pow((th + 273.15) / (t_lcl + 273.15), kKappaInv); }

double temp_at_mixrat(double w, double p) {
    const double x = std::log10(w * p / (622.0 + w));
    const double c = std::pow(10.0, 0.0915 * x) - 1.2035;
    return std::pow(10.0, 0.0498646455 * x + 2.4082965) - 7.07475 + 38.9114 * (c * c) - 273.15;
}

double wobf(double t) {
    const double x = t - 20.0;
    if (x <= 0.0) {
        const double q =
            1.0 + x * (-0.0088416605 + x * (1.4714143e-4 + x * (-9.671989e-7 + x * (-3.2607217e-8 + x * (-3.8598073e-10)))));
        return 15.13 / pow4(q);
    }
    const double q =
        1.0 + x * (0.0036182989 +
                   x * (-1.3603273e-5 +
                        x * (4.9618922e-7 +
                             x * (-6.1059365e-9 + x * (3.9401551e-11 + x * (-1.2588129e-13 + x * 1.668828e-16))))));
    return 29.93 / pow4(q) + 0.96 * x - 14.8;
}

double wetlift(double p, double t, double p2) {
    const double th = theta(p, t);
    const double thm = th - wobf(th) + wobf(t);
    if (std::abs(p2 - 1000.0) <= 0.001) return thm;
    const double k = std::pow(p2 / 1000.0, kKappa);
    double t1 = (thm + 273.15) * k - 273.15;
    double e1 = wobf(t1) - wobf(thm);
    double rate = 1.0;
    for (int pass = 1;; ++pass) {
        const double t2 = t1 - e1 * rate;
        const double dry = (t2 + 273.15) / k - 273.15;
        const double e2 = dry + wobf(t2) - wobf(dry) - thm;
        const double corr = e2 * rate;
        const double new_rate = (t2 - t1) / (e2 - e1);
        if (!std::isfinite(new_rate)) return t1 - corr;
        if (std::abs(corr) <= 0.1 || pass == 100) return t2 - corr;
        t1 = t2;
        e1 = e2;
        rate = new_rate;
    }
}

double virtemp_w(double t, double w) {
    if (!std::isfinite(w) || w < 0.0) return t;
    return (t + 273.15) * (1.0 + w / 0.62197) / (1.0 + w) - 273.15;
}

double satvirt(double p, double t) { return virtemp_w(t, 0.001 * mixratio(p, t)); }

}  // namespace sounding::params
