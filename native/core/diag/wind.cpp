/*
 * Computes wind diagnostics for one time index. Plain components and latitude/longitude are
 * returned as they are, speeds are computed from the grid-relative components, and directions and
 * earth-relative winds come from rotating the components by per-column cosalpha/sinalpha, with the
 * sine's sign flipped where latitude is negative. The rotating entry points first gather u, v, the
 * two angle fields and xlat through rotation_inputs. They then either write both rotated
 * components back to back or reduce each point straight to a direction. for_each_rotated is the
 * one rotation kernel shared by these paths and by the public rotate_to_earth functions. Any fetch
 * error passes through unchanged.
 */
#include "diag/wind.hpp"

#include <algorithm>
#include <cmath>

#include "diag/inputs.hpp"
#include "base/buffer.hpp"
#include "base/parallel.hpp"

namespace wrf::diag::wind {

namespace {

// 180/pi, turning atan2's radians into degrees.
constexpr double kDegreesPerRadian = 57.29577951308232;

// Every point of the first n of u and v turned to earth-relative, handed
// to emit(p, u_earth, v_earth); point p uses column p % columns.
template <class Emit>
void for_each_rotated(const double* u, const double* v, const double* cosalpha, const double* sinalpha,
                      const double* xlat, std::size_t n, std::size_t columns, Emit emit) {
    // Each run supplies its first point p0, that point's column c0 and a length; point and column
    // then advance together within the run.
    parallel::for_plane_runs(n, columns, [&](std::size_t p0, std::size_t c0, std::size_t len) {
        for (std::size_t m = 0; m < len; ++m) {
            const std::size_t p = p0 + m, c = c0 + m;
            // Negative latitude flips the sign of sinalpha; a latitude of exactly 0 keeps the
            // stored sign.
            const double s = xlat[c] < 0.0 ? -sinalpha[c] : sinalpha[c];
            const double co = cosalpha[c];
            // Standard 2D rotation: with co=0 and s=1, (u,v)=(1,0) becomes (0,1).
            emit(p, u[p] * co - v[p] * s, v[p] * co + u[p] * s);
        }
    });
}

// One time's rotation operands held as shared fields, plus the number of columns in one horizontal
// plane.
struct RotationInputs {
    SharedField u, v, cosalpha, sinalpha, xlat;
    std::size_t columns;
    // The shorter of u and v bounds the points, so a length mismatch never reads past either; the
    // angle and latitude fields are indexed by column instead.
    std::size_t size() const { return u->size() < v->size() ? u->size() : v->size(); }
};

// get_u and get_v are WrfFile member pointers, so one path serves both the destaggered 3D winds
// and the 10 m winds. prefetch receives only the two wind getters before fetch reads all five
// fields.
template <class GetU, class GetV>
Result<RotationInputs> rotation_inputs(WrfFile& file, std::size_t t, GetU get_u, GetV get_v) {
    prefetch(file, t, get_u, get_v);
    auto in = fetch(file, t, get_u, get_v, &WrfFile::cosalpha, &WrfFile::sinalpha, &WrfFile::xlat);
    if (!in) return std::unexpected(in.error());
    const auto& [u, v, cosa, sina, lat] = *in;
    // columns is ny*nx, so a 3D field with nz levels reuses the same 2D angles and latitude on
    // every level.
    return RotationInputs{u, v, cosa, sina, lat, file.ny() * file.nx()};
}

// Earth-rotated u followed by earth-rotated v, written straight into the
// result.
Result<std::vector<double>> concatenated(const Result<RotationInputs>& in) {
    if (!in) return std::unexpected(in.error());
    const std::size_t n = in->size();
    // rotate_to_earth_into covers n points in each half, so every slot of the 2n buffer gets
    // written.
    std::vector<double> out = fresh_doubles_for_overwrite(2 * n);
    rotate_to_earth_into(*in->u, *in->v, *in->cosalpha, *in->sinalpha, *in->xlat, in->columns, out.data(),
                         out.data() + n);
    return out;
}

// Directions of the rotated wind, without keeping the rotated components.
Result<std::vector<double>> directions(const Result<RotationInputs>& in) {
    if (!in) return std::unexpected(in.error());
    const std::size_t n = in->size();
    std::vector<double> out = fresh_doubles_for_overwrite(n);
    double* o = out.data();
    // The rotated pair goes straight into wind_direction per point, so no rotated arrays are
    // allocated.
    for_each_rotated(in->u->data(), in->v->data(), in->cosalpha->data(), in->sinalpha->data(), in->xlat->data(), n,
                     in->columns, [o](std::size_t p, double ue, double ve) { o[p] = wind_direction(ue, ve); });
    return out;
}

// Rotation preserves length, so speed needs no angles: u=3, v=4 gives 5. u's error is reported
// first when both fail.
Result<std::vector<double>> speeds(const Result<SharedField>& u, const Result<SharedField>& v) {
    if (!u) return std::unexpected(u.error());
    if (!v) return std::unexpected(v.error());
    return elementwise(
        std::min((*u)->size(), (*v)->size()), [](double a, double b) { return std::sqrt(a * a + b * b); },
        (*u)->data(), (*v)->data());
}

}  // namespace

// The caller owns u_earth and v_earth, which need at least min(u.size(), v.size()) slots each; the
// angle and latitude vectors need at least columns entries.
void rotate_to_earth_into(const std::vector<double>& u, const std::vector<double>& v,
                          const std::vector<double>& cosalpha, const std::vector<double>& sinalpha,
                          const std::vector<double>& xlat, std::size_t columns, double* u_earth, double* v_earth) {
    const std::size_t n = u.size() < v.size() ? u.size() : v.size();
    for_each_rotated(u.data(), v.data(), cosalpha.data(), sinalpha.data(), xlat.data(), n, columns,
                     [u_earth, v_earth](std::size_t p, double ue, double ve) {
                         u_earth[p] = ue;
                         v_earth[p] = ve;
                     });
}

std::pair<std::vector<double>, std::vector<double>> rotate_to_earth(const std::vector<double>& u,
                                                                    const std::vector<double>& v,
                                                                    const std::vector<double>& cosalpha,
                                                                    const std::vector<double>& sinalpha,
                                                                    const std::vector<double>& xlat,
                                                                    std::size_t columns) {
    const std::size_t n = u.size() < v.size() ? u.size() : v.size();
    // Zero-filled vectors of exactly n points, then filled in place.
    std::vector<double> ue(n), ve(n);
    rotate_to_earth_into(u, v, cosalpha, sinalpha, xlat, columns, ue.data(), ve.data());
    return {std::move(ue), std::move(ve)};
}

// Meteorological direction the wind blows from, in degrees clockwise from north, kept in [0, 360).
// For example, u=1, v=0 gives atan2 0, so 270 (from the west); u=0, v=-1 gives 270+90 = 360,
// folded to 0 (from the north).
double wind_direction(double u_earth, double v_earth) {
    double d = 270.0 - std::atan2(v_earth, u_earth) * kDegreesPerRadian;
    if (d < 0.0) {
        d += 360.0;
    } else if (d >= 360.0) {
        d -= 360.0;
    }
    return d;
}

// These five return the file's field for time t through copy_field with no arithmetic; the options
// are not read.
Result<std::vector<double>> compute_ua(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return copy_field(file.u_destag(t));
}

Result<std::vector<double>> compute_va(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return copy_field(file.v_destag(t));
}

Result<std::vector<double>> compute_wa(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return copy_field(file.w_destag(t));
}

Result<std::vector<double>> compute_lat(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return copy_field(file.xlat(t));
}

Result<std::vector<double>> compute_lon(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return copy_field(file.xlong(t));
}

// Speed from the destaggered grid-relative components.
Result<std::vector<double>> compute_wspd(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return speeds(file.u_destag(t), file.v_destag(t));
}

Result<std::vector<double>> compute_wdir(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return directions(rotation_inputs(file, t, &WrfFile::u_destag, &WrfFile::v_destag));
}

// Output is n rotated u values followed by n rotated v values; getvar sees twice the plane count
// and prepends a dimension of 2.
Result<std::vector<double>> compute_uvmet(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return concatenated(rotation_inputs(file, t, &WrfFile::u_destag, &WrfFile::v_destag));
}

Result<std::vector<double>> compute_uvmet10(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return concatenated(rotation_inputs(file, t, &WrfFile::u10, &WrfFile::v10));
}

Result<std::vector<double>> compute_wspd10(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return speeds(file.u10(t), file.v10(t));
}

Result<std::vector<double>> compute_wdir10(WrfFile& file, std::size_t t, const ComputeOpts&) {
    return directions(rotation_inputs(file, t, &WrfFile::u10, &WrfFile::v10));
}

}  // namespace wrf::diag::wind
