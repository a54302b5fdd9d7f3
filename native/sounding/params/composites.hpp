#pragma once
// Composite indices with their own functions; "none" when an input is not a valid value.
#include <optional>

namespace sounding::params::composites {

// A value counts when finite and not within 1 of the -9999 missing marker.
bool valid(double x);

// Significant hail parameter; shear06 in m/s, frz (freezing level) in metres.
std::optional<double> ship(double mucape, double mr, double lr, double t500, double shear06, double frz);
// Modified violent tornado parameter.
std::optional<double> vtp_mod(double mlcape, double esrh, double ebwd, double lcl, double mlcin, double cape3,
                              double lr);

}  // namespace sounding::params::composites
