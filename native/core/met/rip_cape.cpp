#include "met/rip_cape.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "base/text.hpp"

namespace wrf::met::rip_cape {

namespace {

constexpr double kGravity = 9.81;
constexpr double kCp = 1004.5;
constexpr double kRd = 287.0;
constexpr double kEps = 0.622;
constexpr double kKappa = 0.2857142857142857;  // 2/7
constexpr double kZeroCelsius = 273.15;
constexpr double kScale = 100000.0;  // stored values are counts of 1e-5
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The maximum-theta-e search looks this far above ground (m); the parcel
// averages over this depth (m).
constexpr double kSearchDepth = 3000.0;
constexpr double kMixDepth = 500.0;
// Lapse rate of the level-by-level parcels, 9.81/1004.5 as stored.
constexpr double kLapse3d = 0.009766052762568443;

constexpr std::string_view kMagic = "RIPCAPE1";
constexpr std::size_t kAxisSize = kTableSize;
constexpr std::size_t kRows = kTableSize;
constexpr std::size_t kRowSize = kTableSize;

std::unexpected<std::string> failure(std::string text) { return std::unexpected(std::move(text)); }

// ---- the stored text ----

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

Outcome<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int held = 0;
    bool padded = false;
    for (char c : text) {
        if (is_space(c)) continue;
        if (c == '=') {
            padded = true;
            continue;
        }
        if (padded) return failure("invalid data after pseudoadiabat base64 padding");
        const int v = base64_value(c);
        if (v < 0) return failure("invalid character in pseudoadiabat base64");
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
            bits &= (1u << held) - 1u;
        }
    }
    if (bits != 0) return failure("non-zero trailing bits in pseudoadiabat base64");
    return out;
}

// a + b, or nothing when the sum leaves the signed 64-bit range.
bool add_checked(std::int64_t a, std::int64_t b, std::int64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

Outcome<std::vector<double>> decode_rows(VarintCursor& cursor) {
    std::vector<double> out;
    out.reserve(kRows * kRowSize);
    for (std::size_t row = 0; row < kRows; ++row) {
        auto first = cursor.read_uvar();
        if (!first) return failure(first.error());
        auto d1 = cursor.read_svar();
        if (!d1) return failure(d1.error());
        auto d2 = cursor.read_svar();
        if (!d2) return failure(d2.error());
        std::int64_t value = static_cast<std::int64_t>(*first), first_diff = *d1, second_diff = *d2;
        out.push_back(static_cast<double>(value) / kScale);
        if (!add_checked(value, first_diff, value)) return failure("pseudoadiabat value overflow");
        out.push_back(static_cast<double>(value) / kScale);
        if (!add_checked(first_diff, second_diff, first_diff)) {
            return failure("pseudoadiabat first-difference overflow");
        }
        if (!add_checked(value, first_diff, value)) return failure("pseudoadiabat value overflow");
        out.push_back(static_cast<double>(value) / kScale);
        for (std::size_t k = 3; k < kRowSize; ++k) {
            auto d3 = cursor.read_svar();
            if (!d3) return failure(d3.error());
            if (!add_checked(second_diff, *d3, second_diff)) {
                return failure("pseudoadiabat second-difference overflow");
            }
            if (!add_checked(first_diff, second_diff, first_diff)) {
                return failure("pseudoadiabat first-difference overflow");
            }
            if (!add_checked(value, first_diff, value)) return failure("pseudoadiabat value overflow");
            out.push_back(static_cast<double>(value) / kScale);
        }
    }
    return out;
}

// ---- formulas ----

double virtual_temperature(double t, double r) { return t * (kEps + r) / (kEps * (1.0 + r)); }

struct Bolton {
    double tlcl;     // K
    double theta_e;  // K
};

// Bolton (1980) LCL temperature and equivalent potential temperature of
// (t, p, q) with vapour pressure e.
Bolton bolton(double t, double p, double q, double e) {
    const double tlcl = 2840.0 / (std::log(std::pow(t, 3.5) / e) - 4.805) + 55.0;
    const double theta_e =
        t * std::pow(1000.0 / p, kKappa * (1.0 - 0.279 * q)) * std::exp((3376.0 / tlcl - 2.54) * q * (1.0 + 0.81 * q));
    return {tlcl, theta_e};
}

// (p / 100000)^kappa for a positive normal single-precision p, within a few
// parts in 1e15 of the exact power but not always its last bit: p = 2^b m
// with 1 <= m < 2, m near a node c of 1024, so the power is a product of
// the tables' 2^(b kappa) 1e-5^kappa and c^kappa and the binomial series of
// (m / c)^kappa, |m / c - 1| < 2^-11.
struct KappaPowerTables {
    double scale[256];
    double node_power[1024];
    double node_inverse[1024];
};

const KappaPowerTables& kappa_power_tables() {
    static const KappaPowerTables tables = [] {
        KappaPowerTables t{};
        for (int b = 1; b < 255; ++b) t.scale[b] = std::pow(std::ldexp(1.0, b - 127) / 100000.0, kKappa);
        for (int k = 0; k < 1024; ++k) {
            const double node = 1.0 + (k + 0.5) / 1024.0;
            t.node_power[k] = std::pow(node, kKappa);
            t.node_inverse[k] = 1.0 / node;
        }
        return t;
    }();
    return tables;
}

double kappa_power_near(std::uint32_t bits, const KappaPowerTables& t) {
    constexpr double c1 = kKappa, c2 = c1 * (kKappa - 1.0) / 2.0, c3 = c2 * (kKappa - 2.0) / 3.0,
                     c4 = c3 * (kKappa - 3.0) / 4.0, c5 = c4 * (kKappa - 4.0) / 5.0;
    const std::uint32_t mantissa = bits & 0x7fffffu, k = mantissa >> 13;
    const double m = 1.0 + static_cast<double>(mantissa) * 0x1p-23;
    const double node = 1.0 + (static_cast<double>(k) + 0.5) / 1024.0;
    const double r = (m - node) * t.node_inverse[k];
    const double series = 1.0 + r * (c1 + r * (c2 + r * (c3 + r * (c4 + r * c5))));
    return t.scale[bits >> 23] * t.node_power[k] * series;
}

// Where a pressure lies in the table, found once per level: every parcel
// lifted through the level reuses it.
struct PressureBracket {
    std::size_t j;      // the bracket [j, j + 1]
    double f;           // fraction from axis[j] to axis[j + 1]
    double dry_factor;  // (p/1000)^kappa, for a level above the table's top
    bool dry;
};

PressureBracket pressure_bracket(const PseudoadiabatTable& table, double p) {
    const std::vector<double>& axis = table.pressure;
    if (p <= axis[kAxisSize - 1]) return {0, 0.0, std::pow(p / 1000.0, kKappa), true};
    // The bisection stops one short of the last entry, which is never read.
    std::size_t lo = 0, hi = kAxisSize - 2;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        // Selects rather than branches: the way the search goes is random.
        const bool above = p > axis[mid];
        hi = above ? mid : hi;
        lo = above ? lo : mid;
    }
    return {lo, (axis[lo] - p) / (axis[lo] - axis[lo + 1]), 0.0, false};
}

// pressure_bracket for the levels of a column in upward order: lo carries
// the bracket from one level to the next. Where p lies at or below axis[lo]
// the bracket can only be at lo or above it, and since the axis strictly
// decreases, the first entry below p ends it where the bisection would.
PressureBracket pressure_bracket_above(const PseudoadiabatTable& table, double p, std::size_t& lo) {
    const std::vector<double>& axis = table.pressure;
    if (!(p <= axis[lo])) return pressure_bracket(table, p);
    if (p <= axis[kAxisSize - 1]) return {0, 0.0, std::pow(p / 1000.0, kKappa), true};
    while (lo + 1 < kAxisSize - 2 && axis[lo + 1] >= p) ++lo;
    return {lo, (axis[lo] - p) / (axis[lo] - axis[lo + 1]), 0.0, false};
}

struct ThetaBracket {
    std::size_t i;
    double f;
};

ThetaBracket theta_bracket(const PseudoadiabatTable& table, double theta_e) {
    const std::vector<double>& axis = table.theta_e;
    std::size_t lo = 0, hi = kAxisSize - 2;
    while (hi - lo > 1) {
        const std::size_t mid = (lo + hi) / 2;
        const bool below = theta_e < axis[mid];
        hi = below ? mid : hi;
        lo = below ? lo : mid;
    }
    return {lo, (theta_e - axis[lo]) / (axis[lo + 1] - axis[lo])};
}

std::string at_text(double p, double theta_e) {
    return format_shortest(p) + " hPa, theta-e " + format_shortest(theta_e) + " K";
}

bool any_missing(const double* row) {
    return row[0] > kMissingAbove || row[1] > kMissingAbove || row[kRowSize] > kMissingAbove ||
           row[kRowSize + 1] > kMissingAbove;
}

// The bilinear blend of the four entries from row[0] (theta-e i, pressure j).
double blend_row(const double* row, double ft, double fp) {
    return (1.0 - ft) * (1.0 - fp) * row[0] + (1.0 - ft) * fp * row[1] + ft * (1.0 - fp) * row[kRowSize] +
           ft * fp * row[kRowSize + 1];
}

std::unexpected<std::string> missing_error(double theta_e, double p) {
    return failure("pseudoadiabat lookup accessed missing data at " + at_text(p, theta_e));
}

std::unexpected<std::string> non_finite_error(double theta_e, double p) {
    return failure("non-finite pseudoadiabat temperature at " + at_text(p, theta_e));
}

Outcome<double> blend(const PseudoadiabatTable& table, const ThetaBracket& tb, const PressureBracket& pb,
                      double theta_e, double p) {
    if (pb.dry) return theta_e * pb.dry_factor;
    const double* row = table.temperature.data() + tb.i * kRowSize + pb.j;
    if (any_missing(row)) return missing_error(theta_e, p);
    const double t = blend_row(row, tb.f, pb.f);
    if (!std::isfinite(t)) return non_finite_error(theta_e, p);
    return t;
}

// What a lift reads of each level: the pressure bracket and the
// environment's virtual temperature. Filled once per column when many
// parcels share it; otherwise computed level by level.
struct LevelCache {
    const PressureBracket* brackets = nullptr;
    const double* tv_env = nullptr;
};

std::unexpected<std::string> buoyancy_error(std::size_t k) {
    return failure("non-finite RIP buoyancy at vertical level " + std::to_string(k));
}

double buoyancy(double tv_parcel, double tv_env) { return kGravity * (tv_parcel - tv_env) / tv_env; }

// Whether a saturated parcel of temperature t (K) at p (hPa), whose
// saturation vapour pressure is 6.112 e^exponent, is certainly cooler in
// virtual temperature than an environment of tv_env, and its buoyancy as a
// lift computes it certainly finite, without the exponential. 2^x lies
// under the chord between its values at the integers around x,
// 2^floor(x) (1 + x - floor(x)), at most 9% above it; the virtual
// temperature t p / (p - (1 - eps) es) grows with es; the margin of 1e-9
// covers every rounding of the exact path many times over.
bool moist_level_below_environment(double t, double exponent, double p, double tv_env) {
    if (!(t >= 50.0 && t <= 400.0)) return false;
    const double x = exponent * 1.4426950408889634;  // log2(e)
    double whole = static_cast<double>(static_cast<std::int64_t>(x));
    if (whole > x) whole -= 1.0;
    const double power = std::bit_cast<double>(static_cast<std::uint64_t>(static_cast<std::int64_t>(whole) + 1023)
                                               << 52);
    const double es_bound = 6.112 * power * (1.0 + (x - whole)) * (1.0 + 1e-12);
    if (!(es_bound < 0.5 * p)) return false;
    return t * p * (1.0 + 1e-9) < tv_env * (p - (1.0 - kEps) * es_bound);
}

// How far log_theta_e_estimate may lie from the log of Bolton's theta-e as
// computed: where the estimate answers, both lie within some 1e-13 of the
// exact value (each step a few roundings; d >= 2 and q <= 0.1 keep the
// LCL temperature's sensitivity small), so this holds with a margin of 1e3.
constexpr double kLogThetaEError = 1e-10;

// The log of Bolton's theta-e of (t, p, q) with vapour pressure e, through
// three logs instead of two powers, a log and an exponential; NaN outside
// moderate values, where the bound above is not assured.
double log_theta_e_estimate(double t, double p, double q, double e) {
    if (!(t >= 100.0 && t <= 500.0 && p >= 1.0 && p <= 2000.0 && q <= 0.1)) return kNaN;
    const double log_t = std::log(t);
    const double d = 3.5 * log_t - std::log(e) - 4.805;
    if (!(d >= 2.0 && d <= 100.0)) return kNaN;
    const double tlcl = 2840.0 / d + 55.0;
    const double log_1000 = 6.907755278982137;
    return log_t + kKappa * (1.0 - 0.279 * q) * (log_1000 - std::log(p)) + (3376.0 / tlcl - 2.54) * q * (1.0 + 0.81 * q);
}

// Where a parcel's lift starts: its LCL temperature and height and its
// equivalent potential temperature.
struct ParcelStart {
    Bolton bolton;
    double zlcl;
};

ParcelStart parcel_start(Column p, Column z, double tp, double qp, double lapse_rate, std::size_t kpar) {
    const double e = std::max(qp * p[kpar] / (qp + kEps), 1e-20);
    const Bolton parcel = bolton(tp, p[kpar], qp, e);
    return {parcel, z[kpar] + (tp - parcel.tlcl) / lapse_rate};
}

Outcome<LiftResult> lift(const PseudoadiabatTable& table, Column p, Column t, Column q, Column z,
                         const ParcelStart& start, std::size_t kpar, CapeWorkspace& ws, LevelCache cache) {
    const std::size_t n = p.size();
    const Bolton& parcel = start.bolton;
    const double zlcl = start.zlcl;
    if (!std::isfinite(parcel.tlcl) || !std::isfinite(parcel.theta_e) || !std::isfinite(zlcl)) {
        return failure("invalid RIP parcel thermodynamics at vertical level " + std::to_string(kpar));
    }
    const ThetaBracket tb = theta_bracket(table, parcel.theta_e);
    const double* table_row = table.temperature.data() + tb.i * kRowSize;
    const double theta_e = parcel.theta_e;

    // The dry ascent follows the column's own state at the starting level.
    const double t0 = t[kpar], q0 = q[kpar];
    const double dry_lapse = kGravity / (kCp * (1.0 + 0.887 * q0));
    const double z0 = z[kpar];

    // Levels kpar .. k_lcl - 1 lie below the LCL; level k_lcl (if any) gives
    // its sample to the LCL; the levels above it are saturated.
    std::size_t k_lcl = kpar;
    const bool starts_saturated = z0 >= zlcl;
    if (!starts_saturated) {
        while (k_lcl < n && z[k_lcl] < zlcl) ++k_lcl;
    }
    const bool reaches_lcl = starts_saturated || k_lcl < n;
    const bool lcl_sample = !starts_saturated && k_lcl < n;
    // The LCL sample interpolates between two levels; a parcel below its
    // LCL at the start always has one under it, so this is a guard only.
    if (lcl_sample && k_lcl == 0) return failure("RIP LCL interpolation has no lower model level");

    // First the buoyancy of every level on its own, in simple loops whose
    // levels do not depend on each other (the divisions vectorise, the
    // exponentials overlap); ws.energy holds them until the samples are
    // assembled. A level that cannot be computed is NaN here and is told
    // apart, in the order of the samples, when they are assembled.
    const std::size_t m = n - kpar;
    // Room for every sample (one per level and a crossing before each) is
    // made here, so that assembling them is plain stores. The level
    // buoyancies stay apart from the three sample lists, which the assembly
    // fills in one pass.
    ws.energy.resize(2 * m + 1);
    ws.height.resize(2 * m + 1);
    ws.buoyancy.resize(2 * m + 1);
    ws.scratch.resize(m);
    double* lb = ws.scratch.data();        // buoyancy of level kpar + i at [i]
    double* temp = ws.height.data();       // parcel temperature, then scratch
    double* expo = ws.buoyancy.data();     // exponent, then vapour pressure
    const double* zs = z.data() + kpar;
    const double* ps = p.data() + kpar;
    const double* tve = cache.tv_env ? cache.tv_env + kpar : nullptr;
    if (tve == nullptr) {
        // Each level's buoyancy later replaces its own virtual temperature.
        for (std::size_t i = 0; i < m; ++i) lb[i] = virtual_temperature(t[kpar + i], q[kpar + i]);
        tve = lb;
    }
    const std::size_t dry_end = k_lcl - kpar;
    double lcl_b = 0.0;
    if (lcl_sample) {
        const double frac = (zlcl - z[k_lcl - 1]) / (z[k_lcl] - z[k_lcl - 1]);
        const double te = t[k_lcl - 1] + frac * (t[k_lcl] - t[k_lcl - 1]);
        const double qe = q[k_lcl - 1] + frac * (q[k_lcl] - q[k_lcl - 1]);
        lcl_b = buoyancy(virtual_temperature(parcel.tlcl, q0), virtual_temperature(te, qe));
    }
    const std::size_t first_moist = lcl_sample ? k_lcl + 1 : k_lcl;
    const auto bracket = [&](std::size_t k) {
        return cache.brackets ? cache.brackets[k] : pressure_bracket(table, p[k]);
    };
    const std::size_t moist = first_moist - kpar;
    std::size_t walk = 0;
    for (std::size_t i = moist; i < m; ++i) {
        const PressureBracket pb =
            cache.brackets ? cache.brackets[kpar + i] : pressure_bracket_above(table, p[kpar + i], walk);
        if (pb.dry) temp[i] = theta_e * pb.dry_factor;
        else temp[i] = any_missing(table_row + pb.j) ? kNaN : blend_row(table_row + pb.j, tb.f, pb.f);
    }
    const auto never_buoyant = [&] {
        const double last = lcl_sample && k_lcl == n - 1 ? zlcl - z0 : z[n - 1] - z0;
        const double lcl_height = lcl_sample ? zlcl - z0 : starts_saturated ? 0.0 : last;
        return LiftResult{kNaN, kNaN, lcl_height, last};
    };
    // Most parcels are nowhere buoyant from their LCL up. Where a bound of
    // each level's saturation vapour pressure proves that, the parcel has no
    // positive area and the exponentials are never taken; where the bound
    // cannot tell, the exact buoyancies below decide.
    for (std::size_t i = moist; i < m; ++i) expo[i] = 17.67 * (temp[i] - kZeroCelsius) / (temp[i] - 29.65);
    if (reaches_lcl && (!lcl_sample || (std::isfinite(lcl_b) && lcl_b < 0.0))) {
        // Below the LCL only finiteness counts, and moderate inputs assure
        // it without the buoyancies.
        bool proven = t0 < 1e100;
        for (std::size_t i = 0; i < dry_end && proven; ++i) {
            proven = tve[i] > 1e-3 && tve[i] < 1e100 && std::fabs(zs[i] - z0) < 1e100;
        }
        for (std::size_t i = moist; i < m && proven; ++i) {
            proven = moist_level_below_environment(temp[i], expo[i], ps[i], tve[i]);
        }
        if (proven) return never_buoyant();
    }
    for (std::size_t i = 0; i < dry_end; ++i) {
        lb[i] = buoyancy(virtual_temperature(t0 - dry_lapse * (zs[i] - z0), q0), tve[i]);
    }
    for (std::size_t i = moist; i < m; ++i) expo[i] = 6.112 * std::exp(expo[i]);
    for (std::size_t i = moist; i < m; ++i) {
        const double es = expo[i];
        const double r = kEps * es / (ps[i] - es);
        lb[i] = buoyancy(virtual_temperature(temp[i], r), tve[i]);
    }
    const auto lb_at = [&](std::size_t k) { return lb[k - kpar]; };

    // A parcel that is nowhere buoyant from its LCL up has no positive area,
    // and its two heights are known without assembling the samples (a
    // zero-buoyancy sample only ever sits next to a positive one).
    bool all_finite = true, positive = false;
    for (std::size_t i = 0; i < m; ++i) all_finite = all_finite && std::isfinite(lb[i]);
    if (lcl_sample) all_finite = all_finite && std::isfinite(lcl_b);
    if (all_finite) {
        if (!reaches_lcl) {
            positive = lb[m - 1] >= 0.0;
        } else {
            positive = lcl_sample && lcl_b >= 0.0;
            for (std::size_t i = first_moist - kpar; i < m; ++i) positive = positive || lb[i] >= 0.0;
        }
        if (!positive) return never_buoyant();
    }

    // Then the samples in height order, a zero-buoyancy sample between two
    // of opposite sign, each with its energy. The top of the positive area
    // is the last sample from the LCL on that is not negatively buoyant, and
    // the lowest energy from the LCL to it is the running minimum as that
    // sample is stored: one pass instead of a scan back and two forward.
    double* sb = ws.buoyancy.data();
    double* sh = ws.height.data();
    double* se = ws.energy.data();
    std::size_t count = 0;
    // Samples from `from` on count towards the minimum and the top; the LCL
    // sample moves it, and a parcel that never reaches its LCL has only its
    // last sample there (settled after the pass).
    std::size_t from = starts_saturated ? 0 : std::numeric_limits<std::size_t>::max();
    double run_min = 9e9;
    std::size_t run_at = 0;
    bool has_min = false, has_top = false;
    std::size_t top = 0, top_at = 0;
    double top_min = 9e9;
    bool top_has_min = false;
    const auto store = [&](double b, double h) {
        se[count] = count == 0 ? 0.0 : se[count - 1] + 0.5 * (h - sh[count - 1]) * (sb[count - 1] + b);
        sb[count] = b;
        sh[count] = h;
        if (count >= from) {
            if (se[count] < run_min) {
                run_min = se[count];
                run_at = count;
                has_min = true;
            }
            if (b >= 0.0) {
                has_top = true;
                top = count;
                top_min = run_min;
                top_at = run_at;
                top_has_min = has_min;
            }
        }
        ++count;
    };
    const auto put = [&](double b, double h) {
        if (count > 0) {
            const double bprev = sb[count - 1], hprev = sh[count - 1];
            if (b * bprev < 0.0) store(0.0, hprev + bprev / (bprev - b) * (h - hprev));
        }
        store(b, h);
    };
    for (std::size_t k = kpar; k < k_lcl; ++k) {
        if (!std::isfinite(lb_at(k))) return buoyancy_error(k);
        put(lb_at(k), z[k] - z0);
    }
    std::size_t lcl_index = 0;
    if (lcl_sample) {
        if (!std::isfinite(lcl_b)) return buoyancy_error(k_lcl);
        // A crossing below the LCL sample lies below the LCL.
        if (count > 0 && lcl_b * sb[count - 1] < 0.0) {
            store(0.0, sh[count - 1] + sb[count - 1] / (sb[count - 1] - lcl_b) * (zlcl - z0 - sh[count - 1]));
        }
        from = count;
        store(lcl_b, zlcl - z0);
        lcl_index = count - 1;
    }
    for (std::size_t k = first_moist; k < n; ++k) {
        if (!std::isfinite(lb_at(k))) {
            const PressureBracket pb = bracket(k);
            if (!pb.dry && any_missing(table_row + pb.j)) return missing_error(theta_e, p[k]);
            const double tk = pb.dry ? theta_e * pb.dry_factor : blend_row(table_row + pb.j, tb.f, pb.f);
            if (!std::isfinite(tk)) return non_finite_error(theta_e, p[k]);
            return buoyancy_error(k);
        }
        put(lb_at(k), z[k] - z0);
    }

    const std::size_t samples = count;
    if (samples == 0) return failure("RIP parcel lift produced no buoyancy samples");
    if (!reaches_lcl) {
        // Only the last sample lies at or above the LCL index.
        lcl_index = samples - 1;
        has_top = sb[lcl_index] >= 0.0;
        top = lcl_index;
        top_has_min = se[lcl_index] < 9e9;
        top_min = top_has_min ? se[lcl_index] : 9e9;
        top_at = lcl_index;
    }
    ws.buoyancy.resize(samples);
    ws.height.resize(samples);
    if (!has_top) {
        ws.energy.resize(samples);
        return LiftResult{kNaN, kNaN, sh[lcl_index], sh[samples - 1]};
    }
    // The energy above the top of the positive area is never read.
    ws.energy.resize(top + 1);
    const double cape = std::max(ws.energy[top] - top_min, 0.1);
    double cin = std::max(-top_min, 0.1);
    if (cape < 100.0) cin = kNaN;
    const double lfc = ws.height[top_has_min ? top_at : samples - 1];
    return LiftResult{cape, cin, ws.height[lcl_index], lfc};
}

}  // namespace

// ---- decoding ----

Outcome<std::uint64_t> VarintCursor::read_uvar() {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i) {
        if (pos_ >= bytes_.size()) return failure("truncated pseudoadiabat varint");
        const std::uint8_t byte = bytes_[pos_++];
        // The tenth byte holds the 64th bit only.
        if (i == 9 && byte > 1) return failure("pseudoadiabat varint overflow");
        value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    return failure("pseudoadiabat varint overflow");
}

Outcome<std::int64_t> VarintCursor::read_svar() {
    auto u = read_uvar();
    if (!u) return failure(u.error());
    return static_cast<std::int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
}

Outcome<std::vector<double>> decode_delta_series(VarintCursor& cursor, std::size_t n) {
    std::vector<double> out;
    out.reserve(n);
    if (n == 0) return out;
    auto first = cursor.read_uvar();
    if (!first) return failure(first.error());
    std::int64_t value = static_cast<std::int64_t>(*first);
    out.push_back(static_cast<double>(value) / kScale);
    for (std::size_t i = 1; i < n; ++i) {
        auto delta = cursor.read_svar();
        if (!delta) return failure(delta.error());
        if (!add_checked(value, *delta, value)) return failure("pseudoadiabat grid delta overflow");
        out.push_back(static_cast<double>(value) / kScale);
    }
    return out;
}

Outcome<PseudoadiabatTable> decode_lookup_table(std::string_view text) {
    auto bytes = decode_base64(text);
    if (!bytes) return failure(bytes.error());
    if (bytes->size() < kMagic.size() ||
        std::string_view(reinterpret_cast<const char*>(bytes->data()), kMagic.size()) != kMagic) {
        return failure("pseudoadiabat table has an invalid header");
    }
    VarintCursor cursor(std::span<const std::uint8_t>(*bytes).subspan(kMagic.size()));
    PseudoadiabatTable table;
    auto theta = decode_delta_series(cursor, kAxisSize);
    if (!theta) return failure(theta.error());
    auto pressure = decode_delta_series(cursor, kAxisSize);
    if (!pressure) return failure(pressure.error());
    auto body = decode_rows(cursor);
    if (!body) return failure(body.error());
    if (!cursor.at_end()) return failure("pseudoadiabat table has trailing bytes");
    table.theta_e = std::move(*theta);
    table.pressure = std::move(*pressure);
    table.temperature = std::move(*body);
    if (table.theta_e.size() != kAxisSize || table.pressure.size() != kAxisSize ||
        table.temperature.size() != kRows * kRowSize) {
        return failure("pseudoadiabat table has an invalid shape");
    }
    return table;
}

Outcome<PseudoadiabatTable> decode_lookup_table() { return decode_lookup_table(stored_pseudoadiabat_text()); }

const Outcome<PseudoadiabatTable>& lookup_table() {
    // A function-local static is initialised once; concurrent first callers
    // wait for it.
    static const Outcome<PseudoadiabatTable> table = decode_lookup_table();
    return table;
}

Outcome<double> pseudoadiabat_temperature(const PseudoadiabatTable& table, double theta_e, double p) {
    return blend(table, theta_bracket(table, theta_e), pressure_bracket(table, p), theta_e, p);
}

namespace {

[[gnu::always_inline]] inline float input_temperature_with(float full_pressure, float theta,
                                                           const KappaPowerTables& tables) {
    const double th = static_cast<double>(theta);
    // The near power gives the single-precision result whenever everything
    // within 2^-36 of its product rounds alike (the product with the exact
    // power lies well inside, and rounding is monotonic); otherwise, about
    // once in 2^11 points, the exact power decides.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(full_pressure);
    if (bits >= 0x00800000u && bits < 0x7f800000u) {
        const double y = kappa_power_near(bits, tables) * th;
        const double slack = std::fabs(y) * 0x1p-36;
        const float lo = static_cast<float>(y - slack), hi = static_cast<float>(y + slack);
        if (lo == hi) return lo;
    }
    return static_cast<float>(std::pow(static_cast<double>(full_pressure) / 100000.0, kKappa) * th);
}

}  // namespace

float input_temperature(float full_pressure, float theta) {
    return input_temperature_with(full_pressure, theta, kappa_power_tables());
}

void input_temperatures(const float* full_pressure, const float* theta, float* out, std::size_t n) {
    // input_temperature_with in three loops over small blocks: the table
    // lookups, then the series and the rounding check, which vectorise
    // once apart from the lookups, then the exact power where needed.
    constexpr double c1 = kKappa, c2 = c1 * (kKappa - 1.0) / 2.0, c3 = c2 * (kKappa - 2.0) / 3.0,
                     c4 = c3 * (kKappa - 3.0) / 4.0, c5 = c4 * (kKappa - 4.0) / 5.0;
    const KappaPowerTables& t = kappa_power_tables();
    constexpr std::size_t kBlock = 256;
    double scale[kBlock], inverse[kBlock], offset[kBlock];
    std::uint8_t unsettled[kBlock];
    for (std::size_t i0 = 0; i0 < n; i0 += kBlock) {
        const std::size_t len = std::min(kBlock, n - i0);
        const float* pf = full_pressure + i0;
        for (std::size_t j = 0; j < len; ++j) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(pf[j]);
            const std::uint32_t mantissa = bits & 0x7fffffu, k = mantissa >> 13;
            const double m = 1.0 + static_cast<double>(mantissa) * 0x1p-23;
            const double node = 1.0 + (static_cast<double>(k) + 0.5) / 1024.0;
            scale[j] = t.scale[(bits >> 23) & 0xffu] * t.node_power[k];
            inverse[j] = t.node_inverse[k];
            offset[j] = m - node;
        }
        for (std::size_t j = 0; j < len; ++j) {
            const double r = offset[j] * inverse[j];
            const double series = 1.0 + r * (c1 + r * (c2 + r * (c3 + r * (c4 + r * c5))));
            const double y = scale[j] * series * static_cast<double>(theta[i0 + j]);
            const double slack = std::fabs(y) * 0x1p-36;
            const float lo = static_cast<float>(y - slack), hi = static_cast<float>(y + slack);
            out[i0 + j] = lo;
            unsettled[j] = lo != hi;
        }
        for (std::size_t j = 0; j < len; ++j) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(pf[j]);
            if (unsettled[j] || bits < 0x00800000u || bits >= 0x7f800000u) {
                out[i0 + j] = input_temperature_with(pf[j], theta[i0 + j], t);
            }
        }
    }
}

// ---- columns ----

CapeWorkspace CapeWorkspace::with_levels(std::size_t nz) {
    CapeWorkspace ws;
    ws.buoyancy.reserve(2 * nz + 1);
    ws.height.reserve(2 * nz + 1);
    ws.energy.reserve(2 * nz + 1);
    ws.scratch.reserve(nz);
    return ws;
}

// Whether every level passes validate_profile's checks, in the compiler's
// portable vectors (the plain loop does not vectorise): each comparison
// gives a lane of all ones where it holds, and a NaN fails every one.
bool profile_sound(Column p, Column t, Column q, Column z) {
    using Pair = double __attribute__((vector_size(16)));
    using Mask = std::int64_t __attribute__((vector_size(16)));
    constexpr double kMax = std::numeric_limits<double>::max();
    const auto load = [](const double* at) {
        Pair v;
        std::memcpy(&v, at, sizeof v);
        return v;
    };
    const auto level_checks = [&](std::size_t i) {
        const Pair pv = load(p.data() + i), tv = load(t.data() + i), qv = load(q.data() + i), zv = load(z.data() + i);
        return (pv > 0.0) & (pv <= kMax) & (tv > 0.0) & (tv <= kMax) & (qv > -kEps) & (qv < 1.0) & (zv >= -kMax) &
               (zv <= kMax);
    };
    const std::size_t n = p.size();
    Mask all = level_checks(n - 2);  // n >= 2; the last pair may overlap the others
    for (std::size_t i = 0; i + 2 <= n; i += 2) all &= level_checks(i);
    // Pressure falls and height rises from each level to the next.
    for (std::size_t i = 1; i + 2 <= n; i += 2) {
        all &= (load(p.data() + i) < load(p.data() + i - 1)) & (load(z.data() + i) > load(z.data() + i - 1));
    }
    bool sound = all[0] != 0 && all[1] != 0;
    if (n % 2 == 0) sound = sound && p[n - 1] < p[n - 2] && z[n - 1] > z[n - 2];
    return sound;
}

Outcome<void> validate_profile(Column p, Column t, Column q, Column z) {
    const std::size_t n = p.size();
    if (n < 2) return failure("RIP CAPE requires at least two vertical levels");
    if (t.size() != n || q.size() != n || z.size() != n) return failure("RIP CAPE profile arrays have different lengths");
    // Every check at once, two levels at a time and without branching;
    // only a column that fails one looks for the first fault below.
    if (profile_sound(p, t, q, z)) return {};
    for (std::size_t i = 0; i < n; ++i) {
        const bool ok = std::isfinite(p[i]) && p[i] > 0.0 && std::isfinite(t[i]) && t[i] > 0.0 &&
                        std::isfinite(q[i]) && q[i] > -kEps && q[i] < 1.0 && std::isfinite(z[i]);
        if (!ok) return failure("invalid RIP CAPE input at vertical level " + std::to_string(i));
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (!(p[i] < p[i - 1])) return failure("RIP CAPE pressure must decrease from surface to model top");
    }
    for (std::size_t i = 1; i < n; ++i) {
        if (!(z[i] > z[i - 1])) return failure("RIP CAPE height must increase from surface to model top");
    }
    return {};
}

Outcome<LiftResult> lift_parcel(const PseudoadiabatTable& table, Column p, Column t, Column q, Column z, double tp,
                                double qp, double lapse_rate, std::size_t kpar, CapeWorkspace& ws) {
    return lift(table, p, t, q, z, parcel_start(p, z, tp, qp, lapse_rate, kpar), kpar, ws, {});
}

std::size_t max_theta_e_level(Column p, Column t, Column q, Column z, double terrain, CapeWorkspace& ws) {
    // The highest of equal maxima wins: the scan runs downward and keeps
    // only a strictly greater value. A scan over estimates first leaves out
    // every level certainly below the maximum, so that Bolton's formula,
    // four transcendental calls a level, runs only where it decides.
    const std::size_t n = p.size();
    const auto clipped = [&](std::size_t k) { return std::max(q[k], 1e-15); };
    std::size_t kmax = 0;
    double best = -1.0;
    ws.scratch.resize(n);
    double* estimate = ws.scratch.data();
    double top = -std::numeric_limits<double>::infinity();
    bool estimated = true;
    for (std::size_t k = 0; k < n && estimated; ++k) {
        estimate[k] = -std::numeric_limits<double>::infinity();
        if (!(z[k] - terrain < kSearchDepth)) continue;
        const double qk = clipped(k);
        estimate[k] = log_theta_e_estimate(t[k], p[k], qk, qk * p[k] / (kEps + qk));
        estimated = !std::isnan(estimate[k]);
        top = std::max(top, estimate[k]);
    }
    const double floor = top - 2.0 * kLogThetaEError;
    for (std::size_t k = n; k-- > 0;) {
        if (!(z[k] - terrain < kSearchDepth)) continue;
        if (estimated && estimate[k] < floor) continue;
        const double qk = clipped(k);
        const double e = qk * p[k] / (kEps + qk);
        const double theta_e = bolton(t[k], p[k], qk, e).theta_e;
        if (theta_e > best) {
            best = theta_e;
            kmax = k;
        }
    }
    return kmax;
}

Outcome<Cape2dColumn> cape2d_column_with_workspace(const PseudoadiabatTable& table, Column p, Column t, Column q,
                                                   Column z, double terrain, double psfc, CapeWorkspace& ws) {
    if (auto ok = validate_profile(p, t, q, z); !ok) return failure(ok.error());
    if (!std::isfinite(terrain) || !(std::isnormal(psfc) && psfc > 0.0)) {
        return failure("invalid terrain or surface pressure for RIP CAPE");
    }
    const std::size_t n = p.size();
    const auto clipped = [&](std::size_t k) { return std::max(q[k], 1e-15); };

    const std::size_t kmax = max_theta_e_level(p, t, q, z, terrain, ws);

    const double dp = p[kmax] * kGravity * kMixDepth / (kRd * virtual_temperature(t[kmax], q[kmax]));
    if (!(std::isnormal(dp) && dp > 0.0)) return failure("invalid pressure depth for RIP 500 m parcel average");
    const double pbot = std::min(p[kmax] + dp / 2.0, psfc);
    const double ptop = pbot - dp;
    if (!(ptop > 0.0)) return failure("invalid pressure depth for RIP 500 m parcel average");

    double weight = 0.0, sum_q = 0.0, sum_theta = 0.0;
    for (std::size_t m = 0; m + 1 < n; ++m) {
        const double lower = m == 0 ? psfc : (p[m - 1] + p[m]) / 2.0;
        const double upper = (p[m] + p[m + 1]) / 2.0;
        if (lower <= ptop) break;
        if (upper >= pbot) continue;
        const double w = std::min(pbot, lower) - std::max(ptop, upper);
        if (w <= 0.0) continue;
        const double qm = clipped(m);
        weight += w;
        sum_q += w * qm;
        sum_theta += w * (t[m] * std::pow(1000.0 / p[m], kKappa * (1.0 - 0.279 * qm)));
    }
    if (!(std::isnormal(weight) && weight > 0.0)) return failure("RIP 500 m parcel did not intersect a model layer");
    const double qp = sum_q / weight;
    const double tp = sum_theta / weight * std::pow(p[kmax] / 1000.0, kKappa * (1.0 - 0.279 * q[kmax]));
    if (!std::isfinite(qp) || !std::isfinite(tp)) {
        return failure("RIP 500 m parcel average produced non-finite properties");
    }

    const double lapse = kGravity / ((1.0 + 0.887 * qp) * kCp);
    auto lifted = lift(table, p, t, q, z, parcel_start(p, z, tp, qp, lapse, kmax), kmax, ws, {});
    if (!lifted) return failure(std::move(lifted.error()));
    return Cape2dColumn{lifted->cape, lifted->cin, lifted->lcl_height + z[kmax] - terrain,
                        lifted->lfc_height + z[kmax] - terrain};
}

Outcome<void> cape3d_column_into(const PseudoadiabatTable& table, Column p, Column t, Column q, Column z,
                                 std::span<double> cape, std::span<double> cin, CapeWorkspace& ws) {
    if (auto ok = validate_profile(p, t, q, z); !ok) return failure(ok.error());
    const std::size_t n = p.size();
    if (cape.size() != n || cin.size() != n) return failure("RIP CAPE3D output arrays have the wrong length");
    std::fill(cape.begin(), cape.end(), 0.0);
    std::fill(cin.begin(), cin.end(), 0.0);

    // n - 1 parcels cross the same levels: bracket each level once. Their
    // starts are independent of each other and computed side by side.
    thread_local std::vector<PressureBracket> brackets;
    thread_local std::vector<double> tv_env;
    thread_local std::vector<ParcelStart> starts;
    brackets.resize(n);
    tv_env.resize(n);
    starts.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        brackets[k] = pressure_bracket(table, p[k]);
        tv_env[k] = virtual_temperature(t[k], q[k]);
    }
    for (std::size_t i = 0; i + 1 < n; ++i) starts[i] = parcel_start(p, z, t[i], q[i], (1.0 + 0.887 * q[i]) * kLapse3d, i);
    const LevelCache cache{brackets.data(), tv_env.data()};
    for (std::size_t i = 0; i + 1 < n; ++i) {
        auto lifted = lift(table, p, t, q, z, starts[i], i, ws, cache);
        if (!lifted) return failure(std::move(lifted.error()));
        cape[i] = lifted->cape;
        cin[i] = lifted->cin;
    }
    return {};
}

}  // namespace wrf::met::rip_cape
