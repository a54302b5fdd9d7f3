// The HDF5 reader on the shared real files: values against the classic
// copies of the same files, time slicing, unpacking, messages, concurrent
// use, and corrupted images.
#include <doctest/doctest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "file/classic.hpp"
#include "file/hdf5/hdf5_file.hpp"
#include "file/hdf5/hdf5_internal.hpp"

using namespace wrf;
namespace fs = std::filesystem;

namespace {

// Root of the shared sample files, built from the WRF_SHARED_DATA path the build supplies; every
// test below looks its files up here.
const fs::path kData = fs::path(WRF_SHARED_DATA) / "wrf";

// Lets a test skip a file pair quietly when the shared data is not present.
bool have(const char* name) { return fs::exists(kData / name); }

std::unique_ptr<Hdf5File> open_h5(const char* name) {
    auto f = Hdf5File::open((kData / name).string());
    // The message is only needed on failure, and the ternary keeps error() from being called on a
    // successful result; REQUIRE ends the test case there.
    REQUIRE_MESSAGE(f.has_value(), (f ? "" : f.error().message));
    // Moves the owning pointer out of the Result, so the caller owns the reader.
    return std::move(*f);
}

std::vector<std::uint8_t> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // Reads the whole file as raw bytes, so tests can scan it for signatures or corrupt a copy in
    // memory.
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Every variable at every time: values equal, NaN equal to NaN.
void expect_same_values(const Hdf5File& h5, const ClassicNetcdfFile& nc, const std::string& name) {
    auto shape = nc.dataset_shape(name);
    REQUIRE(shape);
    auto h5shape = h5.dataset_shape(name);
    REQUIRE_MESSAGE(h5shape, name);
    CHECK_MESSAGE(*h5shape == *shape, name);
    // Rank 2 and up treats the first extent as the time count, raised to 1 so a zero leading
    // extent still reads index 0; rank 0 and 1 are read once. For example, [4, 27, 8, 10] gives 4
    // reads, and [19] gives one.
    const std::size_t nt = shape->size() >= 2 ? std::max<std::size_t>((*shape)[0], 1) : 1;
    for (std::size_t t = 0; t < nt; ++t) {
        auto a = h5.read_f64_slice(name, t);
        auto b = nc.read_f64_slice(name, t);
        REQUIRE_MESSAGE(a, name << ": " << (a ? "" : a.error().message));
        REQUIRE_MESSAGE(b, name << ": " << (b ? "" : b.error().message));
        REQUIRE_MESSAGE(a->size() == b->size(), name << " t=" << t);
        for (std::size_t i = 0; i < a->size(); ++i) {
            const double x = (*a)[i], y = (*b)[i];
            // NaN never equals itself, so two NaNs are accepted explicitly; the break reports only
            // the first mismatch of each time.
            if (!(x == y || (std::isnan(x) && std::isnan(y)))) {
                FAIL_CHECK(name << " t=" << t << " i=" << i << ": " << x << " != " << y);
                break;
            }
        }
    }
}

}  // namespace

TEST_CASE("netCDF-4 files read the same values as their classic copies") {
    struct Pair {
        const char* hdf5;
        const char* classic;
    };
    for (Pair p : {Pair{"wrfpython_ci_test_file.nc", "wrfpython_ci_test_file_cdf2.nc"},
                   Pair{"salem_wrf_d01_allvars_cropped.nc", "salem_wrf_d01_allvars_cropped_cdf1.nc"},
                   Pair{"salem_wrf_d01_allvars_cropped.nc", "salem_wrf_d01_allvars_cropped_cdf5.nc"}}) {
        // The same netCDF-4 file is checked against both its CDF-1 and CDF-5 copies; pairs with a
        // missing file are skipped.
        if (!have(p.hdf5) || !have(p.classic)) continue;
        CAPTURE(p.hdf5);
        auto h5 = open_h5(p.hdf5);
        auto nc = ClassicNetcdfFile::open((kData / p.classic).string());
        REQUIRE(nc);
        const auto names = classic_variable_names(**nc);
        // Ensures the loop is not vacuous, for instance when the classic reader finds no
        // variables.
        REQUIRE(names.size() > 20);
        for (const std::string& name : names) {
            CHECK(h5->has_var(name));
            if (name == "Times") {
                // Times holds characters, so the raw bytes are compared instead of converted
                // values.
                CHECK(*h5->read_u8(name) == *(*nc)->read_u8(name));  // characters, not numbers
            } else {
                expect_same_values(*h5, **nc, name);
            }
        }
        for (const char* attr : {"DX", "DY", "CEN_LAT", "MAP_PROJ", "TRUELAT1"}) {
            auto a = h5->global_attr_f64(attr);
            auto b = (*nc)->global_attr_f64(attr);
            REQUIRE(a);
            REQUIRE(b);
            CHECK(*a == *b);
        }
    }
}

TEST_CASE("lookup3 gives the published values") {
    struct Case {
        const char* text;
        std::uint32_t initval;
        std::uint32_t hash;
    };
    for (Case c : {Case{"", 0, 0xdeadbeefu}, Case{"", 0xdeadbeefu, 0xbd5b7ddeu},
                   Case{"Four score and seven years ago", 0, 0x17770551u},
                   Case{"Four score and seven years ago", 1, 0xcd628161u}}) {
        CAPTURE(c.text);
        const std::string_view t(c.text);
        // Checks the hash against fixed expected values for an empty input and a short text, each
        // with two seeds.
        CHECK(h5::lookup3(h5::ByteSpan(reinterpret_cast<const std::uint8_t*>(t.data()), t.size()), c.initval) == c.hash);
    }
}

TEST_CASE("every shared HDF5 file passes its checksums and layout checks") {
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(kData)) {
        const auto image = slurp(entry.path());
        // Skips anything shorter than 8 bytes or not starting with the first four bytes of the
        // HDF5 signature, so classic files in the directory are ignored.
        if (image.size() < 8 || std::memcmp(image.data(), "\x89HDF", 4) != 0) continue;
        CAPTURE(entry.path().filename().string());
        auto f = Hdf5File::open(entry.path().string());
        REQUIRE_MESSAGE(f, (f ? "" : f.error().message));
        // Every dataset must report a shape and read as bytes; this goes through the reader's
        // checksum and layout checks.
        for (const std::string& name : hdf5_dataset_names(**f)) {
            auto shape = (*f)->dataset_shape(name);
            REQUIRE_MESSAGE(shape, name << ": " << (shape ? "" : shape.error().message));
            auto bytes = (*f)->read_u8(name);
            CHECK_MESSAGE(bytes, name << ": " << (bytes ? "" : bytes.error().message));
        }
        ++files;
    }
    // Requires that at least ten HDF5 files were actually found and opened.
    CHECK(files >= 10);
}

TEST_CASE("a slice read piece by piece through its source equals the slice read whole") {
    // Every dataset of every shared netCDF-4 file: single chunks held
    // inflated (shuffled or not, packed or not) and every other layout.
    std::size_t compared = 0;
    for (const auto& entry : fs::directory_iterator(kData)) {
        const std::string file = entry.path().filename().string();
        auto opened = Hdf5File::open(entry.path().string());
        // A failed open is taken to mean a classic file, which this test does not cover.
        if (!opened) continue;  // a classic file
        CAPTURE(file);
        const Hdf5File& h5 = **opened;
        for (const std::string& name : hdf5_dataset_names(h5)) {
            const auto shape = h5.dataset_shape(name);
            const auto whole = h5.read_f64_slice(name, 0);
            // Datasets whose shape or time-0 read fails are skipped, and so is Times.
            if (!shape || !whole || name == "Times") continue;
            CAPTURE(name);
            auto src = h5.slice_source(name, 0);
            REQUIRE(src);
            REQUIRE((*src)->size() == whole->size());
            std::vector<double> got(whole->size());
            // Request sizes grow as 1, 4, 13, 40, ..., so the ranges start at 0, 1, 5, 18, 58 and
            // cross chunk and block boundaries at many offsets; the last count is clamped to what
            // remains.
            for (std::size_t first = 0, step = 1; first < got.size(); first += step, step = step * 3 + 1) {
                const std::size_t count = std::min(step, got.size() - first);
                REQUIRE((*src)->read(first, count, got.data() + first));
            }
            bool same = true;
            for (std::size_t i = 0; i < got.size(); ++i) {
                const double x = got[i], y = (*whole)[i];
                // Compares bit patterns, so NaN payloads and the sign of zero must match, not just
                // the numeric values.
                same = same && (std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y));
            }
            CHECK(same);
            ++compared;
        }
        // Each opened file must reject an unknown name with VarNotFound.
        CHECK(h5.slice_source("NOPE", 0).error().kind == ErrorKind::VarNotFound);
    }
    if (compared == 0) MESSAGE("shared data absent, skipped");
}

TEST_CASE("packed variables unpack to the values of the unpacked file") {
    struct Pair {
        const char* packed;
        const char* plain;
    };
    for (Pair p : {Pair{"salem_wrf_d01_allvars_cropped_compressed.nc", "salem_wrf_d01_allvars_cropped.nc"},
                   Pair{"salem_wrf_cropped_compressed.nc", "salem_wrf_cropped.nc"}}) {
        if (!have(p.packed) || !have(p.plain)) continue;
        CAPTURE(p.packed);
        auto packed = open_h5(p.packed);
        auto plain = open_h5(p.plain);
        std::size_t compared = 0;
        for (const std::string& name : hdf5_dataset_names(*plain)) {
            auto shape = plain->dataset_shape(name);
            // Only datasets of rank 2 or more are compared, and Times is left out.
            if (!shape || shape->size() < 2 || name == "Times") continue;
            auto a = packed->read_f64_slice(name, 1);
            auto b = plain->read_f64_slice(name, 1);
            // A plain read that fails or comes back empty means there is nothing to compare; after
            // that, the packed read has to succeed.
            if (!b || b->empty()) continue;
            REQUIRE_MESSAGE(a, name);
            REQUIRE(a->size() == b->size());
            // The sample's own int16 packing loses up to ~0.15% on a few
            // static fields; a wrong sign or a missing offset is far outside.
            double lo = HUGE_VAL, hi = -HUGE_VAL;
            // The value range is taken over every time of the plain file, so the tolerance scales
            // with the field's magnitude.
            for (std::size_t t = 0; t < (*shape)[0]; ++t) {
                const auto values = plain->read_f64_slice(name, t);
                REQUIRE(values);
                for (double v : *values) lo = std::min(lo, v), hi = std::max(hi, v);
            }
            // Allows 0.2% of the largest of |hi|, |lo| and the range, plus a tiny floor for
            // all-zero fields; with hi=300 and lo=200 the tolerance is about 0.6.
            const double tol = 2e-3 * std::max({std::abs(hi), std::abs(lo), hi - lo}) + 1e-12;
            for (std::size_t i = 0; i < a->size(); ++i) {
                if (std::abs((*a)[i] - (*b)[i]) > tol) {
                    FAIL_CHECK(name << " i=" << i << ": " << (*a)[i] << " vs " << (*b)[i]);
                    break;
                }
            }
            ++compared;
        }
        // Each pair has to yield more than five compared datasets, so an empty match cannot pass.
        CHECK(compared > 5);
    }
}

TEST_CASE("one time index selects along the time dimension only") {
    if (!have("salem_wrf_d01_allvars_cropped.nc") || !have("salem_wrf_cropped.nc")) return;
    auto f = open_h5("salem_wrf_d01_allvars_cropped.nc");
    // Static fields stored without Time are returned whole at any index.
    CHECK(*f->dataset_shape("XLAT") == std::vector<std::size_t>{8, 10});
    auto x0 = f->read_f64_slice("XLAT", 0);
    auto x3 = f->read_f64_slice("XLAT", 3);
    REQUIRE(x0);
    REQUIRE(x3);
    CHECK(x0->size() == 80);
    // A static field is the same at every index, including 1000, far past the number of times.
    CHECK(*x0 == *x3);
    CHECK(*f->read_f64_slice("XLAT", 1000) == *x0);

    auto t3 = f->read_f64_slice("T", 3);
    REQUIRE(t3);
    // One time of T is 27 levels of 8 by 10, which is 2160 values.
    CHECK(t3->size() == 27 * 8 * 10);
    CHECK(*t3 != *f->read_f64_slice("T", 0));

    // Times is sliced too: one string per index.
    auto times = f->read_f64_slice("Times", 2);
    REQUIRE(times);
    // Each character code read as a double becomes one char of the time string.
    std::string s(times->begin(), times->end());
    CHECK(s == "2005-09-21_06:00:00");

    // An unlimited Time dimension (its scale has extent 0) slices the same way.
    auto g = open_h5("salem_wrf_cropped.nc");
    CHECK(*g->dataset_shape("T") == std::vector<std::size_t>{4, 12, 26, 26});
    // The leading extent is 4 even though Time is unlimited, and one slice holds 12*26*26 = 8112
    // values.
    CHECK(g->read_f64_slice("T", 3)->size() == 12 * 26 * 26);
}

TEST_CASE("reader operations report the reader's errors") {
    if (!have("salem_wrf_d01_allvars_cropped.nc")) return;
    auto f = open_h5("salem_wrf_d01_allvars_cropped.nc");
    struct Case {
        Result<double> got;
        ErrorKind kind;
        const char* message;
    };
    // Reduces the different Result types to Result<double> so one Case list can hold them all; the
    // 0.0 is never checked, because every case must fail.
    auto as_double = [](auto r) -> Result<double> {
        if (!r) return std::unexpected(r.error());
        return 0.0;
    };
    // T has 4 times, so index 4 is the first one out of range, and the message quotes the full
    // shape.
    for (Case c : {Case{as_double(f->read_f64_slice("T", 4)), ErrorKind::NetCdf, "time_index 4 out of range for shape [4, 27, 8, 10]"},
                   Case{as_double(f->read_f64_slice("NOPE", 0)), ErrorKind::VarNotFound, "NOPE"},
                   Case{as_double(f->dataset_shape("nope")), ErrorKind::VarNotFound, "nope"},
                   Case{as_double(f->read_u8("NOPE")), ErrorKind::VarNotFound, "NOPE"},
                   Case{f->global_attr_f64("NOPE"), ErrorKind::AttrNotFound, "NOPE"},
                   Case{f->global_attr_f64("TITLE"), ErrorKind::AttrType, "'TITLE' is not numeric"}}) {
        REQUIRE_FALSE(c.got);
        CHECK(c.got.error().kind == c.kind);
        CHECK(c.got.error().message == c.message);
    }
    CHECK(*f->global_attr_f64("DX") == 30000.0);
    CHECK(f->has_var("T"));
    CHECK_FALSE(f->has_var("t"));

    auto bytes = f->read_u8("Times");
    REQUIRE(bytes);
    // Times is stored raw as 4 strings of 19 characters, one after another; the first 19 bytes are
    // time 0.
    CHECK(bytes->size() == 4 * 19);
    CHECK(std::string(bytes->begin(), bytes->begin() + 19) == "2005-09-21_00:00:00");

    if (have("salem_wrf_d01_allvars_cropped_cdf1.nc")) {
        auto classic = Hdf5File::open((kData / "salem_wrf_d01_allvars_cropped_cdf1.nc").string());
        // A classic file fails to open with the NetCdf kind and a fixed message.
        REQUIRE_FALSE(classic);
        CHECK(classic.error().kind == ErrorKind::NetCdf);
        CHECK(classic.error().message == "Not an HDF5 file");
    }
    auto missing = Hdf5File::open((kData / "no_such_file.nc").string());
    REQUIRE_FALSE(missing);
    CHECK(missing.error().kind == ErrorKind::NetCdf);
}

TEST_CASE("files that WrfFile refuses still open in the reader") {
    // T without Time, and scalar placeholders without storage.
    if (!have("xwrf_wrfout_d03_2018-10-18_00-00-00_only_1time.nc")) return;
    auto f = open_h5("xwrf_wrfout_d03_2018-10-18_00-00-00_only_1time.nc");
    // T here has rank 3 with no Time, so its first extent is levels, not times.
    CHECK(*f->dataset_shape("T") == std::vector<std::size_t>{41, 185, 200});
    auto t = f->read_f64_slice("T", 0);
    REQUIRE(t);
    CHECK(t->size() == 41 * 185 * 200);  // bottom_top is not a time dimension
    auto times = f->read_f64_slice("Times", 0);
    REQUIRE(times);
    CHECK(times->size() == 1);

    if (!have("xwrf_wrfout_d03_2018-10-18_00-00-00_only_attrs.nc")) return;
    auto g = open_h5("xwrf_wrfout_d03_2018-10-18_00-00-00_only_attrs.nc");
    // A scalar has an empty shape but still reads as one value.
    CHECK(g->dataset_shape("T")->empty());
    CHECK(g->read_f64_slice("T", 0)->size() == 1);
    // A dimension without a variable has no storage at all.
    CHECK(*g->dataset_shape("DateStrLen") == std::vector<std::size_t>{19});
    // A dimension with no storage has a shape yet reads as an empty slice.
    CHECK(g->read_f64_slice("DateStrLen", 0)->empty());
}

TEST_CASE("concurrent readers of one file get the sequential values") {
    if (!have("wrfpython_ci_test_file.nc")) return;
    auto f = open_h5("wrfpython_ci_test_file.nc");
    const std::vector<std::string> names = {"T", "P", "PH", "U", "V", "QVAPOR", "XLAT", "T2"};
    std::vector<std::vector<double>> expected;
    // Reference values come from sequential reads on the first handle; the threads use a second
    // handle on which this test has made no reads before.
    for (const auto& n : names) expected.push_back(*f->read_f64_slice(n, 2));
    auto fresh = open_h5("wrfpython_ci_test_file.nc");
    // Stored as ints, not vector<bool>, because vector<bool> packs elements into shared words and
    // concurrent writes to neighbours would race.
    std::vector<int> ok(8, 0);
    std::vector<std::thread> threads;
    for (int w = 0; w < 8; ++w) {
        threads.emplace_back([&, w] {
            bool good = true;
            for (std::size_t k = 0; k < names.size(); ++k) {
                // Each worker starts at a different name and rotates, so the threads begin on
                // different datasets at the same time.
                const std::size_t i = (k + static_cast<std::size_t>(w)) % names.size();
                auto v = fresh->read_f64_slice(names[i], 2);
                good = good && v && *v == expected[i];
            }
            ok[static_cast<std::size_t>(w)] = good;
        });
    }
    for (auto& t : threads) t.join();
    CHECK(std::count(ok.begin(), ok.end(), 1) == 8);
}

TEST_CASE("corrupted images fail with NetCdf errors, never worse") {
    for (const char* name : {"salem_wrf_cropped.nc", "wrfpython_ci_test_file.nc"}) {
        if (!have(name)) continue;
        CAPTURE(name);
        const auto image = slurp(kData / name);
        // The image either fails to open with a NetCdf error, or every dataset's time-1 read
        // succeeds or fails with a NetCdf error; any other kind, or a crash, fails the test.
        auto exercise = [](std::vector<std::uint8_t> bytes) {
            auto f = Hdf5File::Impl::open_memory(std::move(bytes));
            if (!f) {
                CHECK(f.error().kind == ErrorKind::NetCdf);
                return;
            }
            for (const std::string& n : hdf5_dataset_names(**f)) {
                auto v = (*f)->read_f64_slice(n, 1);
                if (!v) CHECK(v.error().kind == ErrorKind::NetCdf);
            }
        };
        // Truncations from empty, through the first few header bytes, up to all but the final
        // byte.
        for (std::size_t len : {std::size_t{0}, std::size_t{8}, std::size_t{9}, std::size_t{48}, std::size_t{700},
                                std::size_t{4096}, image.size() / 3, image.size() - 1}) {
            exercise(std::vector<std::uint8_t>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(len)));
        }
        // Damage the fields that follow each structure's signature.
        for (const char* sig : {"OHDR", "OCHK", "TREE", "SNOD", "HEAP", "FRHP", "FHIB", "FHDB", "BTHD", "BTIN", "BTLF", "GCOL"}) {
            std::size_t seen = 0;
            // The +64 bound keeps each patched offset (at most +24) inside the image; only the
            // first four hits of each signature are damaged.
            for (std::size_t at = 0; at + 64 < image.size() && seen < 4; ++at) {
                if (std::memcmp(image.data() + at, sig, 4) != 0) continue;
                ++seen;
                for (std::size_t off : {4, 5, 6, 8, 16, 24}) {
                    auto bytes = image;
                    // Inverts every bit of one byte, one byte per copy, so each copy has exactly
                    // one damaged field.
                    bytes[at + off] ^= 0xFF;
                    exercise(std::move(bytes));
                }
            }
        }
    }
}

TEST_CASE("a continuation block that continues into itself ends the walk with an error") {
    if (!have("salem_wrf_cropped.nc")) return;
    auto image = slurp(kData / "salem_wrf_cropped.nc");
    // Every first continuation block of every object header now names itself.
    std::size_t patched = 0;
    for (std::size_t a = 0; a + 64 < image.size(); ++a) {
        if (std::memcmp(image.data() + a, "OHDR", 4) != 0) continue;
        // The flags byte sits after the 4-byte signature and a one-byte field.
        const std::uint8_t flags = image[a + 5];
        // Flag bit 0x20 adds 16 bytes and 0x10 adds 4 before the chunk-size field, whose width is
        // 1 << (flags & 3) bytes.
        const std::size_t q = a + 6 + ((flags & 0x20) ? 16 : 0) + ((flags & 0x10) ? 4 : 0);
        const std::size_t width = std::size_t{1} << (flags & 3);
        // With flag 0x04 set, each message header is 6 bytes instead of 4.
        const std::size_t header = (flags & 0x04) ? 6 : 4;
        // The end of the first chunk's messages is the end of the size field plus the size stored
        // in it.
        const std::size_t end = q + width + h5::le(image.data() + q, width);
        for (std::size_t p = q + width; p + header + 16 <= end && p + header + 16 <= image.size();) {
            const std::uint8_t type = image[p];
            const std::size_t size = h5::le(image.data() + p + 1, 2);
            // A type and size that are both zero end the message walk for this header.
            if (type == 0 && size == 0) break;
            // A type-16 message is read as an offset and length, each 8 bytes; it is patched only
            // when that range lies inside the image, is long enough for one such message, and
            // starts with OCHK.
            if (type == 16) {
                const std::uint64_t off = h5::le(image.data() + p + header, 8);
                const std::uint64_t len = h5::le(image.data() + p + header + 8, 8);
                // The needed length is 4 signature bytes, one message header, a 16-byte body, and
                // 4 checksum bytes.
                if (off + len <= image.size() && len >= 8 + header + 16 && std::memcmp(image.data() + off, "OCHK", 4) == 0) {
                    std::uint8_t* m = image.data() + off + 4;
                    // The block's first message becomes type 16 with a 16-byte body (two-byte
                    // size, low byte first), holding this block's own offset and length.
                    m[0] = 16;
                    m[1] = 16;
                    m[2] = 0;
                    std::memcpy(m + header, image.data() + p + header, 16);
                    // Signed again, so that the walk itself meets the loop.
                    const std::uint32_t sum = h5::lookup3(h5::ByteSpan(image.data() + off, len - 4));
                    // The checksum covers all but the last 4 bytes and is written low byte first.
                    for (int i = 0; i < 4; ++i) image[off + len - 4 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
                    ++patched;
                }
                // Only the first type-16 message of each header is considered.
                break;
            }
            p += header + size;
        }
    }
    REQUIRE(patched > 0);
    // The open has to succeed so that the loop is met while datasets are read.
    auto f = Hdf5File::Impl::open_memory(image);
    REQUIRE(f);
    std::size_t loops = 0;
    for (const std::string& name : hdf5_dataset_names(**f)) {
        auto v = (*f)->read_f64_slice(name, 0);
        // Only failures carrying the loop message count; other reads may succeed or fail for other
        // reasons.
        if (!v && v.error().message.starts_with("Object header continuation loop at 0x")) ++loops;
    }
    CHECK(loops > 0);
}
