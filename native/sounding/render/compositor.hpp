#pragma once
// The full 2400 x 1800 sounding image of one profile, encoded as PNG.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "canvas.hpp"
#include "param_table.hpp"
#include "params/parameter_set.hpp"
#include "profile.hpp"

namespace sounding::render {

// Fails only with "PNG encode".
std::expected<std::vector<std::uint8_t>, std::string> render_full_sounding(const Profile& profile,
                                                                           const params::ComputedParams& params);
// The same picture before encoding.
Canvas compose_full_sounding(const Profile& profile, const params::ComputedParams& params);

// The table's values for one profile and its parameter set.
ParamTableData param_table_data(const Profile& profile, const params::ComputedParams& params);
// Lapse rate (°C/km) between two heights above ground, linear in height; NaN
// when the layer is thinner than a metre or a temperature is missing.
double lapse_rate_agl(const Profile& profile, double z0, double z1);
ShearRow shear_row(const Profile& profile, const params::ComputedParams& params, const std::string& label,
                   double pbot, double ptop, double zbot, double ztop);

}  // namespace sounding::render
