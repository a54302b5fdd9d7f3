// The full 2400 x 1800 sounding image of the analytic test sounding: drawing
// and PNG encoding timed apart (best of N, one thread), and the encoder's
// size and time at several zlib levels and filter choices.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "params/parameter_set.hpp"
#include "render/compositor.hpp"
#include "render/png.hpp"
#include "sounding_columns.hpp"

namespace {

double best_seconds(int repeat, const std::function<void()>& run) {
    double best = 1e300;
    for (int i = -1; i < repeat; ++i) {  // one untimed run first: fonts, caches
        const auto start = std::chrono::steady_clock::now();
        run();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i >= 0) best = std::min(best, s);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int repeat = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const auto& c = analytic;
    const auto profile = sounding::Profile::from_uv(c.pres, c.hght, c.tmpc, c.dwpc, c.u, c.v, {}, {"WRF", "t0", 0, 0, 0});
    if (!profile) return 1;
    const auto params = sounding::params::compute_all_params(*profile);
    sounding::render::Canvas canvas;
    const double draw = best_seconds(repeat, [&] { canvas = sounding::render::compose_full_sounding(*profile, params); });
    std::printf("draw %.4f\n", draw);
    using wrf::render::PngFilters;
    // Interleaved, so that a busy machine slows every variant alike.
    for (const int level : {1, 2, 3, 6, 9})
        for (const auto& [filters, name] : {std::pair{PngFilters::None, "none"}, std::pair{PngFilters::Up, "up"},
                                           std::pair{PngFilters::All, "all"}}) {
            std::size_t size = 0;
            const double encode = best_seconds(repeat, [&] {
                size = wrf::render::encode_png(canvas.width, canvas.height, canvas.pixels, level, filters)->size();
            });
            const bool chosen = level == wrf::render::PNG_LEVEL && filters == wrf::render::PNG_FILTERS;
            std::printf("encode %s %d %.4f %zu%s\n", name, level, encode, size, chosen ? " chosen" : "");
        }
    return 0;
}
