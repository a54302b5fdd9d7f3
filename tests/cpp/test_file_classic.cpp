/*
 * Writes classic netCDF files byte by byte in versions 1, 2 and 5, then opens them with
 * ClassicNetcdfFile and checks what it reads back. A TFile describes dimensions, attributes and
 * variables; build() turns it into header and data, working out each variable's begin offset and
 * vsize. The bytes reach the reader either on disk through TempFile and open, or in memory through
 * open_header_bytes. Cases then read slices, shapes, attributes and bytes, and damage headers to
 * check that every failure comes back as an error value of the expected kind and message. The last
 * case uses real shared files and returns early when they are absent.
 */
#include <doctest/doctest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "file/classic.hpp"
#include "base/parallel.hpp"

using namespace wrf;
namespace fs = std::filesystem;

namespace {

// A small writer of classic files, enough to lay out headers, fixed data
// and interleaved records the way the format prescribes.
enum : std::uint32_t { BYTE = 1, CHAR, SHORT, INT, FLOAT, DOUBLE, UBYTE, USHORT, UINT, INT64, UINT64 };

// Byte width of each type code, indexed by the code itself; index 0 is a placeholder because the
// codes start at 1.
std::size_t size_of(std::uint32_t type) {
    static const std::size_t sizes[] = {0, 1, 1, 2, 4, 4, 8, 1, 2, 4, 8, 8};
    return sizes[type];
}

// Bytes::attrs writes text for a CHAR attribute and values for any other type, so only one of the
// two is used.
struct TAttr {
    std::string name;
    std::uint32_t type;
    std::vector<double> values;
    std::string text = {};
};

// dims holds indices into TFile::dims. When the first index names a length-0 dimension, the
// variable is a record variable. Values missing from the end are written as zeros by build.
struct TVar {
    std::string name;
    std::vector<int> dims;
    std::uint32_t type;
    std::vector<double> values;  // every record, record after record
    std::vector<TAttr> attrs = {};
    std::string text = {};  // char data
    // Header fields written in place of the right ones, for damaged layouts.
    std::optional<std::uint64_t> begin = {};
    std::optional<std::uint64_t> vsize = {};
};

// build reads this description as it stands and does not validate it, so tests can describe
// layouts that a reader must refuse.
struct TFile {
    int version = 2;
    std::vector<std::pair<std::string, std::uint64_t>> dims;  // 0 = record dimension
    std::vector<TAttr> gatts;
    std::vector<TVar> vars;
    // Number of records build writes, and the count stored in the header unless streaming is set.
    std::uint64_t numrecs = 0;
    // When set, the header's record count is all ones. The data still holds numrecs records, so
    // the reader has to work out the count some other way.
    bool streaming = false;
};

// Big-endian byte sink. version decides whether counts and lengths take 32 bits or, for CDF-5, 64
// bits.
struct Bytes {
    int version;
    std::vector<std::uint8_t> b;
    // Most significant byte first: 0x0A becomes 00 00 00 0A.
    void u32(std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
    }
    // High word first, so a 64-bit value keeps the same big-endian order as u32.
    void u64(std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v >> 32));
        u32(static_cast<std::uint32_t>(v));
    }
    // CDF-5 stores counts in 64 bits. The other versions take the low 32 bits.
    void count(std::uint64_t v) { version == 5 ? u64(v) : u32(static_cast<std::uint32_t>(v)); }
    // Pads relative to the start of the whole buffer, which is the start of the file, so each name
    // and value list ends on a 4-byte file boundary.
    void pad() {
        while (b.size() % 4) b.push_back(0);
    }
    // For CDF-1 and CDF-2, "DX" becomes 00 00 00 02 'D' 'X' 00 00.
    void name(const std::string& s) {
        count(s.size());
        b.insert(b.end(), s.begin(), s.end());
        pad();
    }
    // Integers go through the signed type first so that negatives wrap to two's complement (BYTE
    // -128 gives 0x80). Floats keep their IEEE bit pattern. The low size_of(type) bytes are then
    // written most significant first.
    void value(std::uint32_t type, double x) {
        std::uint64_t bits = 0;
        switch (type) {
            case BYTE: bits = static_cast<std::uint8_t>(static_cast<std::int8_t>(x)); break;
            case UBYTE: bits = static_cast<std::uint8_t>(x); break;
            case SHORT: bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(x)); break;
            case USHORT: bits = static_cast<std::uint16_t>(x); break;
            case INT: bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(x)); break;
            case UINT: bits = static_cast<std::uint32_t>(x); break;
            case FLOAT: bits = std::bit_cast<std::uint32_t>(static_cast<float>(x)); break;
            case DOUBLE: bits = std::bit_cast<std::uint64_t>(x); break;
            case INT64: bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(x)); break;
            case UINT64: bits = static_cast<std::uint64_t>(x); break;
        }
        const std::size_t n = size_of(type);
        for (std::size_t i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * (n - 1 - i))));
    }
    void attrs(const std::vector<TAttr>& list) {
        // An empty list is written as ABSENT: a zero tag, then a zero count that takes 8 bytes in
        // CDF-5.
        if (list.empty()) {
            u32(0);
            count(0);
            return;
        }
        // 0x0C tags a list of attributes.
        u32(0x0C);
        count(list.size());
        for (const TAttr& a : list) {
            name(a.name);
            u32(a.type);
            // The count of a CHAR attribute is its length in bytes. For other types it is the
            // number of values.
            if (a.type == CHAR) {
                count(a.text.size());
                b.insert(b.end(), a.text.begin(), a.text.end());
            } else {
                count(a.values.size());
                for (double x : a.values) value(a.type, x);
            }
            // Each attribute's values are padded on their own, so the next attribute name starts
            // aligned.
            pad();
        }
    }
};

// The header is built twice. The first pass uses zero begins only to measure the header; every
// field has a fixed width, so the size does not change. Fixed variables are then placed in order
// after the header, and record variables in order inside each record. The second pass writes the
// real offsets. header_size receives the header length, and header_only stops before any data.
std::vector<std::uint8_t> build(const TFile& f, std::size_t* header_size = nullptr, bool header_only = false) {
    auto is_rec = [&](const TVar& v) { return !v.dims.empty() && f.dims[v.dims[0]].second == 0; };
    // Multiplies only the non-record lengths, so for a record variable this is the element count
    // of one record, and a scalar counts 1.
    auto elems = [&](const TVar& v) {
        std::uint64_t n = 1;
        for (int d : v.dims)
            if (f.dims[d].second != 0) n *= f.dims[d].second;
        return n;
    };
    std::size_t nrec = 0;
    for (const TVar& v : f.vars) nrec += is_rec(v);
    // Bytes one variable takes, or one record of it, rounded up to 4. A lone record variable stays
    // unrounded: SHORT over x of 3 is 6 bytes, not 8.
    auto vsize = [&](const TVar& v) {
        const std::uint64_t raw = elems(v) * size_of(v.type);
        return (is_rec(v) && nrec == 1) ? raw : (raw + 3) / 4 * 4;
    };

    // Layout: magic "CDF" plus the version byte, record count, dimension list (tag 0x0A), global
    // attributes, then variable list (tag 0x0B). Each variable entry holds name, dimension ids,
    // attributes, type, vsize and begin.
    auto header = [&](const std::vector<std::uint64_t>& begins) {
        Bytes h{f.version, {}};
        h.b = {'C', 'D', 'F', static_cast<std::uint8_t>(f.version)};
        h.count(f.streaming ? ~std::uint64_t{0} : f.numrecs);
        // ABSENT dimension list: a zero tag, then a zero count.
        if (f.dims.empty()) {
            h.u32(0);
            h.count(0);
        } else {
            h.u32(0x0A);
            h.count(f.dims.size());
            for (auto& [n, len] : f.dims) {
                h.name(n);
                h.count(len);
            }
        }
        h.attrs(f.gatts);
        if (f.vars.empty()) {
            h.u32(0);
            h.count(0);
        } else {
            h.u32(0x0B);
            h.count(f.vars.size());
            for (std::size_t i = 0; i < f.vars.size(); ++i) {
                const TVar& v = f.vars[i];
                h.name(v.name);
                h.count(v.dims.size());
                // Dimension ids are stored at count width: 32 bits, or 64 in CDF-5.
                for (int d : v.dims) h.count(static_cast<std::uint64_t>(d));
                h.attrs(v.attrs);
                h.u32(v.type);
                // CDF-1/2 store 2^32-1 for sizes that do not fit their 32 bits.
                const std::uint64_t vs = f.version != 5 ? std::min<std::uint64_t>(vsize(v), 0xFFFFFFFFu) : vsize(v);
                // An override replaces the computed value, capped or not, exactly as given.
                h.count(v.vsize.value_or(vs));
                const std::uint64_t begin = v.begin.value_or(begins[i]);
                // Begin offsets take 32 bits in CDF-1 and 64 bits in CDF-2 and CDF-5. This width,
                // not the value, is what makes header sizes differ between versions.
                f.version == 1 ? h.u32(static_cast<std::uint32_t>(begin)) : h.u64(begin);
            }
        }
        return h.b;
    };

    std::vector<std::uint64_t> begins(f.vars.size(), 0);
    // The zero begins still have full width, so this length is the final header size.
    std::uint64_t at = header(begins).size();
    for (std::size_t i = 0; i < f.vars.size(); ++i)
        if (!is_rec(f.vars[i])) begins[i] = at, at += vsize(f.vars[i]);
    // Record variables start after all fixed data. Each begin is an offset within the first
    // record, and recsize becomes the distance between records.
    std::uint64_t recsize = 0;
    for (std::size_t i = 0; i < f.vars.size(); ++i)
        if (is_rec(f.vars[i])) begins[i] = at + recsize, recsize += vsize(f.vars[i]);

    Bytes out{f.version, header(begins)};
    // Taken after the second pass, which has the same length as the first.
    if (header_size != nullptr) *header_size = out.b.size();
    if (header_only) return out.b;
    // Writes elements first to first+n-1 of v, zero for any missing value, then pads with zeros to
    // vsize. For record r of R3 this is first = r*6, n = 6.
    auto put = [&](const TVar& v, std::uint64_t first, std::uint64_t n) {
        const std::size_t start = out.b.size();
        for (std::uint64_t k = first; k < first + n; ++k) {
            if (v.type == CHAR)
                out.b.push_back(k < v.text.size() ? static_cast<std::uint8_t>(v.text[k]) : 0);
            else
                out.value(v.type, k < v.values.size() ? v.values[k] : 0.0);
        }
        while ((out.b.size() - start) < vsize(v)) out.b.push_back(0);
    };
    for (const TVar& v : f.vars) {
        if (is_rec(v)) continue;
        // A begin moved forward leaves a gap, as aligning writers do.
        if (v.begin && *v.begin > out.b.size()) out.b.resize(*v.begin, 0);
        put(v, 0, elems(v));
    }
    // Records interleave: record r holds r's slice of each record variable in declaration order.
    for (std::uint64_t r = 0; r < f.numrecs; ++r)
        for (const TVar& v : f.vars)
            if (is_rec(v)) put(v, r * elems(v), elems(v));
    return out.b;
}

// Every type, two record variables, a 1-D record variable, a fixed
// dimension named Time, a char variable and a packed variable with a fill.
TFile sample(int version) {
    TFile f;
    f.version = version;
    f.numrecs = 3;
    // Dimension indices: 0 record Time, 1 y of 2, 2 x of 3, 3 len of 5, 4 Time2 of 2. F over {1,
    // 2} is therefore 2×3 = 6 values. FIXT's first dimension Time2 is fixed, and its name is not
    // exactly Time.
    f.dims = {{"Time", 0}, {"y", 2}, {"x", 3}, {"len", 5}, {"Time2", 2}};
    // N has two values, of which global_attr_f64 is checked to return the first. EMPTY has none,
    // for the error case.
    f.gatts = {{"DX", FLOAT, {3000.5}}, {"TITLE", CHAR, {}, "model"}, {"N", SHORT, {-7, 8}}, {"EMPTY", INT, {}}};
    std::vector<double> ramp;
    // 18 values fill three records of 2×3.
    for (int i = 0; i < 18; ++i) ramp.push_back(i * 1.5 - 4);
    f.vars = {
        {"F", {1, 2}, FLOAT, {0.1, -2.5, 3e30, 4, 5, 6}},
        {"D", {1, 2}, DOUBLE, {0.1, -2.5, 1e300, 4, 5, 6}},
        {"B", {2}, BYTE, {-128, 0, 127}},
        {"S", {2}, SHORT, {-32768, 1, 32767}},
        {"I", {2}, INT, {-2147483648.0, 7, 2147483647.0}},
        {"FIXT", {4, 2}, INT, {1, 2, 3, 4, 5, 6}},
        {"SCALAR", {}, DOUBLE, {42.25}},
        {"NAME", {3}, CHAR, {}, {}, "hello"},
        {"R3", {0, 1, 2}, FLOAT, ramp},
        {"RS", {0, 2}, SHORT, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"R1", {0}, INT, {10, 20, 30}},
        {"P", {0, 2}, SHORT, {100, -200, -9999, 1, 2, 3, 4, 5, 6},
         {{"scale_factor", FLOAT, {0.5}}, {"add_offset", DOUBLE, {1000}}, {"_FillValue", SHORT, {-9999}}}},
        {"TIMES", {0, 2}, CHAR, {}, {}, std::string("t0\0abcdef", 9)},
    };
    // Unsigned and 64-bit types exist only in CDF-5; a later case shows an earlier version
    // refusing them.
    if (version == 5) {
        f.vars.push_back({"UB", {2}, UBYTE, {0, 200, 255}});
        f.vars.push_back({"US", {2}, USHORT, {0, 40000, 65535}});
        f.vars.push_back({"UI", {2}, UINT, {0, 3e9, 4294967295.0}});
        f.vars.push_back({"I64", {2}, INT64, {-9007199254740992.0, -1, 9007199254740992.0}});
        f.vars.push_back({"U64", {2}, UINT64, {0, 1, 18446744073709551616.0 / 2}});
    }
    return f;
}

using File = std::unique_ptr<ClassicNetcdfFile>;

// Passes the full buffer both as header bytes and as the file size, so the reader needs no file.
// REQUIRE ends the test case with the reader's message if opening fails.
File from_memory(const std::vector<std::uint8_t>& bytes) {
    auto r = ClassicNetcdfFile::open_header_bytes(bytes.data(), bytes.size(), bytes.size());
    REQUIRE_MESSAGE(r.has_value(), r.error().message);
    return std::move(*r);
}

// Named with the process id so that concurrent test processes do not share a file. The destructor
// deletes it.
struct TempFile {
    fs::path path;
    explicit TempFile(const std::vector<std::uint8_t>& bytes) {
        path = fs::temp_directory_path() / ("classic_test_" + std::to_string(::getpid()) + ".nc");
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before any open.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }
    ~TempFile() { fs::remove(path); }
};

std::vector<double> slice(const ClassicNetcdfFile& f, const std::string& name, std::size_t t) {
    auto r = f.read_f64_slice(name, t);
    REQUIRE_MESSAGE(r.has_value(), (name + ": " + r.error().message));
    return *r;
}

// Expected FLOAT values are rounded through float, because the file stores only float precision.
float as_float(double x) { return static_cast<float>(x); }

}  // namespace

TEST_CASE("synthetic files of every version read back every type, record and slice") {
    // Each version runs the same checks, on the same file opened from disk and from memory.
    for (int version : {1, 2, 5}) {
        CAPTURE(version);
        // A header longer than the reader's first read of the file.
        TFile file = sample(version);
        file.gatts.push_back({"BIG", CHAR, {}, std::string(70000, 'x')});
        file.gatts.push_back({"AFTER", DOUBLE, {2.5}});
        const auto bytes = build(file);
        TempFile tmp(bytes);
        auto on_disk = ClassicNetcdfFile::open(tmp.path.string());
        REQUIRE(on_disk.has_value());
        std::vector<File> files;
        files.push_back(std::move(*on_disk));
        files.push_back(from_memory(bytes));
        for (const File& f : files) {
            // The record count, 3, comes first, then the fixed y and x.
            CHECK(*f->dataset_shape("R3") == std::vector<std::size_t>{3, 2, 3});
            CHECK(f->dataset_shape("SCALAR")->empty());
            CHECK(f->dataset_shape("nope").error().kind == ErrorKind::VarNotFound);

            CHECK(slice(*f, "F", 0) == std::vector<double>{as_float(0.1), -2.5, as_float(3e30), 4, 5, 6});
            // A fixed variable whose first dimension is not Time is returned whole for any time
            // index, even one past every record.
            CHECK(slice(*f, "D", 9) == std::vector<double>{0.1, -2.5, 1e300, 4, 5, 6});
            CHECK(slice(*f, "B", 0) == std::vector<double>{-128, 0, 127});
            CHECK(slice(*f, "S", 0) == std::vector<double>{-32768, 1, 32767});
            CHECK(slice(*f, "I", 0) == std::vector<double>{-2147483648.0, 7, 2147483647.0});
            CHECK(slice(*f, "SCALAR", 5) == std::vector<double>{42.25});
            // Only a first dimension named exactly Time slices a fixed variable.
            CHECK(slice(*f, "FIXT", 1) == std::vector<double>{1, 2, 3, 4, 5, 6});
            // Records interleave; each slice is its own record.
            for (std::size_t t = 0; t < 3; ++t) {
                std::vector<double> want;
                // Record t holds ramp elements 6t to 6t+5. For t = 1, i = 0: 6 × 1.5 - 4 = 5.
                for (int i = 0; i < 6; ++i) want.push_back(as_float((t * 6 + i) * 1.5 - 4));
                CHECK(slice(*f, "R3", t) == want);
                // RS lies over x of 3, so record t holds 3t+1 to 3t+3. At t = 2 that is 7, 8, 9.
                CHECK(slice(*f, "RS", t) == std::vector<double>{3.0 * t + 1, 3.0 * t + 2, 3.0 * t + 3});
                // A 1-D record variable is not sliced: all records at any time.
                CHECK(slice(*f, "R1", t + 7) == std::vector<double>{10, 20, 30});
            }
            // Packed: unpacked, except the fill value, which stays as stored.
            CHECK(slice(*f, "P", 0) == std::vector<double>{1050, 900, -9999});
            // Record 2 stores 4, 5, 6, which unpack to 1002, 1002.5, 1003.
            CHECK(slice(*f, "P", 2) == std::vector<double>{1002, 1002.5, 1003});
            if (version == 5) {
                CHECK(slice(*f, "UB", 0) == std::vector<double>{0, 200, 255});
                CHECK(slice(*f, "US", 0) == std::vector<double>{0, 40000, 65535});
                CHECK(slice(*f, "UI", 0) == std::vector<double>{0, 3e9, 4294967295.0});
                CHECK(slice(*f, "I64", 0) == std::vector<double>{-9007199254740992.0, -1, 9007199254740992.0});
                // Half of 2^64 is 2^63, which a double holds exactly.
                CHECK(slice(*f, "U64", 0) == std::vector<double>{0, 1, 9223372036854775808.0});
            }

            // NAME covers len of 5, so all of "hello" comes back.
            CHECK(*f->read_u8("NAME") == std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'});
            // TIMES spans all three records of x, 9 bytes together, and the embedded zero byte is
            // kept.
            CHECK(*f->read_u8("TIMES") == std::vector<std::uint8_t>{'t', '0', 0, 'a', 'b', 'c', 'd', 'e', 'f'});
            // The stored byte comes back as is: -128 as 0x80.
            CHECK(*f->read_u8("B") == std::vector<std::uint8_t>{0x80, 0, 127});
            // INT values that fit in a byte are accepted.
            CHECK(*f->read_u8("R1") == std::vector<std::uint8_t>{10, 20, 30});
            CHECK(f->read_u8("S").error().kind == ErrorKind::NetCdf);  // -32768 is no byte

            CHECK(*f->global_attr_f64("DX") == 3000.5);
            // Only the first of N's two values is returned.
            CHECK(*f->global_attr_f64("N") == -7);
            CHECK(*f->global_attr_f64("AFTER") == 2.5);
            CHECK(f->has_var("R1"));
            // Variable names are matched case-sensitively, unlike the catalog lookup.
            CHECK_FALSE(f->has_var("r1"));
        }
    }
}

TEST_CASE("adding a slice into values, or reading it piece by piece, equals reading it whole") {
    // The sample's variables, and a record variable long enough to be added
    // in several pieces on the pool.
    TFile file = sample(5);
    // The long dimension is 3 × 16384 + 5 = 49157 elements. many covers only two of the three
    // records, so build writes zeros for the third.
    file.dims.push_back({"long", 3 * 16384 + 5});
    std::vector<double> many;
    for (int i = 0; i < 2 * (3 * 16384 + 5); ++i) many.push_back(std::sin(i) * 100.0);
    file.vars.push_back({"LONG", {0, 5}, FLOAT, many});
    file.numrecs = 3;
    const auto bytes = build(file);
    TempFile tmp(bytes);
    auto opened = ClassicNetcdfFile::open(tmp.path.string());
    REQUIRE(opened.has_value());
    const ClassicNetcdfFile& f = **opened;
    // One and two threads must give identical sums.
    for (std::size_t threads : {1u, 2u}) {
        parallel::set_num_threads(threads);
        for (const char* name : {"F", "D", "B", "S", "I", "SCALAR", "FIXT", "R3", "RS", "R1", "P", "U64", "LONG"}) {
            for (std::size_t t : {0u, 1u}) {
                CAPTURE(name);
                CAPTURE(t);
                const std::vector<double> values = slice(f, name, t);
                std::vector<double> into(values.size()), want(values.size());
                for (std::size_t i = 0; i < into.size(); ++i) {
                    // into starts with distinct values so that the test checks addition rather
                    // than overwriting. At i = 4 the result must be -2 + values[4].
                    into[i] = 0.25 * static_cast<double>(i) - 3.0;
                    want[i] = into[i] + values[i];
                }
                auto n = f.add_f64_slice(name, t, into);
                REQUIRE(n.has_value());
                CHECK(*n == values.size());
                CHECK(into == want);
                // A buffer of another length is left alone.
                std::vector<double> other(values.size() + 1, 7.0);
                // A mismatched length still reports the slice size, while the buffer stays as it
                // was.
                CHECK(*f.add_f64_slice(name, t, other) == values.size());
                CHECK(other == std::vector<double>(values.size() + 1, 7.0));
                // Pieces of growing sizes, across record boundaries of the
                // variables read whole.
                auto src = f.slice_source(name, t);
                REQUIRE(src.has_value());
                REQUIRE((*src)->size() == values.size());
                std::vector<double> pieces(values.size());
                // Piece lengths 1, 4, 13, 40, 121 and so on start at 0, 1, 5, 18, 58. The min
                // clips the last piece to the end.
                for (std::size_t first = 0, step = 1; first < pieces.size(); first += step, step = step * 3 + 1) {
                    REQUIRE((*src)->read(first, std::min(step, pieces.size() - first), pieces.data() + first));
                }
                CHECK(pieces == values);
            }
        }
    }
    parallel::set_num_threads(0);
    std::vector<double> into(6);
    // The same three failures for both entry points: an unknown name, a char variable, and a time
    // index past the three records.
    CHECK(f.add_f64_slice("nope", 0, into).error().kind == ErrorKind::VarNotFound);
    CHECK(f.add_f64_slice("NAME", 0, into).error().kind == ErrorKind::NetCdf);
    CHECK(f.add_f64_slice("R3", 5, into).error().kind == ErrorKind::NetCdf);
    CHECK(f.slice_source("nope", 0).error().kind == ErrorKind::VarNotFound);
    CHECK(f.slice_source("NAME", 0).error().kind == ErrorKind::NetCdf);
    CHECK(f.slice_source("R3", 5).error().kind == ErrorKind::NetCdf);
}

TEST_CASE("errors name what is wrong") {
    const auto bytes = build(sample(2));
    auto f = from_memory(bytes);
    struct Case {
        Result<double> got;
        ErrorKind kind;
        std::string message;
    };
    // A missing attribute's message is its bare name, while the others spell out the cause.
    for (auto& [got, kind, message] : std::vector<Case>{
             {f->global_attr_f64("TITLE"), ErrorKind::AttrType, "'TITLE' is not numeric"},
             {f->global_attr_f64("DY"), ErrorKind::AttrNotFound, "DY"},
             {f->global_attr_f64("EMPTY"), ErrorKind::NetCdf, "attribute 'EMPTY' has no values"},
         }) {
        REQUIRE_FALSE(got.has_value());
        CHECK(got.error().kind == kind);
        CHECK(got.error().message == message);
    }
    // Index 3 equals the record count, so it is the first one out of range. The message includes
    // the shape.
    auto out = f->read_f64_slice("R3", 3);
    REQUIRE_FALSE(out.has_value());
    CHECK(out.error().kind == ErrorKind::NetCdf);
    CHECK(out.error().message == "time_index 3 out of range for variable `R3` shape [3, 2, 3]");
    CHECK(f->read_f64_slice("missing", 0).error().kind == ErrorKind::VarNotFound);
    CHECK(f->read_f64_slice("missing", 0).error().message == "missing");
    CHECK(f->read_f64_slice("NAME", 0).error().kind == ErrorKind::NetCdf);

    // A char variable with no dimensions cannot be read as bytes and fails as DimMismatch rather
    // than NetCdf.
    TFile scalar_char = sample(1);
    scalar_char.vars.push_back({"C0", {}, CHAR, {}, {}, "z"});
    auto g = from_memory(build(scalar_char));
    CHECK(g->read_u8("C0").error().kind == ErrorKind::DimMismatch);
    CHECK(g->read_u8("C0").error().message == "char variable `C0` has no shape");
}

TEST_CASE("record layout: lone record variable, fixed Time, streaming record count, no records") {
    // One SHORT record variable of 3 values: records are 6 bytes apart, not 8.
    TFile one;
    one.version = 1;
    one.numrecs = 4;
    one.dims = {{"t", 0}, {"x", 3}};
    one.vars = {{"V", {0, 1}, SHORT, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}};
    // Record 3 starts 3 × 6 bytes after record 0 and holds 10, 11, 12.
    CHECK(slice(*from_memory(build(one)), "V", 3) == std::vector<double>{10, 11, 12});

    // A fixed first dimension named exactly Time slices like the record one.
    TFile fixed;
    fixed.dims = {{"Time", 2}, {"x", 3}};
    fixed.vars = {{"V", {0, 1}, INT, {1, 2, 3, 4, 5, 6}}};
    auto ft = from_memory(build(fixed));
    CHECK(slice(*ft, "V", 1) == std::vector<double>{4, 5, 6});
    // Time has length 2 here, so index 2 is out of range, as a record index would be.
    CHECK(ft->read_f64_slice("V", 2).error().message == "time_index 2 out of range for variable `V` shape [2, 3]");

    for (int version : {1, 2, 5}) {
        TFile s = sample(version);
        s.streaming = true;
        // The header's record count is all ones, yet the reader still finds 3 records.
        auto g = from_memory(build(s));
        CHECK(g->dataset_shape("R3")->at(0) == 3);
        CHECK(slice(*g, "RS", 2) == std::vector<double>{7, 8, 9});
    }

    TFile empty;
    empty.dims = {{"t", 0}};
    empty.vars = {{"R", {0}, DOUBLE, {}}};
    // Zero records: the first dimension has length 0, and slice 0 is empty rather than an error.
    auto e = from_memory(build(empty));
    CHECK(e->dataset_shape("R")->at(0) == 0);
    CHECK(slice(*e, "R", 0).empty());
}

TEST_CASE("damaged headers fail as NetCdf errors") {
    // Keeps F, D, B and S, all fixed variables.
    TFile small = sample(5);
    small.vars.resize(4);
    small.numrecs = 1;
    for (int version : {1, 2, 5}) {
        CAPTURE(version);
        small.version = version;
        std::size_t header_size = 0;
        const auto bytes = build(small, &header_size);
        // Truncated at every length that cuts the header or the data (the
        // last two bytes only pad S).
        for (std::size_t n = 0; n + 2 < bytes.size(); ++n) {
            CAPTURE(n);
            auto r = ClassicNetcdfFile::open_header_bytes(bytes.data(), n, n);
            REQUIRE_FALSE(r.has_value());
            CHECK(r.error().kind == ErrorKind::NetCdf);
            if (n < header_size) {
                // With the true file size but a header cut short, parsing has to notice it ran out
                // of header bytes.
                auto h = ClassicNetcdfFile::open_header_bytes(bytes.data(), n, bytes.size());
                REQUIRE_FALSE(h.has_value());
                CHECK(h.error().kind == ErrorKind::NetCdf);
            }
        }
        // Flipped bytes: opening may succeed, but nothing may crash, and every
        // failure is an error value.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
                auto copy = bytes;
                copy[i] ^= flip;
                auto r = ClassicNetcdfFile::open_header_bytes(copy.data(), copy.size(), copy.size());
                if (!r) {
                    CHECK(r.error().kind == ErrorKind::NetCdf);
                    continue;
                }
                // Reads results are discarded. Only returning at all, for every variable of the
                // damaged file, is checked.
                for (const auto& name : classic_variable_names(**r)) {
                    (void)(*r)->read_f64_slice(name, 0);
                    (void)(*r)->read_u8(name);
                }
            }
        }
    }
}

TEST_CASE("huge counts and impossible layouts are refused before allocating") {
    // Writes the magic, then each word at count width, and zero-fills to 1024 bytes so that the
    // refusal comes from a count, not from a short buffer.
    auto header = [](int version, std::vector<std::uint64_t> words) {
        Bytes h{version, {'C', 'D', 'F', static_cast<std::uint8_t>(version)}};
        for (std::uint64_t w : words) h.count(w);
        h.b.resize(1024, 0);
        return h.b;
    };
    // big is 2^31 and huge is 2^63 - 1.
    const std::uint64_t big = std::uint64_t{1} << 31;
    const std::uint64_t huge = ~std::uint64_t{0} >> 1;
    // numrecs, the dimension tag and count, then a name length.
    for (const auto& [version, words] : std::vector<std::pair<int, std::vector<std::uint64_t>>>{
             {1, {0, 0x0A, 1, big}},         // a dimension name of 2 GiB
             {1, {0, 0x0A, 0xFFFFFFFF, 1}},  // 4 billion dimensions
             {5, {0, 0x0A, 1, huge}},        // a name length near 2^63
             {5, {0, 0x0A, huge, 1}},        // a dimension count near 2^63
             {2, {0, 0, 0, 0x0C, big}},      // 2^31 global attributes
             {1, {0, 0x0D, 1}},              // an unknown list tag
             {1, {0, 0, 5}},                 // ABSENT with a count
         }) {
        CAPTURE(version);
        const auto bytes = header(version, words);
        auto r = ClassicNetcdfFile::open_header_bytes(bytes.data(), bytes.size(), bytes.size());
        REQUIRE_FALSE(r.has_value());
        CHECK(r.error().kind == ErrorKind::NetCdf);
    }

    struct Case {
        const char* what;
        TFile file;
        std::size_t at;
        std::uint8_t byte;
    };
    // A CDF-2 file with one dimension x of 1 and one DOUBLE, no records. Its header is 84 bytes,
    // with the begin in bytes 76 to 83.
    TFile one{2, {{"x", 1}}, {}, {{"V", {0}, DOUBLE, {1}}}, 0};
    TFile two_unlimited{2, {{"a", 0}, {"b", 0}}, {}, {}, 0};
    TFile rec_second{2, {{"t", 0}, {"x", 2}}, {}, {{"V", {1, 0}, DOUBLE, {}}}, 0};
    TFile bad_dimid{2, {{"x", 2}}, {}, {{"V", {0}, DOUBLE, {1, 2}}}, 0};
    TFile ubyte_in_cdf2{2, {{"x", 2}}, {}, {{"V", {0}, UBYTE, {1, 2}}}, 0};
    // Byte positions in these CDF-2 headers: magic 0, numrecs 4, dimension
    // length 24, the variable's dimension id 56, its begin offset 76.
    constexpr std::size_t kNone = ~std::size_t{0};
    // Byte 24 is the high byte of x's length, making it 0x7F000001. Byte 83 is the low byte of the
    // begin, making it 16, inside the 84-byte header. Byte 59 sets the dimension id to 9 when only
    // one dimension exists.
    for (const auto& [what, file, at, byte] : std::vector<Case>{
             {"dimension of 2^39 doubles", one, 24, 0x7F},
             {"numrecs past the stored records", sample(2), 4, 0x40},
             {"begin inside the header", one, 83, 0x10},
             {"dimension id out of range", bad_dimid, 59, 9},
             {"version 3", one, 3, 3},
             {"two unlimited dimensions", two_unlimited, kNone, 0},
             {"record dimension not first", rec_second, kNone, 0},
             {"extended type before CDF-5", ubyte_in_cdf2, kNone, 0},
         }) {
        CAPTURE(what);
        auto bytes = build(file);
        // kNone leaves the bytes as built, because the described layout is itself refused.
        if (at != kNone) bytes.at(at) = byte;
        auto r = ClassicNetcdfFile::open_header_bytes(bytes.data(), bytes.size(), bytes.size());
        REQUIRE_FALSE(r.has_value());
        CHECK(r.error().kind == ErrorKind::NetCdf);
    }
}

TEST_CASE("a begin moved into the previous variable's data is refused") {
    // Two fixed variables; one bit flipped in the second's begin makes it
    // point into the first's values, which a trusting reader returns as its own.
    for (int version : {1, 2, 5}) {
        CAPTURE(version);
        // A and B are 4 floats each, so B begins 16 bytes after A.
        TFile file{version, {{"x", 4}}, {}, {{"A", {0}, FLOAT, {0.1, 0.1, 0.1, 0.1}}, {"B", {0}, FLOAT, {1, 1, 1, 1}}}};
        std::size_t header_size = 0;
        const auto bytes = build(file, &header_size);
        const std::uint64_t a_begin = header_size, b_begin = header_size + 16;
        int flipped = 0;
        // Only flips that land B's begin in [a_begin, b_begin) are tried. flipped confirms that at
        // least one bit did.
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint64_t moved = b_begin ^ (std::uint64_t{1} << bit);
            if (moved < a_begin || moved >= b_begin) continue;
            auto copy = bytes;
            // The begin is the last field of the header, so its low byte sits just before
            // header_size in every version.
            copy[header_size - 1] ^= static_cast<std::uint8_t>(1u << bit);  // low byte of B's begin
            auto r = ClassicNetcdfFile::open_header_bytes(copy.data(), copy.size(), copy.size());
            REQUIRE_FALSE(r.has_value());
            CHECK(r.error().kind == ErrorKind::NetCdf);
            CHECK(r.error().message == "variable `B` begins at byte " + std::to_string(moved) +
                                           ", inside the data of `A`, which ends at byte " + std::to_string(b_begin));
            ++flipped;
        }
        CHECK(flipped > 0);
    }
}

TEST_CASE("the data layout must be the one the format prescribes") {
    // Fixed F, G then record variables R1 (4 bytes a record), R2 (6 bytes, padded to 8).
    auto base = [](int version) {
        return TFile{version,
                     {{"t", 0}, {"x", 3}, {"two", 2}},
                     {},
                     {{"F", {1}, FLOAT, {1, 2, 3}},
                      {"G", {2}, SHORT, {4, 5}},
                      {"R1", {0}, INT, {6, 7}},
                      {"R2", {0, 1}, SHORT, {8, 9, 10, 11, 12, 13}}},
                     2};
    };
    for (int version : {1, 2, 5}) {
        CAPTURE(version);
        // Only the header size is kept, for the offsets below.
        std::size_t h = 0;
        (void)build(base(version), &h);
        // Natural begins: F h, G h+12, R1 h+16, R2 h+20; records 12 bytes apart.
        struct Case {
            const char* what;
            std::size_t var;
            std::optional<std::uint64_t> begin, vsize;
            std::string message;
        };
        // In the gap case R2 sits at h+24 while the stride is 12: relative to the record start at
        // h+16 it needs 8 + 8 = 16 bytes. G's correct vsize is 2 shorts = 4. F's is 12, so the
        // all-ones cap is refused.
        for (const auto& c : std::vector<Case>{
                 {"fixed variables out of order", 0, h + 12, {},
                  "variable `G` begins at byte " + std::to_string(h + 12)},
                 {"first variable inside the header", 0, h - 4, {}, "inside the header, which ends at byte"},
                 {"record data inside fixed data", 2, h + 14, {}, "inside the data of `G`"},
                 {"record variables overlapping", 3, h + 18, {}, "inside the data of `R1`"},
                 {"gap between record variables", 3, h + 24, {}, "record variables take 16 bytes of each record"},
                 {"fixed vsize off by 4", 1, {}, 8, "variable `G` has vsize 8, expected 4 for its shape and type"},
                 {"record vsize unpadded beside another", 3, {}, 6, "variable `R2` has vsize 6, expected 8"},
                 {"capped vsize for a small variable", 0, {}, 0xFFFFFFFFu, "variable `F` has vsize 4294967295"},
             }) {
            CAPTURE(c.what);
            TFile file = base(version);
            file.vars[c.var].begin = c.begin;
            file.vars[c.var].vsize = c.vsize;
            const auto bytes = build(file);
            auto r = ClassicNetcdfFile::open_header_bytes(bytes.data(), bytes.size(), bytes.size());
            REQUIRE_FALSE(r.has_value());
            CHECK(r.error().kind == ErrorKind::NetCdf);
            CHECK_MESSAGE(r.error().message.find(c.message) != std::string::npos, r.error().message);
        }

        // Aligning writers leave gaps after the header and between fixed variables.
        TFile gaps = base(version);
        // Keeps F and G, both fixed; G starts 8 bytes after F's 12 bytes end.
        gaps.vars.resize(2);
        gaps.vars[0].begin = h + 64;
        gaps.vars[1].begin = h + 64 + 12 + 8;
        auto g = from_memory(build(gaps));
        CHECK(slice(*g, "G", 0) == std::vector<double>{4, 5});

        // A lone record variable: writers give its vsize padded or not; its
        // records are unpadded either way.
        for (std::uint64_t vs : {6u, 8u}) {
            TFile lone = base(version);
            // Removes R1, so vars[2] is now R2, the lone record variable. At t = 1 its second
            // 6-byte record holds 11, 12, 13.
            lone.vars.erase(lone.vars.begin() + 2);
            lone.vars[2].vsize = vs;
            lone.numrecs = 2;
            auto l = from_memory(build(lone));
            CHECK(slice(*l, "R2", 1) == std::vector<double>{11, 12, 13});
        }
    }

    // A variable too large for a 32-bit vsize: CDF-1/2 store 2^32-1 (only
    // that), CDF-5 the size itself.
    for (int version : {1, 2, 5}) {
        CAPTURE(version);
        // 2^30 + 1 floats take 2^32 + 4 bytes, one word past the 32-bit range.
        TFile big{version, {{"n", (std::uint64_t{1} << 30) + 1}}, {}, {{"BIG", {0}, FLOAT, {}}}};
        std::size_t h = 0;
        const auto header = build(big, &h, true);
        const std::uint64_t size = h + (std::uint64_t{1} << 32) + 4;
        // The header is enough: the size passed to the reader covers the data without writing it.
        CHECK(ClassicNetcdfFile::open_header_bytes(header.data(), header.size(), size).has_value());
        // The wrong values: all ones in CDF-5, which has room for the true size, and the size's
        // low 32 bits, 4, in CDF-1 and CDF-2.
        big.vars[0].vsize = version == 5 ? 0xFFFFFFFFu : 4u;
        const auto wrong = build(big, nullptr, true);
        auto r = ClassicNetcdfFile::open_header_bytes(wrong.data(), wrong.size(), size);
        REQUIRE_FALSE(r.has_value());
        CHECK(r.error().message.find("has vsize") != std::string::npos);
    }
}

TEST_CASE("names appear once in each list") {
    // A damaged name equal to another would hand out the other's data.
    TFile vars{2, {{"x", 2}}, {}, {{"T", {0}, FLOAT, {1, 2}}, {"T", {0}, FLOAT, {3, 4}}}};
    TFile dims{2, {{"x", 2}, {"x", 3}}, {}, {{"V", {1}, FLOAT, {1, 2, 3}}}};
    TFile gatts{2, {}, {{"DX", FLOAT, {1}}, {"DX", FLOAT, {2}}}, {}};
    TFile vatts{2,
                {{"x", 2}},
                {},
                {{"V", {0}, SHORT, {1, 2}, {{"scale_factor", FLOAT, {2}}, {"scale_factor", FLOAT, {3}}}}}};
    // Each list is checked for repeats: variables, dimensions, global attributes and a variable's
    // attributes.
    for (const auto& [file, message] : std::vector<std::pair<TFile, std::string>>{
             {vars, "variable `T` appears twice"},
             {dims, "dimension `x` appears twice"},
             {gatts, "attribute 'DX' of the file appears twice"},
             {vatts, "attribute 'scale_factor' of variable `V` appears twice"},
         }) {
        const auto bytes = build(file);
        auto r = ClassicNetcdfFile::open_header_bytes(bytes.data(), bytes.size(), bytes.size());
        REQUIRE_FALSE(r.has_value());
        CHECK(r.error().kind == ErrorKind::NetCdf);
        CHECK(r.error().message == message);
    }
}

TEST_CASE("files on disk: missing, or cut inside a long header") {
    auto r = ClassicNetcdfFile::open("/nonexistent/x.nc");
    REQUIRE_FALSE(r.has_value());
    CHECK(r.error().kind == ErrorKind::NetCdf);
    // The message includes the path that failed.
    CHECK(r.error().message.find("/nonexistent/x.nc") != std::string::npos);

    TFile file = sample(2);
    file.gatts.push_back({"BIG", CHAR, {}, std::string(70000, 'x')});
    auto bytes = build(file);
    // 69000 bytes ends inside the 70000-byte attribute, so the file ends while the header is still
    // being read.
    bytes.resize(69000);
    TempFile tmp(bytes);
    auto cut = ClassicNetcdfFile::open(tmp.path.string());
    REQUIRE_FALSE(cut.has_value());
    CHECK(cut.error().kind == ErrorKind::NetCdf);
}

TEST_CASE("shared real files") {
    const fs::path dir = fs::path(WRF_SHARED_DATA) / "wrf";
    // Without the shared data the case passes without checking anything.
    if (!fs::exists(dir / "salem_wrf_d01_allvars_cropped_cdf1.nc")) return;
    auto open = [&](const char* name) {
        auto r = ClassicNetcdfFile::open((dir / name).string());
        REQUIRE_MESSAGE(r.has_value(), r.error().message);
        return std::move(*r);
    };
    auto cdf1 = open("salem_wrf_d01_allvars_cropped_cdf1.nc");
    auto cdf5 = open("salem_wrf_d01_allvars_cropped_cdf5.nc");
    auto cdf2 = open("wrfpython_ci_test_file_cdf2.nc");
    auto metgrid = open("xwrfdata_met_em.d01.2005-08-28_12-00-00.nc");

    CHECK(*cdf1->dataset_shape("T") == std::vector<std::size_t>{4, 27, 8, 10});
    CHECK(*cdf2->dataset_shape("T") == std::vector<std::size_t>{4, 14, 48, 48});
    CHECK(*metgrid->dataset_shape("TT") == std::vector<std::size_t>{1, 30, 42, 42});
    CHECK(*cdf1->dataset_shape("COSALPHA") == std::vector<std::size_t>{8, 10});
    CHECK(*cdf1->global_attr_f64("DX") == 30000.0);
    CHECK(*cdf2->global_attr_f64("DX") == 10000.0);

    struct Probe {
        const ClassicNetcdfFile* file;
        const char* var;
        std::size_t t;
        std::size_t index;
        float value;
    };
    // Each probe gives a file, variable, record, flat index within the slice, and the expected
    // float value.
    for (const auto& p : std::vector<Probe>{{cdf1.get(), "T", 0, 0, 17.68896f},
                                            {cdf1.get(), "T", 3, 27 * 8 * 10 - 1, 179.99219f},
                                            {cdf2.get(), "T", 0, 0, 1.2799278f},
                                            {cdf2.get(), "T", 3, 14 * 48 * 48 - 1, 42.477474f},
                                            {metgrid.get(), "TT", 0, 0, 282.83868f},
                                            {metgrid.get(), "TT", 0, 30 * 42 * 42 - 1, 210.35382f}}) {
        CAPTURE(p.var);
        CHECK(slice(*p.file, p.var, p.t).at(p.index) == p.value);
    }
    const auto times = *cdf2->read_u8("Times");
    // The first 19 bytes form the first record's timestamp text, and all four records take 19
    // bytes each.
    CHECK(std::string(times.begin(), times.begin() + 19) == "2005-08-28_12:00:00");
    CHECK(times.size() == 4 * 19);

    // The CDF-1 and CDF-5 copies hold the same data in different layouts.
    const auto names = classic_variable_names(*cdf1);
    // Both files list the same 147 variables in the same order.
    CHECK(names.size() == 147);
    CHECK(names == classic_variable_names(*cdf5));
    for (const auto& name : names) {
        CAPTURE(name);
        // Times is char data, so it is compared as bytes; every other variable is compared slice
        // by slice over four time indices.
        if (name == "Times") {
            CHECK(*cdf1->read_u8(name) == *cdf5->read_u8(name));
            continue;
        }
        const auto shape = *cdf1->dataset_shape(name);
        CHECK(shape == *cdf5->dataset_shape(name));
        for (std::size_t t = 0; t < 4; ++t) CHECK(slice(*cdf1, name, t) == slice(*cdf5, name, t));
    }
}
