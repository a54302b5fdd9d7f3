#include "diag/cloud.hpp"

#include <optional>

#include "base/buffer.hpp"
#include "base/parallel.hpp"
#include "diag/hydrometeor.hpp"

namespace wrf::diag::cloud {

namespace {

constexpr double kCloudy = 1e-6;  // kg/kg of condensate
constexpr double kZeroCelsius = 273.15;
// A surface temperature above this is in kelvin (no surface is 150 degC).
constexpr double kKelvinAbove = 150.0;
constexpr double kClearDefault = 40.0;  // degC, without any surface temperature

struct Condensate {
    Hydrometeor qc, qi;
    const double* cloud() const { return values_or_null(qc); }
    const double* ice() const { return values_or_null(qi); }
    double at(std::size_t i) const { return condensate_at(cloud(), i) + condensate_at(ice(), i); }
};

Result<Condensate> read_condensate(const WrfFile& file, std::size_t t) {
    const std::size_t volume = file.nz() * file.ny() * file.nx();
    Condensate out;
    auto qc = read_hydrometeor(file, t, "QCLOUD", volume);
    if (!qc) return std::unexpected(qc.error());
    auto qi = read_hydrometeor(file, t, "QICE", volume);
    if (!qi) return std::unexpected(qi.error());
    out.qc = std::move(*qc);
    out.qi = std::move(*qi);
    return out;
}

// The clear-sky value of each column (degC).
std::vector<double> clear_sky(const WrfFile& file, std::size_t t) {
    const std::size_t plane = file.ny() * file.nx();
    auto surface = file.read_f64_slice("TSK", t);
    if (!surface) surface = file.read_f64_slice("T2", t);
    if (!surface || surface->size() != plane) return std::vector<double>(plane, kClearDefault);
    for (double& v : *surface) {
        if (v > kKelvinAbove) v = v - kZeroCelsius;
    }
    return std::move(*surface);
}

struct Layer {
    double bottom, top;  // hPa, both inclusive
};
constexpr Layer kLayers[] = {{1100.0, 800.0}, {800.0, 450.0}, {450.0, 0.0}};

}  // namespace

Result<std::vector<double>> compute_ctt(WrfFile& file, std::size_t t, const ComputeOpts&) {
    auto tc = file.temperature_c(t);
    if (!tc) return std::unexpected(tc.error());
    auto q = read_condensate(file, t);
    if (!q) return std::unexpected(q.error());
    std::vector<double> out = clear_sky(file, t);
    const std::size_t nz = file.nz(), plane = out.size();
    const double* temp = (*tc)->data();
    parallel::for_blocks(plane, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            for (std::size_t k = nz; k-- > 0;) {
                const std::size_t i = k * plane + c;
                if (q->at(i) > kCloudy) {
                    out[c] = temp[i];
                    break;
                }
            }
        }
    });
    return out;
}

Result<std::vector<double>> compute_cloudfrac(WrfFile& file, std::size_t t, const ComputeOpts&) {
    auto pf = file.pressure_hpa(t);
    if (!pf) return std::unexpected(pf.error());
    auto q = read_condensate(file, t);
    if (!q) return std::unexpected(q.error());
    const std::size_t nz = file.nz(), plane = file.ny() * file.nx();
    const double* p = (*pf)->data();
    std::vector<double> out(3 * plane, 0.0);
    parallel::for_blocks(plane, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            for (std::size_t layer = 0; layer < 3; ++layer) {
                const Layer& l = kLayers[layer];
                // The largest condensate in the layer is cloud exactly when
                // one of its levels is: any level decides.
                for (std::size_t k = 0; k < nz; ++k) {
                    const std::size_t i = k * plane + c;
                    if (p[i] >= l.top && p[i] <= l.bottom && q->at(i) > kCloudy) {
                        out[layer * plane + c] = 100.0;
                        break;
                    }
                }
            }
        }
    });
    return out;
}

}  // namespace wrf::diag::cloud
