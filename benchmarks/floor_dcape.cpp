// Downdraft CAPE against its floor: the pow and exp calls of its source search
// (three pow and one exp per theta-e sample), made with the very arguments the
// row gives them, timed in alternating chunks of columns so that the load of a
// shared machine weighs on both alike, in the thread's CPU time so that time
// spent waiting for a core is left out. One thread. `make bench` (section
// indices) builds it as bench_floor_dcape in build/cpp and runs it on 3,000
// columns of the synthetic and the real-entropy file:
//
//   build/cpp/benchmarks/native/bench_floor_dcape FILE [COLUMNS]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <time.h>

#include "diag/cape.hpp"
#include "met/downdraft.hpp"
#include "met/humidity.hpp"
#include "met/thermo.hpp"

using namespace wrf;

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: floor_dcape FILE [COLUMNS]\n");
        return 2;
    }
    auto file = WrfFile::open(argv[1]);
    if (!file) return 1;
    const std::size_t columns = argc > 2 ? std::stoul(argv[2]) : 3000;
    auto in = diag::cape::read_thermo_inputs(**file, 0, std::nullopt, true);
    if (!in || columns == 0 || columns > in->levels.plane) return 1;
    std::vector<diag::cape::ThermoColumn> cols(columns);
    std::vector<std::vector<double>> args(columns);
    for (std::size_t c = 0; c < columns; ++c) {
        const std::size_t src = c * (in->levels.plane / columns);
        diag::cape::build_surface_augmented_thermo_column(*in, src, cols[c]);
        auto& s = cols[c];
        met::Column p(s.p), t(s.t), td(s.td);
        const double lowest = s.p[0] - 400.0;
        for (std::size_t i = 0; i < s.p.size(); ++i) {
            if (!(std::isfinite(s.p[i]) && s.p[i] >= lowest)) continue;
            for (int k = 0; k <= 100; ++k) {
                const double x = s.p[i] - k;
                const double tx = met::humidity::linear_at_pressure(p, t, x);
                const double tdx = met::humidity::linear_at_pressure(p, td, x);
                const double tl = met::lcl_temperature(tx, tdx);
                const double a1 = 1000.0 / x;
                const double theta = (tx + 273.15) * std::pow(a1, met::kKappa);
                const double a2 = (tl + 273.15) / theta;
                const double pl = 1000.0 * std::pow(a2, met::kInvKappa);
                const double a3 = 1000.0 / pl;
                const double w = met::mixing_ratio_gkg(x, tdx);
                const double a4 = (2500.0 - 2.37 * tl) * w / (1005.7 * (tl + 273.15));
                args[c].insert(args[c].end(), {a1, a2, a3, a4});
            }
        }
    }
    double ours = 0, floor = 0, sink = 0;
    std::size_t samples = 0;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t c0 = 0; c0 < columns; c0 += 50) {
            const std::size_t c1 = std::min(columns, c0 + 50);
            const double t0 = cpu_seconds();
            for (std::size_t c = c0; c < c1; ++c) {
                const auto& s = cols[c];
                sink += met::downdraft_cape(met::Column(s.p), met::Column(s.t), met::Column(s.td), met::Column(s.z));
            }
            const double t1 = cpu_seconds();
            for (std::size_t c = c0; c < c1; ++c) {
                const auto& a = args[c];
                for (std::size_t j = 0; j < a.size(); j += 4) {
                    sink += std::pow(a[j], met::kKappa) + std::pow(a[j + 1], met::kInvKappa) +
                            std::pow(a[j + 2], met::kKappa) * std::exp(a[j + 3]);
                }
                if (round == 0) samples += a.size() / 4;
            }
            const double t2 = cpu_seconds();
            ours += t1 - t0;
            floor += t2 - t1;
        }
    }
    std::printf("%zu columns, %zu samples: ours %.3f s, floor %.3f s, ratio %.3f (%g)\n", columns, samples, ours / 3,
                floor / 3, ours / floor, sink);
}
