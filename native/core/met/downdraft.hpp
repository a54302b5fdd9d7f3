#pragma once
// Downdraft CAPE of one column: a saturated parcel from the layer of lowest
// mean theta-e in the lowest 400 hPa, brought down the moist adiabat to the
// ground.
#include <optional>

#include "met/thermo.hpp"

namespace wrf::met {

struct DowndraftSource {
    double theta_e;   // degC, the least mean theta-e of a candidate layer
    double pressure;  // hPa, the middle of that layer, where the parcel starts
};

// The source layer: of the finite levels within 400 hPa of the surface, the
// one whose 100 hPa deep layer above has the least mean theta-e (sampled
// every hPa, non-finite samples left out). None without a finite mean, for
// lists of unequal length or fewer than two levels.
std::optional<DowndraftSource> downdraft_source(Column p, Column t, Column td);

// Columns lowest level first (the surface level of the surface-augmented
// column first): p in hPa, t and td in degC, z in m above ground. Returns
// J/kg, 0 without a source layer, for lists of unequal length or fewer than
// two levels, and in place of a negative or undefined sum.
double downdraft_cape(Column p, Column t, Column td, Column z);

}  // namespace wrf::met
