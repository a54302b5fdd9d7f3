#include "params/composites.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace sounding::params::composites {

bool valid(double x) { return std::isfinite(x) && std::abs(x + 9999.0) > 1.0; }

namespace {
bool all_valid(std::initializer_list<double> xs) {
    return std::all_of(xs.begin(), xs.end(), [](double x) { return valid(x); });
}
}  // namespace

std::optional<double> ship(double mucape, double mr, double lr, double t500, double shear06, double frz) {
    if (!all_valid({mucape, mr, lr, t500, shear06, frz})) return std::nullopt;
    mr = std::clamp(mr, 11.0, 13.6);
    shear06 = std::clamp(shear06, 7.0, 27.0);
    t500 = std::min(t500, -5.5);
    double s = mucape * mr * lr * t500 * shear06 / (-4.2e7);
    if (mucape < 1300.0) s *= mucape / 1300.0;
    if (lr < 5.8) s *= lr / 5.8;
    if (frz < 2400.0) s *= frz / 2400.0;
    return s;
}

std::optional<double> vtp_mod(double mlcape, double esrh, double ebwd, double lcl, double mlcin, double cape3,
                              double lr) {
    if (!all_valid({mlcape, esrh, ebwd, lcl, mlcin, cape3, lr})) return std::nullopt;
    const double shear = ebwd <= 20.0 ? 0.0 : ebwd >= 45.0 ? 1.5 : ebwd / 30.0;
    const double lcl_term = lcl <= 750.0 ? 1.0 : lcl >= 1750.0 ? 0.0 : (1750.0 - lcl) / 750.0;
    const double cin_term = mlcin <= -200.0 ? 0.0 : mlcin >= -50.0 ? 1.0 : (mlcin + 200.0) / 150.0;
    const double cape3_term = cape3 >= 100.0 ? std::min(cape3 / 50.0, 2.0) : cape3 / 50.0;
    const double lr_term = lr <= 4.5 ? 0.0 : lr >= 8.5 ? 2.0 : (lr - 4.5) * 0.5;
    return mlcape / 1700.0 * (esrh / 250.0) * shear * lcl_term * cin_term * cape3_term * lr_term;
}

}  // namespace sounding::params::composites
