#pragma once
// Entraining CAPE over the grid: the entraining parcel model run on every
// column, giving ECAPE, NCAPE and the entraining parcel's CAPE, CIN, LFC and
// EL. The six rows share one computation, cached per time and option set.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "diag/common.hpp"
#include "ecape/ecape.hpp"

namespace wrf::diag::ecape {

// Six planes of ny*nx values: ECAPE, NCAPE, CAPE, CIN (J/kg), LFC and EL
// (m AGL, 0 when absent).
struct EcapeFields {
    std::vector<double> ecape, ncape, cape, cin, lfc, el;
};

inline constexpr std::size_t kEcapePlanes = 6;

enum class EcapeColumnStatus { InsufficientColumn, SolverError, Success };

// One column's six values in the plane order above; zeros when it failed.
struct EcapeColumnResult {
    std::array<double, kEcapePlanes> values{};
    EcapeColumnStatus status = EcapeColumnStatus::InsufficientColumn;
};

// One column bottom up: pressure (Pa), height AGL (m), temperature and
// dewpoint (K), earth-relative wind (m/s).
struct EcapeColumnProfile {
    std::vector<double> p, z, t, td, u, v;
    void reserve(std::size_t levels);
    void clear();
    std::size_t size() const { return p.size(); }
};

// Appends a level whose six values are finite and that lies above the last
// one (lower pressure, greater height); the dewpoint is capped at the
// temperature. Other levels are skipped.
void push_level(EcapeColumnProfile& column, double p, double z, double t, double td, double u, double v);

// One column through the parcel model.
EcapeColumnResult ecape_column(const EcapeColumnProfile& column, const ::ecape::ParcelModelOptions& options);

// The key of the cached stack, or none for a per-column storm motion (the
// result is then neither looked up nor stored).
std::optional<std::string> ecape_cache_key(const ComputeOpts& opts, ::ecape::CapeType parcel,
                                           ::ecape::StormMotionType storm_motion);

std::vector<double> pack_ecape_stack(const EcapeFields& fields);

// With `strict`, any failed column fails the whole computation.
Result<void> check_ecape_failures(std::size_t insufficient, std::size_t solver_errors, bool strict);

Result<EcapeFields> compute_ecape_fields(WrfFile& file, std::size_t t, const ComputeOpts& opts);

Result<std::vector<double>> compute_ecape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ncape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ecape_cape(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ecape_cin(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ecape_lfc(WrfFile& file, std::size_t t, const ComputeOpts& opts);
Result<std::vector<double>> compute_ecape_el(WrfFile& file, std::size_t t, const ComputeOpts& opts);

}  // namespace wrf::diag::ecape
