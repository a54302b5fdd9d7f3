#pragma once
// The parcel code's thermodynamic formulas (Wobus saturation vapour pressure
// and moist-adiabat function): hPa and °C, with the exponent as stored.
namespace sounding::params {

inline constexpr double kKappa = 0.28571426;
inline constexpr double kKappaInv = 3.5000003150000283;
inline constexpr double kGravity = 9.80665;

double vappres(double t);
// Mixing ratio (g/kg) of saturated air at pressure p and temperature t.
double mixratio(double p, double t);
double lcltemp(double t, double td);
double theta(double p, double t);
// LCL pressure of a parcel with potential temperature th (°C) and LCL temperature t_lcl.
double thalvl(double th, double t_lcl);
// Temperature (°C) of saturated air with mixing ratio w (g/kg) at pressure p.
double temp_at_mixrat(double w, double p);
double wobf(double t);
// Virtual temperature with a mixing ratio in kg/kg; the temperature when w is unusable.
double virtemp_w(double t, double w);
// Virtual temperature of a saturated parcel.
double satvirt(double p, double t);

}  // namespace sounding::params
