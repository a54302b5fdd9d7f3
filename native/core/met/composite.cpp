#include "met/composite.hpp"

#include "base/parallel.hpp"

namespace wrf::met {

namespace {
struct Worker {
    CapeColumn column;
    CapeScratch scratch;
};
}  // namespace

std::vector<CapeCin> compute_cape_cin(std::size_t columns, const CapeColumnFill& fill, double ml_depth,
                                      double mu_depth, std::optional<double> top_m, std::string_view parcel_type) {
    std::vector<CapeCin> out(columns);
    parallel::PerWorker<Worker> workers;
    parallel::parallel_for_range(columns, [&](std::size_t b, std::size_t e) {
        Worker& w = workers.local();
        for (std::size_t c = b; c < e; ++c) {
            fill(c, w.column);
            const CapeColumn& col = w.column;
            out[c] = cape_cin_core(col.p, col.t, col.td, col.z, col.psfc, col.tsfc, col.tdsfc, ml_depth, mu_depth,
                                   top_m, parcel_type, w.scratch);
        }
    });
    return out;
}

}  // namespace wrf::met
