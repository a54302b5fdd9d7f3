/*
 * Checks the RIP CAPE routines: the embedded pseudoadiabat table's decoder, the lookups in that
 * table, the float input temperature, profile validation, the choice of the maximum-theta-e
 * parcel, and the 2D and 3D column CAPE/CIN. Local helpers write base64, unsigned and zigzag
 * varints, and a header, which are used to build damaged table encodings. Two synthetic columns
 * come from unstable() and stable(), given in hPa, K, kg/kg and metres. One CapeWorkspace is
 * reused across many lifts, so results must not depend on what an earlier call left in it. Several
 * tests compare fast paths with plain references bit for bit.
 */
#include <doctest/doctest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "met/rip_cape.hpp"

using namespace wrf::met::rip_cape;

namespace {

// Standard base64 with padding. Each 3 bytes become 4 characters.
std::string base64(const std::vector<std::uint8_t>& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Packs three bytes into a 24-bit group, first byte highest, then emits four 6-bit digits
        // from the top.
        const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        // One leftover byte gives two digits and "=="; two give three digits and "=".
        const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Lenient decoder: any character outside the alphabet, including '=' and white space, is skipped.
// A byte is emitted whenever 8 bits are held, and leftover bits are dropped. Bits shifted off the
// top of the 32-bit accumulator are never read, since only the low held+8 bits are used.
std::vector<std::uint8_t> unbase64(std::string_view text) {
    std::vector<std::uint8_t> out;
    std::uint32_t bits = 0;
    int held = 0;
    for (char c : text) {
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::char_traits<char>::find(alphabet, 64, c);
        if (at == nullptr) continue;
        bits = bits << 6 | static_cast<std::uint32_t>(at - alphabet);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
        }
    }
    return out;
}

// Unsigned varint: 7 bits per byte, low group first, with the top bit set on every byte but the
// last. For example, 300 becomes 0xAC 0x02.
void put_uvar(std::vector<std::uint8_t>& out, std::uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(v));
}

void put_svar(std::vector<std::uint8_t>& out, std::int64_t v) {
    // Zigzag mapping: 0→0, -1→1, 1→2, -2→3, so small magnitudes of either sign stay short.
    // INT64_MAX maps to 2^64−2.
    put_uvar(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

std::vector<std::uint8_t> with_magic(const std::vector<std::uint8_t>& rest = {}) {
    std::vector<std::uint8_t> out;
    // The string_view excludes the terminator, so exactly the 8 header characters are written.
    for (char c : std::string_view("RIPCAPE1")) out.push_back(static_cast<std::uint8_t>(c));
    for (std::uint8_t b : rest) out.push_back(b);
    return out;
}

// Two axes of zeros, then the start of the first row.
std::vector<std::uint8_t> zero_axes() {
    // 2·kTableSize zero bytes follow the header.
    return with_magic(std::vector<std::uint8_t>(2 * kTableSize, 0));
}

const PseudoadiabatTable& table() {
    const auto& t = lookup_table();
    // REQUIRE stops any test that needs the table if the stored text fails to decode.
    REQUIRE(t);
    return *t;
}

// A moist, conditionally unstable column in the units of the routines
// (hPa, K, kg/kg, m above sea level), levels every 250 m from 100 m.
struct Profile {
    std::vector<double> p, t, q, z;
};

// Levels at 100 + 250k m. Temperature falls 6.5 K/km from 300 K, floored at 213 K. Moisture is 14
// g/kg up to 1500 m, then decays with a 2500 m scale. Pressure steps down from 1000 hPa
// hypsometrically, using each level's own temperature. terrain only shifts the heights; pressures
// are unchanged.
Profile unstable(double terrain = 0.0, std::size_t n = 60) {
    Profile s;
    double p = 1000.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double z = 100.0 + 250.0 * static_cast<double>(k);
        const double t = std::max(300.0 - 0.0065 * z, 213.0);
        const double q = z < 1500.0 ? 0.014 : 0.014 * std::exp(-(z - 1500.0) / 2500.0);
        if (k > 0) p *= std::exp(-9.81 * 250.0 / (287.0 * t));
        s.p.push_back(p);
        s.t.push_back(t);
        s.q.push_back(q);
        s.z.push_back(terrain + z);
    }
    return s;
}

// Dry and isothermal: no parcel is ever buoyant.
Profile stable(std::size_t n = 40) {
    // Keeps unstable()'s pressures and heights and overwrites only temperature and moisture.
    Profile s = unstable(0.0, n);
    for (std::size_t k = 0; k < n; ++k) {
        s.t[k] = 280.0;
        s.q[k] = 0.001;
    }
    return s;
}

}  // namespace

TEST_CASE("the stored table decodes to the data file, value for value") {
    // The reference file is optional. Without it, only the sizes are checked.
    const std::string path = std::string(WRF_SHARED_DATA) + "/reference/psadilookup.dat";
    const PseudoadiabatTable& t = table();
    REQUIRE(t.theta_e.size() == 150);
    REQUIRE(t.pressure.size() == 150);
    // The temperatures form a 150×150 grid. Entry i·150 + j belongs to theta_e[i] and pressure[j],
    // as the node lookups below index it.
    REQUIRE(t.temperature.size() == 22500);
    CHECK(stored_pseudoadiabat_text().size() == 38889);
    if (!std::filesystem::exists(path)) {
        MESSAGE("shared data absent, skipped");
        return;
    }
    std::ifstream in(path);
    std::string line;
    // Skips the 15 lines ahead of the numbers, a header and two sizes, per the text on this line.
    for (int i = 0; i < 15; ++i) std::getline(in, line);  // the header and the two sizes
    std::vector<double> values;
    double v;
    while (in >> v) values.push_back(v);
    REQUIRE(values.size() == 150 + 150 + 22500);
    std::size_t missing = 0;
    for (std::size_t i = 0; i < 150; ++i) {
        // Exact ==: decoding must reproduce the file's values exactly, not approximately.
        CHECK(t.theta_e[i] == values[i]);
        CHECK(t.pressure[i] == values[150 + i]);
    }
    // Lookups rely on both axes being strictly monotonic.
    for (std::size_t i = 1; i < 150; ++i) {
        CHECK(t.theta_e[i] > t.theta_e[i - 1]);
        CHECK(t.pressure[i] < t.pressure[i - 1]);
    }
    for (std::size_t i = 0; i < 22500; ++i) {
        CHECK(t.temperature[i] == values[300 + i]);
        // Entries above kMissingAbove mark missing data, and the file holds exactly 40 of them.
        missing += t.temperature[i] > kMissingAbove;
    }
    CHECK(missing == 40);
    CHECK(t.temperature[149 * 150] == 960.1257);
    CHECK(t.temperature[140 * 150] > kMissingAbove);
    // In the last theta-e row, the first seven pressure columns are missing and the eighth is
    // valid.
    CHECK(t.temperature[149 * 150 + 6] > kMissingAbove);
    CHECK(t.temperature[149 * 150 + 7] < kMissingAbove);
}

TEST_CASE("a damaged stored text fails with its reason") {
    const auto stored = unbase64(stored_pseudoadiabat_text());
    // Appending any byte to a valid stream must be reported as trailing bytes.
    auto plus = [&](std::uint8_t extra) {
        std::vector<std::uint8_t> out = stored;
        out.push_back(extra);
        return out;
    };
    std::vector<std::uint8_t> short_by_one = stored;
    short_by_one.pop_back();

    // Each of these streams is built to hit one named overflow error. Header-only streams,
    // zero_axes() streams and varints near INT64_MAX supply the sizes and differences.
    std::vector<std::uint8_t> delta = with_magic();
    put_uvar(delta, INT64_MAX);
    put_svar(delta, 1);
    std::vector<std::uint8_t> value = zero_axes();
    put_uvar(value, INT64_MAX);
    put_svar(value, 1);
    put_svar(value, 0);
    std::vector<std::uint8_t> first = zero_axes();
    put_uvar(first, 0);
    put_svar(first, INT64_MAX);
    put_svar(first, 1);
    std::vector<std::uint8_t> second = zero_axes();
    put_uvar(second, 0);
    put_svar(second, 0);
    put_svar(second, INT64_MAX);
    put_svar(second, 1);
    // Nine continuation bytes carry 63 bits. The tenth byte, 0x02, places a bit at position 64,
    // past a 64-bit value.
    std::vector<std::uint8_t> ten(with_magic({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}));

    // The first three texts break base64 rules directly: a character outside the alphabet, data
    // after padding, and leftover bits that are not zero. The rest are valid base64 of damaged
    // tables.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"UklQ*0FQRTE=", "invalid character in pseudoadiabat base64"},
        {"UklQQ0FQRTE=A", "invalid data after pseudoadiabat base64 padding"},
        {"UR==", "non-zero trailing bits in pseudoadiabat base64"},
        {base64({'R', 'I', 'P', 'C', 'A', 'P', 'E', '2', 0}), "pseudoadiabat table has an invalid header"},
        {base64({'R', 'I', 'P'}), "pseudoadiabat table has an invalid header"},
        {base64(with_magic()), "truncated pseudoadiabat varint"},
        {base64(short_by_one), "truncated pseudoadiabat varint"},
        {base64(ten), "pseudoadiabat varint overflow"},
        {base64(delta), "pseudoadiabat grid delta overflow"},
        {base64(value), "pseudoadiabat value overflow"},
        {base64(first), "pseudoadiabat first-difference overflow"},
        {base64(second), "pseudoadiabat second-difference overflow"},
        {base64(plus(0)), "pseudoadiabat table has trailing bytes"},
    };
    for (const auto& [text, message] : cases) {
        CAPTURE(message);
        const auto decoded = decode_lookup_table(text);
        // Each damaged text must fail, and its message must name that exact fault.
        REQUIRE_FALSE(decoded);
        CHECK(decoded.error() == message);
    }
    // White space anywhere is skipped; the stored text itself is cut into lines.
    std::string spaced = " \t" + base64(stored);
    spaced.insert(100, "\r\n\f ");
    const auto again = decode_lookup_table(spaced);
    REQUIRE(again);
    CHECK(again->temperature == table().temperature);
}

TEST_CASE("pseudoadiabat lookup: nodes, the dry top, extrapolation and missing entries") {
    const PseudoadiabatTable& t = table();
    // A node of the table is returned as stored.
    for (auto [i, j] : {std::pair<std::size_t, std::size_t>{50, 50}, {0, 0}, {100, 100}, {147, 147}}) {
        const auto got = pseudoadiabat_temperature(t, t.theta_e[i], t.pressure[j]);
        REQUIRE(got);
        // An exact node must come back as stored, with no blending error.
        CHECK(*got == t.temperature[i * 150 + j]);
    }
    // At or above the table's top the parcel is dry.
    for (double p : {40.0, 30.0}) {
        const auto got = pseudoadiabat_temperature(t, 350.0, p);
        REQUIRE(got);
        // At or above the top the result is the dry adiabat, θ·(p/1000)^(2/7), with no table use.
        CHECK(*got == 350.0 * std::pow(p / 1000.0, 0.2857142857142857));
    }
    // Past the other edges the blend extrapolates: smooth and finite.
    for (auto [te, p] : {std::pair{195.0, 500.0}, {700.0, 500.0}, {300.0, 1150.0}}) {
        const auto got = pseudoadiabat_temperature(t, te, p);
        REQUIRE(got);
        CHECK(std::isfinite(*got));
    }
    // This lookup reaches a missing entry and fails with the pressure and theta-e in the message.
    // At 633 K and the same pressure, the entries it blends are all present.
    const auto missing = pseudoadiabat_temperature(t, 650.0, 1090.0);
    REQUIRE_FALSE(missing);
    CHECK(missing.error() == "pseudoadiabat lookup accessed missing data at 1090 hPa, theta-e 650 K");
    CHECK(pseudoadiabat_temperature(t, 633.0, 1090.0));
}

TEST_CASE("input temperature is the double-precision formula rounded, bit for bit") {
    // Reference: pressure in Pa over 1e5 and the Poisson exponent, computed in double, then
    // rounded once to float.
    const auto exact = [](float pf, float th) {
        return static_cast<float>(std::pow(static_cast<double>(pf) / 100000.0, 0.2857142857142857) *
                                  static_cast<double>(th));
    };
    const auto same = [](float a, float b) {
        // Equal bits, or NaN on both sides regardless of payload.
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || (std::isnan(a) && std::isnan(b));
    };
    // Pressures from the model top to beyond the surface, and far outside;
    // thetas of the atmosphere and odd ones. Millions of points meet the
    // rare products that lie next to a rounding boundary.
    std::mt19937_64 rng(7);
    // Log-uniform pressures from 1 Pa to 2e5 Pa, so every order of magnitude is equally sampled.
    std::uniform_real_distribution<double> log_p(std::log(1.0), std::log(2.0e5)), th(150.0, 1200.0);
    // One point at a time and in blocks of a length that leaves a remainder.
    constexpr std::size_t kBlock = 1000;
    std::vector<float> pfs(kBlock), ts(kBlock), block(kBlock);
    std::size_t bad = 0, bad_block = 0;
    // Three million random points, both one at a time and in 1000-point batches.
    for (int i = 0; i < 3'000; ++i) {
        for (std::size_t j = 0; j < kBlock; ++j) {
            pfs[j] = static_cast<float>(std::exp(log_p(rng)));
            ts[j] = static_cast<float>(th(rng));
        }
        input_temperatures(pfs.data(), ts.data(), block.data(), kBlock);
        for (std::size_t j = 0; j < kBlock; ++j) {
            const float want = exact(pfs[j], ts[j]);
            bad += !same(input_temperature(pfs[j], ts[j]), want);
            bad_block += !same(block[j], want);
        }
    }
    CHECK(bad == 0);
    CHECK(bad_block == 0);
    // Zeros of both signs, negatives, the smallest subnormal, huge values, infinities and NaN, in
    // all 144 pairings.
    const float odd[] = {0.0f, -0.0f, -5.0f, 1e-30f, 1e-45f, 1e30f, 3.4e38f, INFINITY, -INFINITY, NAN, 100000.0f, 1.0f};
    pfs.clear();
    ts.clear();
    for (const float pf : odd) {
        for (const float t : odd) {
            CHECK(same(input_temperature(pf, t), exact(pf, t)));
            pfs.push_back(pf);
            ts.push_back(t);
        }
    }
    block.resize(pfs.size());
    // A batch of 144, for the batched path's handling of length and edge values.
    input_temperatures(pfs.data(), ts.data(), block.data(), pfs.size());
    for (std::size_t j = 0; j < pfs.size(); ++j) CHECK(same(block[j], exact(pfs[j], ts[j])));
}

TEST_CASE("profile checks name the first fault") {
    const Profile s = unstable(0.0, 5);
    struct Case {
        const char* what;
        std::size_t level;
        int field;  // 0 p, 1 t, 2 q, 3 z
        double value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"pressure nan", 2, 0, NAN, "invalid RIP CAPE input at vertical level 2"},
        {"pressure zero", 0, 0, 0.0, "invalid RIP CAPE input at vertical level 0"},
        {"temperature negative", 3, 1, -1.0, "invalid RIP CAPE input at vertical level 3"},
        {"mixing ratio too low", 1, 2, -0.622, "invalid RIP CAPE input at vertical level 1"},
        {"mixing ratio too high", 1, 2, 1.0, "invalid RIP CAPE input at vertical level 1"},
        {"height infinite", 4, 3, INFINITY, "invalid RIP CAPE input at vertical level 4"},
        {"pressure rises", 2, 0, 2000.0, "RIP CAPE pressure must decrease from surface to model top"},
        {"height falls", 2, 3, 0.0, "RIP CAPE height must increase from surface to model top"},
    };
    for (const Case& c : cases) {
        CAPTURE(c.what);
        Profile bad = s;
        std::vector<double>* fields[] = {&bad.p, &bad.t, &bad.q, &bad.z};
        (*fields[c.field])[c.level] = c.value;
        const auto r = validate_profile(bad.p, bad.t, bad.q, bad.z);
        REQUIRE_FALSE(r);
        CHECK(r.error() == c.message);
    }
    // Faults at the top level of columns of either parity, which the checks
    // in pairs reach only with their last steps.
    for (std::size_t n : {2u, 3u, 5u, 6u}) {
        CAPTURE(n);
        const Profile clean = unstable(0.0, n);
        CHECK(validate_profile(clean.p, clean.t, clean.q, clean.z));
        Profile bad = clean;
        // Equal pressures fail: the decrease must be strict.
        bad.p[n - 1] = bad.p[n - 2];
        CHECK(validate_profile(bad.p, bad.t, bad.q, bad.z).error() ==
              "RIP CAPE pressure must decrease from surface to model top");
        bad = clean;
        bad.z[n - 1] = bad.z[n - 2];
        CHECK(validate_profile(bad.p, bad.t, bad.q, bad.z).error() ==
              "RIP CAPE height must increase from surface to model top");
        bad = clean;
        bad.t[n - 1] = NAN;
        CHECK(validate_profile(bad.p, bad.t, bad.q, bad.z).error() ==
              "invalid RIP CAPE input at vertical level " + std::to_string(n - 1));
    }
    const std::vector<double> one{1000.0};
    CHECK(validate_profile(one, one, one, one).error() == "RIP CAPE requires at least two vertical levels");
    const std::vector<double> short_q(s.q.begin(), s.q.end() - 1);
    CHECK(validate_profile(s.p, s.t, short_q, s.z).error() == "RIP CAPE profile arrays have different lengths");
    CHECK(validate_profile(s.p, s.t, s.q, s.z));
}

// Bolton's theta-e as the parcel choice defines it, level by level.
double bolton_theta_e(double t, double p, double q) {
    // The floor keeps the vapour pressure, and so the log, finite for zero moisture.
    q = std::max(q, 1e-15);
    const double e = q * p / (0.622 + q);
    // LCL temperature from the vapour pressure; this tlcl is used in the exponent of the theta-e
    // formula.
    const double tlcl = 2840.0 / (std::log(std::pow(t, 3.5) / e) - 4.805) + 55.0;
    return t * std::pow(1000.0 / p, 0.2857142857142857 * (1.0 - 0.279 * q)) *
           std::exp((3376.0 / tlcl - 2.54) * q * (1.0 + 0.81 * q));
}

std::size_t max_theta_e_level_by_scan(const Profile& s, double terrain) {
    std::size_t kmax = 0;
    double best = -1.0;
    // Scans from the top down. The strict > keeps the first level found, so a tie goes to the
    // higher level.
    for (std::size_t k = s.p.size(); k-- > 0;) {
        // Only levels under 3000 m above the terrain count. A NaN height fails the test and is
        // skipped.
        if (!(s.z[k] - terrain < 3000.0)) continue;
        const double th = bolton_theta_e(s.t[k], s.p[k], s.q[k]);
        if (th > best) {
            best = th;
            kmax = k;
        }
    }
    return kmax;
}

TEST_CASE("the maximum-theta-e level is the one a full scan finds, near ties and odd values included") {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    // One workspace for every call below, so leftovers from earlier calls are exercised too.
    CapeWorkspace ws = CapeWorkspace::with_levels(60);
    const auto check = [&](const Profile& s, double terrain) {
        CHECK(max_theta_e_level(s.p, s.t, s.q, s.z, terrain, ws) == max_theta_e_level_by_scan(s, terrain));
    };
    // Noisy columns.
    for (int i = 0; i < 300; ++i) {
        Profile s = unstable();
        for (std::size_t k = 0; k < s.t.size(); ++k) {
            s.t[k] += 2.0 * jitter(rng);
            s.q[k] *= 1.0 + 0.3 * jitter(rng);
        }
        check(s, 0.0);
    }
    // Level 6 within a few units in the last place of level 2's theta-e,
    // either side, over a range of moisture: the tie goes to the higher
    // level, and an estimate that orders the two the wrong way round must
    // not decide.
    Profile s = unstable();
    int ties = 0;
    for (int pair = 0; pair < 40; ++pair) {
        // The lowest 12 levels are made dry, so only levels 2 and 6 carry moisture and compete.
        for (std::size_t k = 0; k < 12; ++k) s.q[k] = 0.0;
        s.q[2] = 0.004 + 0.0005 * pair;
        s.q[6] = 0.9 * s.q[2];
        const double target = bolton_theta_e(s.t[2], s.p[2], s.q[2]);
        // Bisection on level 6's temperature until its theta-e meets level 2's.
        double lo = 200.0, hi = 400.0;
        for (int i = 0; i < 200; ++i) {
            const double mid = 0.5 * (lo + hi);
            (bolton_theta_e(mid, s.p[6], s.q[6]) < target ? lo : hi) = mid;
        }
        double t6 = lo;
        // Backs off 8 units in the last place, then steps through 16 upward, crossing the tie from
        // both sides.
        for (int i = 0; i < 8; ++i) t6 = std::nextafter(t6, 0.0);
        for (int i = 0; i < 16; ++i, t6 = std::nextafter(t6, 1e9)) {
            s.t[6] = t6;
            ties += bolton_theta_e(t6, s.p[6], s.q[6]) == target;
            check(s, 0.0);
        }
    }
    // At least one step must hit an exact tie, or the tie rule above was never tested.
    CHECK(ties > 0);
    // Values the estimate does not take on: only the full formula decides.
    Profile moist = unstable();
    moist.q[3] = 0.2;
    check(moist, 0.0);
    Profile hot = unstable();
    hot.t[1] = 600.0;
    check(hot, 0.0);
    // No level below 3 km: level 0.
    CHECK(max_theta_e_level(s.p, s.t, s.q, s.z, -5000.0, ws) == 0);
}

TEST_CASE("cape_2d of one column") {
    CapeWorkspace ws = CapeWorkspace::with_levels(60);
    const Profile s = unstable(250.0);
    // Surface pressure 100 m below the first level, from the hypsometric relation at 300 K.
    const double psfc = s.p[0] * std::exp(9.81 * 100.0 / (287.0 * 300.0));
    const auto r = cape2d_column_with_workspace(table(), s.p, s.t, s.q, s.z, 250.0, psfc, ws);
    REQUIRE(r);
    CHECK(r->mcape > 1000.0);
    CHECK(r->mcin >= 0.1);
    CHECK(r->lcl > 100.0);
    CHECK(r->lfc >= r->lcl);
    CHECK(ws.buoyancy.capacity() == 121);  // no reallocation over the lift

    // The same column higher up gives heights above its own ground.
    const Profile high = unstable(1250.0);
    const auto h = cape2d_column_with_workspace(table(), high.p, high.t, high.q, high.z, 1250.0, psfc, ws);
    REQUIRE(h);
    CHECK(h->mcape == doctest::Approx(r->mcape).epsilon(1e-9));
    CHECK(h->lcl == doctest::Approx(r->lcl).epsilon(1e-9));

    // Never buoyant: no CAPE, no CIN, the LFC at the top sample.
    const Profile calm = stable();
    const auto c = cape2d_column_with_workspace(table(), calm.p, calm.t, calm.q, calm.z, 0.0, psfc, ws);
    REQUIRE(c);
    CHECK(std::isnan(c->mcape));
    CHECK(std::isnan(c->mcin));
    CHECK(c->lfc == doctest::Approx(calm.z.back()));

    // A NaN terrain and a zero surface pressure are each rejected with the same message.
    CHECK(cape2d_column_with_workspace(table(), s.p, s.t, s.q, s.z, NAN, psfc, ws).error() ==
          "invalid terrain or surface pressure for RIP CAPE");
    CHECK(cape2d_column_with_workspace(table(), s.p, s.t, s.q, s.z, 0.0, 0.0, ws).error() ==
          "invalid terrain or surface pressure for RIP CAPE");
}

TEST_CASE("lift_parcel: a saturated start, small CAPE without CIN, and the LCL sample") {
    CapeWorkspace ws = CapeWorkspace::with_levels(60);
    const Profile s = unstable();
    // A parcel saturated where it starts has its LCL there.
    const double e_sat = 6.112 * std::exp(17.67 * (s.t[0] - 273.15) / (s.t[0] - 29.65));
    const double q_sat = 0.622 * e_sat / (s.p[0] - e_sat);
    // The start is 1 K warmer with 1.1 times saturation moisture, so it is already saturated and
    // its LCL is at height 0. 0.0098 is the lapse rate in K/m, as the check at the end of this
    // test uses it.
    const auto sat = lift_parcel(table(), s.p, s.t, s.q, s.z, s.t[0] + 1.0, q_sat * 1.1, 0.0098, 0, ws);
    REQUIRE(sat);
    CHECK(sat->lcl_height == 0.0);

    // From the surface: the LCL is a sample of its own, between two levels.
    const auto sfc = lift_parcel(table(), s.p, s.t, s.q, s.z, s.t[0], s.q[0], 0.0098, 0, ws);
    REQUIRE(sfc);
    CHECK(sfc->lcl_height > 0.0);
    CHECK(ws.height.size() >= s.p.size());  // every level above the LCL plus the LCL sample
    bool between = false;
    for (std::size_t k = 0; k + 1 < s.z.size(); ++k) {
        // The LCL must fall strictly between two level heights, measured from the first level.
        between |= sfc->lcl_height > s.z[k] - s.z[0] && sfc->lcl_height < s.z[k + 1] - s.z[0];
    }
    CHECK(between);
    // Samples are in height order; energy, kept up to the top of the positive
    // area, follows the trapezoid rule.
    REQUIRE(ws.energy.size() >= 2);
    for (std::size_t i = 1; i < ws.height.size(); ++i) CHECK(ws.height[i] >= ws.height[i - 1]);
    for (std::size_t i = 1; i < ws.energy.size(); ++i) {
        // Exact equality: each energy is the previous one plus the trapezoid over the step,
        // accumulated in the same order.
        CHECK(ws.energy[i] == ws.energy[i - 1] + 0.5 * (ws.height[i] - ws.height[i - 1]) *
                                                     (ws.buoyancy[i - 1] + ws.buoyancy[i]));
    }

    // Never buoyant from the ground: no positive area at all.
    const Profile calm = stable();
    const auto none = lift_parcel(table(), calm.p, calm.t, calm.q, calm.z, calm.t[0], calm.q[0], 0.0098, 0, ws);
    REQUIRE(none);
    CHECK(std::isnan(none->cape));
    CHECK(std::isnan(none->cin));
    // With no free convection, the LFC is reported at the top sample, measured from the first
    // level.
    CHECK(none->lfc_height == calm.z.back() - calm.z[0]);  // the top sample
    // The LCL of this dry parcel lies inside the column: a sample of its own.
    CHECK(none->lcl_height > 0.0);
    CHECK(none->lcl_height < none->lfc_height);
    const double tlcl = 2840.0 / (std::log(std::pow(280.0, 3.5) / (0.001 * calm.p[0] / 0.623)) - 4.805) + 55.0;
    // The dry parcel cools at 0.0098 K/m down to its LCL temperature, so the height is (280 −
    // tlcl)/0.0098.
    CHECK(none->lcl_height == doctest::Approx((280.0 - tlcl) / 0.0098));
}

TEST_CASE("a hair of buoyancy at one saturated level is a positive area") {
    // Isothermal and dry above a warm ground level; a parcel saturated at
    // the ground is cooler than its environment everywhere but, as set
    // here, at one level, where its virtual temperature is the
    // environment's times 1 + d.
    CapeWorkspace ws = CapeWorkspace::with_levels(40);
    Profile s = stable();
    s.t[0] = 285.0;
    // Parcel at 279 K, 10 % supersaturated at the ground. Its theta-e is formed as in
    // bolton_theta_e.
    const double tp = 279.0, e0 = 6.112 * std::exp(17.67 * (tp - 273.15) / (tp - 29.65));
    const double qp = 0.622 * e0 / (s.p[0] - e0) * 1.1;
    const double e = std::max(qp * s.p[0] / (qp + 0.622), 1e-20);
    const double tlcl = 2840.0 / (std::log(std::pow(tp, 3.5) / e) - 4.805) + 55.0;
    const double theta_e = tp * std::pow(1000.0 / s.p[0], 0.2857142857142857 * (1.0 - 0.279 * qp)) *
                           std::exp((3376.0 / tlcl - 2.54) * qp * (1.0 + 0.81 * qp));
    const std::size_t j = 4;
    // The parcel's temperature at level 4 on its pseudoadiabat. Its virtual temperature assumes
    // saturation there.
    const auto tj = pseudoadiabat_temperature(table(), theta_e, s.p[j]);
    REQUIRE(tj);
    const double es = 6.112 * std::exp(17.67 * (*tj - 273.15) / (*tj - 29.65));
    const double r = 0.622 * es / (s.p[j] - es);
    const double tv_parcel = *tj * (0.622 + r) / (0.622 * (1.0 + r));
    const double qj = s.q[j];
    for (const double d : {1e-3, 1e-10, 1e-13, -1e-13, -1e-10, -1e-3}) {
        // Sets level 4's temperature so the environment's virtual temperature is the parcel's
        // divided by 1 + d. Positive d makes the parcel warmer by that fraction, down to 1e-13.
        s.t[j] = tv_parcel / (1.0 + d) * (0.622 * (1.0 + qj)) / (0.622 + qj);
        const double tv_env = s.t[j] * (0.622 + qj) / (0.622 * (1.0 + qj));
        const auto got = lift_parcel(table(), s.p, s.t, s.q, s.z, tp, qp, 0.0098, 0, ws);
        REQUIRE(got);
        CAPTURE(d);
        // CAPE must be NaN exactly when the parcel is not warmer. Even a margin of 1e-13 counts as
        // a positive area.
        CHECK(std::isnan(got->cape) == (tv_parcel <= tv_env));
    }
}

TEST_CASE("a lone lift brackets its levels as the shared per-column brackets do, at the table's own pressures too") {
    // Levels on every third pressure of the table, then three above its top.
    Profile s;
    const std::vector<double>& axis = table().pressure;
    // Every third table pressure from index 4, so lifts land exactly on the table's own pressures.
    for (std::size_t j = 4; j < 150; j += 3) s.p.push_back(axis[j]);
    // Three levels above the table's top, where the lifts switch to the dry formula.
    for (double f : {0.9, 0.8, 0.7}) s.p.push_back(axis[149] * f);
    double z = 100.0;
    for (std::size_t k = 0; k < s.p.size(); ++k) {
        const double t = std::max(300.0 - 0.0065 * z, 213.0);
        // Each height is derived from the previous level's temperature over the log-pressure step.
        if (k > 0) z += 287.0 * t / 9.81 * std::log(s.p[k - 1] / s.p[k]);
        s.z.push_back(z);
        s.t.push_back(std::max(300.0 - 0.0065 * z, 213.0));
        s.q.push_back(z < 1500.0 ? 0.016 : 0.016 * std::exp(-(z - 1500.0) / 2500.0));
    }
    const std::size_t n = s.p.size();
    std::vector<double> c3(n), n3(n);
    CapeWorkspace ws = CapeWorkspace::with_levels(n);
    REQUIRE(cape3d_column_into(table(), s.p, s.t, s.q, s.z, c3, n3, ws));
    CHECK(c3[0] > 100.0);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // The lapse rate g/cp adjusted by (1 + 0.887q) for moisture, for the parcel from level k,
        // as the 3D routine must also use.
        const auto one = lift_parcel(table(), s.p, s.t, s.q, s.z, s.t[k], s.q[k], (1.0 + 0.887 * s.q[k]) * (9.81 / 1004.5),
                                     k, ws);
        REQUIRE(one);
        // Either exactly equal, or both NaN.
        CHECK((c3[k] == one->cape || (std::isnan(c3[k]) && std::isnan(one->cape))));
        CHECK((n3[k] == one->cin || (std::isnan(n3[k]) && std::isnan(one->cin))));
    }
}

TEST_CASE("cape_3d of one column: the top level keeps 0, no positive area is NaN") {
    CapeWorkspace ws = CapeWorkspace::with_levels(40);
    const Profile calm = stable();
    std::vector<double> cape(40), cin(40);
    REQUIRE(cape3d_column_into(table(), calm.p, calm.t, calm.q, calm.z, cape, cin, ws));
    // Every level below the top has no positive area, so both values are NaN.
    for (std::size_t k = 0; k + 1 < 40; ++k) {
        CHECK(std::isnan(cape[k]));
        CHECK(std::isnan(cin[k]));
    }
    // The top level has nothing above it and keeps 0, not NaN.
    CHECK(cape[39] == 0.0);
    CHECK(cin[39] == 0.0);

    // Level k's values are those of the parcel lifted from level k.
    const Profile s = unstable();
    std::vector<double> c3(60), n3(60);
    CapeWorkspace ws3 = CapeWorkspace::with_levels(60);
    REQUIRE(cape3d_column_into(table(), s.p, s.t, s.q, s.z, c3, n3, ws3));
    for (std::size_t k : {0u, 5u, 30u, 58u}) {
        // The lone lifts reuse the 40-level workspace on a 60-level column, so the workspace must
        // grow as needed.
        const auto one = lift_parcel(table(), s.p, s.t, s.q, s.z, s.t[k], s.q[k], (1.0 + 0.887 * s.q[k]) * (9.81 / 1004.5),
                                     k, ws);
        REQUIRE(one);
        CHECK((c3[k] == one->cape || (std::isnan(c3[k]) && std::isnan(one->cape))));
        CHECK((n3[k] == one->cin || (std::isnan(n3[k]) && std::isnan(one->cin))));
    }
    CHECK(c3[0] > 500.0);
    CHECK(c3[59] == 0.0);

    // One element short of the 40 levels, so the call must fail before writing.
    std::vector<double> wrong(39);
    CHECK(cape3d_column_into(table(), calm.p, calm.t, calm.q, calm.z, wrong, cin, ws).error() ==
          "RIP CAPE3D output arrays have the wrong length");
}
