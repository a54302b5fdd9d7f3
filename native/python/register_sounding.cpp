// The sounding functions: a place in an open file to a PNG on disk, and the
// column and parameter values behind the image.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "errors.hpp"
#include "native_sounding.hpp"
#include "write.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace wrf::py {

namespace {

namespace ws = wrf::sounding;

std::size_t index_arg(nb::handle value, const char* func, const char* arg) {
    if (!PyBool_Check(value.ptr()) && PyIndex_Check(value.ptr())) {
        nb::object index = nb::steal(PyNumber_Index(value.ptr()));
        if (!index.is_valid()) throw nb::python_error();
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow > 0) return static_cast<std::size_t>(-1);  // outside any grid
        if (overflow == 0 && v >= 0) return static_cast<std::size_t>(v);
        raise_type_error(std::string(func) + "(): argument '" + arg + "' must be a non-negative int, got " +
                         std::string(nb::str(nb::handle(value)).c_str()));
    }
    raise_type_error(std::string(func) + "(): argument '" + arg + "' must be a non-negative int, not " +
                     nb::type_name(value.type()).c_str());
}

double float_arg(nb::handle value, const char* func, const char* arg) {
    if (!PyBool_Check(value.ptr()) && (PyFloat_Check(value.ptr()) || PyIndex_Check(value.ptr()))) {
        const double v = PyFloat_AsDouble(value.ptr());
        if (!(v == -1.0 && PyErr_Occurred())) return v;
        PyErr_Clear();
    }
    raise_type_error(std::string(func) + "(): argument '" + arg + "' must be a float, not " +
                     nb::type_name(value.type()).c_str());
}

ws::BoxSoundingMethod method_arg(nb::handle value, const char* func) {
    if (!PyUnicode_Check(value.ptr()))
        raise_type_error(std::string(func) + "(): argument 'method' must be a str, not " +
                         nb::type_name(value.type()).c_str());
    const std::string text = nb::cast<std::string>(value);
    const auto method = ws::parse_box_method(text);
    if (!method) raise_value_error("unknown box sounding method `" + text + "`");
    return *method;
}

// None is the first time; a negative or non-integer index is an argument error.
std::size_t time_arg(nb::handle timeidx, const char* func) {
    return timeidx.is_none() ? 0 : index_arg(timeidx, func, "timeidx");
}

void render(nb::handle wrffile, nb::handle output, const ws::SoundingRequest& request, std::size_t t,
            const char* func) {
    WrfFile& file = file_of(wrffile, func);
    const std::string path = path_bytes(output, func, "output");
    std::expected<void, ws::SoundingError> done;
    {
        nb::gil_scoped_release release;
        done = ws::extract_and_write_sounding_png(file, request, t, path);
    }
    if (!done) raise_runtime_error(done.error().display());
}

// The place of the value functions: ("ij", i, j), ("latlon", lat, lon) or
// ("box", south, west, north, east, method), as the Python layer builds it.
ws::SoundingRequest request_of(nb::handle place, const char* func) {
    nb::tuple t = nb::cast<nb::tuple>(place);
    const std::string kind = nb::cast<std::string>(t[0]);
    if (kind == "ij") return ws::PointIj{index_arg(t[1], func, "i"), index_arg(t[2], func, "j")};
    if (kind == "latlon") return ws::LatLon{float_arg(t[1], func, "lat"), float_arg(t[2], func, "lon")};
    return ws::Box{method_arg(t[5], func), float_arg(t[1], func, "south"), float_arg(t[2], func, "west"),
                   float_arg(t[3], func, "north"), float_arg(t[4], func, "east")};
}

nb::object array_of(std::vector<double> values) {
    auto* owned = new std::vector<double>(std::move(values));
    nb::capsule owner(owned, recycle_owned);
    nb::ndarray<nb::numpy, double, nb::ndim<1>> array(owned->data(), {owned->size()}, owner);
    return nb::cast(std::move(array), nb::rv_policy::reference);
}

template <class T>
nb::object optional_of(const std::optional<T>& v) {
    return v ? nb::cast(*v) : nb::none();
}

nb::dict column_dict(const ws::SoundingColumn& c) {
    nb::dict d;
    d["pressure"] = array_of(c.pressure_hpa);
    d["height"] = array_of(c.height_m_msl);
    d["temperature"] = array_of(c.temperature_c);
    d["dewpoint"] = array_of(c.dewpoint_c);
    d["u"] = array_of(c.u_ms);
    d["v"] = array_of(c.v_ms);
    d["omega"] = array_of(c.omega_pa_s);
    const auto& m = c.metadata;
    d["latitude"] = optional_of(m.latitude);
    d["longitude"] = optional_of(m.longitude);
    d["grid_i"] = optional_of(m.grid_i);
    d["grid_j"] = optional_of(m.grid_j);
    d["point_count"] = optional_of(m.point_count);
    d["box_half_lat"] = optional_of(m.box_half_lat);
    d["box_half_lon"] = optional_of(m.box_half_lon);
    d["time"] = m.time_label;
    d["selection"] = optional_of(m.selection);
    d["terrain_height"] = optional_of(m.ground_height_m);
    d["winds_earth_relative"] = m.winds_earth_relative;
    return d;
}

nb::dict params_dict(const ws::NativeSounding& s) {
    namespace sp = ::sounding::params;
    const auto& p = s.params;
    nb::dict d;
    const auto opt = [](const sp::OptionalValue& v) { return v.valid ? v.value : std::nan(""); };
    const std::pair<const char*, const sp::OptionalValue*> optionals[] = {
        {"eff_srh", &p.eff_srh},       {"eff_bwd", &p.eff_bwd},
        {"k_index", &p.k_index},       {"total_totals", &p.total_totals},
        {"vertical_totals", &p.vertical_totals}, {"cross_totals", &p.cross_totals},
        {"precip_water", &p.precip_water}, {"conv_temp", &p.conv_temp},
        {"max_temp", &p.max_temp},     {"lr_0_3km", &p.lr_0_3km},
        {"lr_3_6km", &p.lr_3_6km},     {"lr_700_500", &p.lr_700_500},
        {"lr_850_500", &p.lr_850_500}, {"stp_fixed", &p.stp_fixed},
        {"stp_cin", &p.stp_cin},       {"scp", &p.scp},
        {"ship", &p.ship},             {"tehi", &p.tehi},
        {"tts", &p.tts},               {"vtp_mod", &p.vtp_mod},
        {"ehi_1km", &p.ehi_1km},       {"ehi_3km", &p.ehi_3km},
        {"frz_lvl", &p.frz_lvl},       {"wbz_lvl", &p.wbz_lvl},
        {"tei", &p.tei},               {"mean_mixr", &p.mean_mixr},
        {"low_rh", &p.low_rh},         {"mid_rh", &p.mid_rh}};
    for (const auto& [name, v] : optionals) d[name] = opt(*v);
    const std::pair<const char*, const sp::ParcelResult*> parcels[] = {
        {"sfc_parcel", &p.sfc_parcel}, {"ml_parcel", &p.ml_parcel}, {"mu_parcel", &p.mu_parcel}};
    for (const auto& [prefix, r] : parcels) {
        const std::pair<const char*, double> fields[] = {
            {"pres", r->pres},         {"tmpc", r->tmpc},         {"dwpc", r->dwpc},
            {"cape", r->cape},         {"cin", r->cin},           {"lcl_pres", r->lcl_pres},
            {"lcl_hght", r->lcl_hght}, {"lfc_pres", r->lfc_pres}, {"lfc_hght", r->lfc_hght},
            {"el_pres", r->el_pres},   {"el_hght", r->el_hght},   {"mpl_pres", r->mpl_pres},
            {"mpl_hght", r->mpl_hght}, {"cape_3km", r->cape_3km}, {"cape_6km", r->cape_6km},
            {"li_500", r->li_500},     {"li_300", r->li_300}};
        for (const auto& [name, v] : fields) d[nb::str((std::string(prefix) + "_" + name).c_str())] = v;
    }
    d["dcape"] = p.dcape.dcape;
    const char* ecape_names[] = {"ecape", "ncape", "cape", "cin", "buoyancy_0_3km", "buoyancy_0_6km", "lfc_hght", "el_hght"};
    const std::pair<const char*, const ws::VerifiedEcapeParcelParams*> blocks[] = {
        {"ecape_sfc", &s.ecape[0]}, {"ecape_ml", &s.ecape[1]}, {"ecape_mu", &s.ecape[2]}};
    for (const auto& [prefix, b] : blocks)
        for (std::size_t k = 0; k < 8; ++k)
            d[nb::str((std::string(prefix) + "_" + ecape_names[k]).c_str())] = (*b)[k];
    const std::pair<const char*, const sp::WindVector*> vectors[] = {
        {"bunkers_right", &p.bunkers_right}, {"bunkers_left", &p.bunkers_left},
        {"corfidi_up", &p.corfidi_up},       {"corfidi_down", &p.corfidi_down},
        {"shear_0_1km", &p.shear_0_1km},     {"shear_0_3km", &p.shear_0_3km},
        {"shear_0_6km", &p.shear_0_6km},     {"shear_0_8km", &p.shear_0_8km},
        {"mean_wind_0_6km", &p.mean_wind_0_6km}};
    for (const auto& [name, v] : vectors) {
        d[nb::str((std::string(name) + "_u").c_str())] = v->u;
        d[nb::str((std::string(name) + "_v").c_str())] = v->v;
    }
    const std::pair<const char*, double> scalars[] = {
        {"srh_0_1km", p.srh_0_1km},         {"srh_0_1km_pos", p.srh_0_1km_pos}, {"srh_0_1km_neg", p.srh_0_1km_neg},
        {"srh_0_3km", p.srh_0_3km},         {"srh_0_3km_pos", p.srh_0_3km_pos}, {"srh_0_3km_neg", p.srh_0_3km_neg},
        {"eff_pbot", p.eff_pbot},           {"eff_ptop", p.eff_ptop},           {"critical_angle", p.critical_angle},
        {"wind_1km_dir", p.wind_1km_dir},   {"wind_1km_spd", p.wind_1km_spd},   {"wind_6km_dir", p.wind_6km_dir},
        {"wind_6km_spd", p.wind_6km_spd}};
    for (const auto& [name, v] : scalars) d[name] = v;
    return d;
}

// The extracted column, and with `parameters` the sounding's parameter set.
nb::dict sounding_data(nb::handle wrffile, nb::handle place, nb::handle timeidx, bool parameters) {
    const char* func = parameters ? "sounding_parameters" : "sounding_profile";
    WrfFile& file = file_of(wrffile, func);
    const ws::SoundingRequest request = request_of(place, func);
    const std::size_t t = time_arg(timeidx, func);
    ws::SoundingResult<ws::SoundingColumn> column;
    ws::SoundingResult<ws::NativeSounding> sounding;
    {
        nb::gil_scoped_release release;
        column = ws::extract_sounding(file, request, t);
        if (column && parameters) sounding = ws::NativeSounding::from_column(*column);
    }
    if (!column) raise_runtime_error(column.error().display());
    if (!parameters) return column_dict(*column);
    if (!sounding) raise_runtime_error(sounding.error().display());
    return params_dict(*sounding);
}

}  // namespace

void register_sounding(nb::module_& m) {
    m.def(
        "render_sounding_latlon",
        [](nb::handle wrffile, nb::handle output, nb::handle lat, nb::handle lon, nb::handle timeidx) {
            const char* f = "render_sounding_latlon";
            render(wrffile, output, ws::LatLon{float_arg(lat, f, "lat"), float_arg(lon, f, "lon")}, time_arg(timeidx, f),
                   f);
        },
        "wrffile"_a, "output"_a, "lat"_a, "lon"_a, "timeidx"_a = nb::none(),
        nb::sig("def render_sounding_latlon(wrffile, output, lat, lon, timeidx=None)"),
        "Render the sounding of the grid column nearest to lat/lon as a PNG file.");
    m.def(
        "render_sounding_ij",
        [](nb::handle wrffile, nb::handle output, nb::handle i, nb::handle j, nb::handle timeidx) {
            const char* f = "render_sounding_ij";
            render(wrffile, output, ws::PointIj{index_arg(i, f, "i"), index_arg(j, f, "j")}, time_arg(timeidx, f), f);
        },
        "wrffile"_a, "output"_a, "i"_a, "j"_a, "timeidx"_a = nb::none(),
        nb::sig("def render_sounding_ij(wrffile, output, i, j, timeidx=None)"),
        "Render the sounding of grid column (i, j) as a PNG file.");
    m.def(
        "render_sounding_box",
        [](nb::handle wrffile, nb::handle output, nb::handle south, nb::handle west, nb::handle north,
           nb::handle east, nb::handle method, nb::handle timeidx) {
            const char* f = "render_sounding_box";
            // The method is checked before anything is read.
            const ws::BoxSoundingMethod how = method_arg(method, f);
            const ws::Box box{how, float_arg(south, f, "south"), float_arg(west, f, "west"),
                              float_arg(north, f, "north"), float_arg(east, f, "east")};
            render(wrffile, output, box, time_arg(timeidx, f), f);
        },
        "wrffile"_a, "output"_a, "south"_a, "west"_a, "north"_a, "east"_a, "method"_a = "mean",
        "timeidx"_a = nb::none(),
        nb::sig("def render_sounding_box(wrffile, output, south, west, north, east, method='mean', timeidx=None)"),
        "Render the sounding of a latitude/longitude box (mean, median or most-unstable column) as a PNG file.");
    m.def(
        "_sounding_profile",
        [](nb::handle wrffile, nb::handle place, nb::handle timeidx) {
            return sounding_data(wrffile, place, timeidx, false);
        },
        "wrffile"_a, "place"_a, "timeidx"_a = nb::none(), "The extracted column as arrays and its metadata.");
    m.def(
        "_sounding_parameters",
        [](nb::handle wrffile, nb::handle place, nb::handle timeidx) {
            return sounding_data(wrffile, place, timeidx, true);
        },
        "wrffile"_a, "place"_a, "timeidx"_a = nb::none(), "The sounding's parameter set as name -> value.");
}

}  // namespace wrf::py
