#pragma once
// Values of a column at a pressure, linear in pressure, and the layer means
// of relative humidity and mixing ratio sampled every hectopascal.
//
// Profiles are parallel spans, lowest level first: pressure in hPa,
// temperature and dewpoint in degC.
#include <cstddef>
#include <optional>

#include "met/thermo.hpp"

namespace wrf::met::humidity {

// Value of v at pressure x from the first pair of levels, counted from the
// bottom, whose pressures bracket x (bounds included, either order) and whose
// pressures and values are all finite; linear in pressure. NaN without such
// a pair, with fewer than two levels or when v and p differ in length.
double linear_at_pressure(Column p, Column v, double x);

// linear_at_pressure of one or two lists for targets that mostly fall, as
// layer means and descents ask for them. A column whose pressures fall
// strictly and whose values are all finite is walked with a cursor (the
// first bracketing pair only moves up as the target falls); any other
// column, or a rising target, takes the full scan. Same values either way.
class PressureWalk {
public:
    PressureWalk(Column p, Column a, Column b = {});
    // Values of a and b at x.
    double first(double x);
    // first() at each of n targets x, into a.
    void first(const double* x, double* a, std::size_t n);
    void both(double x, double& a, double& b);
    // Whether the cursor serves (falling pressures, all values finite).
    bool plain() const { return plain_; }

private:
    // Index of the first pair bracketing x, or false without one.
    bool locate(double x, std::size_t& i);
    Column p_, a_, b_;
    bool plain_ = false;
    std::size_t i_ = 0;
};

// Points computed together by the block routines below. Every lane is
// computed, so that the arithmetic runs in vector instructions; arrays hold
// kBlock values (initialised), and callers read the lanes they filled.
inline constexpr std::size_t kBlock = 64;

// lcl_temperature and mixing_ratio_gkg written out here, so that a loop
// over lanes that calls them runs in vector instructions: the same bits.
inline double lcl_temperature_lane(double t, double td) {
    const double s = t - td;
    return t - s * (1.2185 + 0.001278 * t + s * (-0.00219 + 1.173e-05 * s - 5.2e-06 * t));
}

inline double mixing_ratio_lane(double p, double t) {
    const double pol = vapor_poly(t);
    const double x = 0.02 * (t - 12.5 + 7500.0 / p);
    const double f = 1.0 + 4.5e-06 * p + 0.0014 * (x * x);
    const double p2 = pol * pol, p4 = p2 * p2;
    const double e = f * (6.1078 / (p4 * p4));
    return 621.97 * e / (p - e);
}

// mixing_ratio_gkg of the first n <= kBlock points (lanes up to the next
// multiple of 8 are computed too).
void mixing_ratios(const double* p, const double* t, double* out, std::size_t n = kBlock);

// Layer samples of the means below: P = max(p_bottom - k, p_top) for
// k = 0 .. ceil(p_bottom - p_top). None unless both bounds are finite and
// p_bottom > p_top.
std::optional<std::size_t> layer_samples(double p_bottom, double p_top);

// Pressure-weighted mean relative humidity (%) of the layer, from T and Td
// at every sample (Magnus vapour pressures, each sample capped at 100 %);
// none when no sample is finite.
std::optional<double> mean_rh_pressure(Column p, Column t, Column td, double p_bottom, double p_top);

// Plain mean mixing ratio (g/kg) of the layer from Td at every sample; none
// when no sample is finite.
std::optional<double> mean_mixratio(Column p, Column td, double p_bottom, double p_top);

// A lower bound of mixing_ratio_gkg(p, t) over p in [p_lo, p_hi] and t in
// [t_lo, t_hi], with room for the rounding of both; -infinity where the
// formula is not known to fall with pressure and rise with temperature
// (outside -200..150 degC, below 50 hPa, near saturation of the whole layer).
double mixing_ratio_floor(double p_lo, double p_hi, double t_lo, double t_hi);

// The first sample P = p_bottom - k, k = 0 .. samples - 1 (as the layer
// means take them) whose saturation mixing ratio at the column's
// temperature there (linear_at_pressure) is finite and at most w: its
// pressure and temperature, or none. Layers whose mixing_ratio_floor rules
// every sample out are passed over, so the first such sample is the one a
// sample-by-sample search finds, with the same bits.
struct PressureSample {
    double p, t;
};
std::optional<PressureSample> first_at_or_below_mixratio(Column p, Column t, double p_bottom, std::size_t samples,
                                                         double w);

// Pressure where t first crosses `value` from the bottom (a pair bracketing
// it, bounds included), linear in temperature; the lower level's pressure
// when the pair's temperatures differ by less than 1e-9. NaN without one.
double pressure_at_temperature(Column p, Column t, double value);

}  // namespace wrf::met::humidity
