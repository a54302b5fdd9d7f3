#include "diag/radar.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "base/buffer.hpp"
#include "base/parallel.hpp"
#include "diag/hydrometeor.hpp"
#include "diag/inputs.hpp"

namespace wrf::diag::radar {

namespace {

// 720 * 1e18 * (1/(pi*rho_x))^1.75, times (rho_x/rho_w)^2 * 0.224 for ice
// (the dielectric factor), without it for a liquid skin; stored as computed.
constexpr double kRainFactor = 546160414212904.06;
constexpr double kSnowFactor = 68796799925278.76;
constexpr double kGraupelFactor = 97293367502197.55;
constexpr double kSnowFactorSkin = 307128571094994.44;
constexpr double kGraupelFactorSkin = 434345390634810.44;
constexpr double kPiGraupelDensity = 1256.6370614359173;  // pi * 400
constexpr double kRainIntercept075 = 150424.12372345573;   // 8e6^0.75
constexpr double kRainInterceptMax075 = 31622776.60168379;  // 1e10^0.75
constexpr double kSnowIntercept = 2e7;
constexpr double kGraupelIntercept = 4e6;
constexpr double kGraupelInterceptMax = 5e7;
constexpr double kZeroCelsius = 273.15;
constexpr double kRd = 287.04;
constexpr double kEps = 0.622;
constexpr double kSmallest = 1e-15;
constexpr double kFloorZ = 0.001;

struct Inputs {
    SharedField t, p, qv;
    Hydrometeor qr, qs, qg;
};

Result<Inputs> read_inputs(WrfFile& file, std::size_t t) {
    auto base = fetch(file, t, &WrfFile::temperature, &WrfFile::full_pressure, &WrfFile::qvapor);
    if (!base) return std::unexpected(base.error());
    Inputs in;
    std::tie(in.t, in.p, in.qv) = std::move(*base);
    const std::size_t volume = file.nz() * file.ny() * file.nx();
    Hydrometeor* fields[] = {&in.qr, &in.qs, &in.qg};
    const char* names[] = {"QRAIN", "QSNOW", "QGRAUP"};
    for (std::size_t i = 0; i < 3; ++i) {
        auto q = read_hydrometeor(file, t, names[i], volume);
        if (!q) return std::unexpected(q.error());
        *fields[i] = std::move(*q);
    }
    return in;
}

// One point's reflectivity. A species of zero mass adds exactly 0 to Z, so
// its powers are not taken (the common case: most of a grid is clear).
class Formula {
public:
    Formula(const ComputeOpts& opts, bool snow_read)
        : varint_(opts.use_varint.value_or(false)),
          liqskin_(opts.use_liqskin.value_or(false)),
          snow_read_(snow_read),
          snow_fixed_(std::pow(kSnowIntercept, 0.75)),
          graupel_fixed_(std::pow(kGraupelIntercept, 0.75)),
          graupel_max_(std::pow(kGraupelInterceptMax, 0.75)),
          floor_(10.0 * std::log10(kFloorZ)) {}

    double operator()(double t, double p, double qv_raw, double qr, double qs, double qg) const {
        const double qv = std::max(qv_raw, 0.0);
        const double tv = t * (kEps + qv) / (kEps * (1.0 + qv));
        const double rho = p / (kRd * tv);
        // Rain below freezing in a run without snow is snow.
        if (!snow_read_ && t < kZeroCelsius) {
            qs = qr;
            qr = 0.0;
        }
        const bool skin = liqskin_ && t > kZeroCelsius;
        const double rain_mass = rho * qr, snow_mass = rho * qs, graupel_mass = rho * qg;

        double zs = 0.0, zr = 0.0, zg = 0.0;
        if (snow_mass != 0.0) {
            const double n0 = varint_ ? std::pow(std::min(2e6 * std::exp(-0.12 * std::min(t - kZeroCelsius, -0.001)),
                                                          2e8),
                                                 0.75)
                                      : snow_fixed_;
            zs = (skin ? kSnowFactorSkin : kSnowFactor) * std::pow(snow_mass, 1.75) / n0;
        }
        if (rain_mass != 0.0) {
            double n0 = kRainIntercept075;
            if (varint_) {
                n0 = qr > kSmallest ? std::pow(4.996e9 * std::tanh((1e-4 - qr) / 2.5e-5) + 5.004e9, 0.75)
                                    : kRainInterceptMax075;
            }
            zr = kRainFactor * std::pow(rain_mass, 1.75) / n0;
        }
        if (graupel_mass != 0.0) {
            double n0 = graupel_fixed_;
            if (varint_) {
                n0 = qg > kSmallest ? std::pow(std::min(std::max(2.38 * std::pow(kPiGraupelDensity / graupel_mass, 0.92),
                                                                 1e4),
                                                        kGraupelInterceptMax),
                                               0.75)
                                    : graupel_max_;
            }
            zg = (skin ? kGraupelFactorSkin : kGraupelFactor) * std::pow(graupel_mass, 1.75) / n0;
        }
        const double z = zs + zr + zg;
        return z > kFloorZ ? 10.0 * std::log10(z) : floor_;
    }

private:
    bool varint_, liqskin_, snow_read_;
    double snow_fixed_, graupel_fixed_, graupel_max_, floor_;
};

// dBZ at flat index i.
struct PointReader {
    const double *t, *p, *qv, *qr, *qs, *qg;
    const Formula& formula;
    double operator()(std::size_t i) const {
        return formula(t[i], p[i], qv[i], condensate_at(qr, i), condensate_at(qs, i), condensate_at(qg, i));
    }
};

PointReader point_reader(const Inputs& in, const Formula& formula) {
    return {in.t->data(),          in.p->data(),          in.qv->data(),         values_or_null(in.qr),
            values_or_null(in.qs), values_or_null(in.qg), formula};
}

}  // namespace

Result<std::vector<double>> compute_dbz(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    auto in = read_inputs(file, t);
    if (!in) return std::unexpected(in.error());
    const Formula formula(opts, in->qs.has_value());
    const PointReader at = point_reader(*in, formula);
    std::vector<double> out = fresh_doubles_for_overwrite(in->t->size());
    double* o = out.data();
    parallel::for_blocks(out.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) o[i] = at(i);
    });
    return out;
}

Result<std::vector<double>> compute_maxdbz(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    auto in = read_inputs(file, t);
    if (!in) return std::unexpected(in.error());
    const Formula formula(opts, in->qs.has_value());
    const PointReader at = point_reader(*in, formula);
    const std::size_t nz = file.nz(), plane = file.ny() * file.nx();
    std::vector<double> out(plane, -std::numeric_limits<double>::infinity());
    double* o = out.data();
    // Level by level over a block of columns: the reads stay contiguous.
    parallel::parallel_for_range(
        plane,
        [&](std::size_t b, std::size_t e) {
            for (std::size_t k = 0; k < nz; ++k) {
                for (std::size_t c = b; c < e; ++c) {
                    const double v = at(k * plane + c);
                    if (v > o[c]) o[c] = v;
                }
            }
        },
        parallel::kBlockGrain / 8);
    return out;
}

}  // namespace wrf::diag::radar
