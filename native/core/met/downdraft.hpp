#pragma once
// Downdraft CAPE of one column: a saturated parcel from the layer of lowest
// mean theta-e in the lowest 400 hPa, brought down the moist adiabat to the
// ground.
#include "met/thermo.hpp"

namespace wrf::met {

// Columns lowest level first (the surface level of the surface-augmented
// column first): p in hPa, t and td in degC, z in m above ground. Returns
// J/kg, 0 without a source layer, for lists of unequal length or fewer than
// two levels, and in place of a negative or undefined sum.
double downdraft_cape(Column p, Column t, Column td, Column z);

}  // namespace wrf::met
