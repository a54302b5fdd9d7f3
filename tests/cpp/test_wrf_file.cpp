#include <doctest/doctest.h>

#include <filesystem>
#include <vector>
#include <string>

#include "file/wrf_file.hpp"

using namespace wrf;

namespace {
std::string shared_file(const char* name) {
    const std::string path = std::string(WRF_SHARED_DATA) + "/wrf/" + name;
    return std::filesystem::exists(path) ? path : std::string();
}
}  // namespace

TEST_CASE("the field cache belongs to one time and keeps the first stored array") {
    const std::string path = shared_file("wrfpython_ci_test_file_cdf2.nc");
    if (path.empty()) {
        MESSAGE("shared data absent; skipped");
        return;
    }
    auto opened = WrfFile::open(path);
    REQUIRE(opened.has_value());
    WrfFile& f = **opened;
    REQUIRE(f.nt() >= 2);

    f.prepare_cache_for_time(0);
    auto first = f.store_cached_field("x_0", {1.0, 2.0});
    auto again = f.store_cached_field("x_0", {9.0});
    CHECK(again == first);  // the earlier array wins, the new values are dropped
    CHECK(*f.cached_field("x_0") == std::vector<double>{1.0, 2.0});
    f.replace_cached_field("x_0", {3.0});
    CHECK(*f.cached_field("x_0") == std::vector<double>{3.0});

    auto theta0 = f.full_theta(0);
    REQUIRE(theta0.has_value());
    CHECK(f.cached_field("theta_0") == *theta0);  // shared, not copied

    f.prepare_cache_for_time(1);
    CHECK(f.cached_field("x_0") == nullptr);
    CHECK(f.cached_field("theta_0") == nullptr);
    CHECK((*theta0)->size() == f.nz() * f.ny() * f.nx());  // holders keep their arrays
    f.store_cached_field("y_1", {1.0});
    f.prepare_cache_for_time(1);  // same time: entries stay
    CHECK(f.cached_field("y_1") != nullptr);
}

TEST_CASE("sizes, staggered sizes and spacing of a real file") {
    const std::string path = shared_file("wrfpython_ci_test_file_cdf2.nc");
    if (path.empty()) return;
    auto f = WrfFile::open(path);
    REQUIRE(f.has_value());
    CHECK((*f)->nx_stag() == (*f)->nx() + 1);
    CHECK((*f)->ny_stag() == (*f)->ny() + 1);
    CHECK((*f)->nz_stag() == (*f)->nz() + 1);
    CHECK((*f)->dx() > 0.0);
    auto times = (*f)->times();
    REQUIRE(times.has_value());
    CHECK(times->size() == (*f)->nt());
}

TEST_CASE("both readers keep the reader contract alike: one file as classic and netCDF-4") {
    const std::string classic = shared_file("wrfpython_ci_test_file_cdf2.nc");
    const std::string hdf5 = shared_file("wrfpython_ci_test_file.nc");
    if (classic.empty() || hdf5.empty()) return;
    std::vector<std::vector<double>> added;
    for (const std::string& path : {classic, hdf5}) {
        CAPTURE(path);
        auto opened = WrfFile::open(path);
        REQUIRE(opened.has_value());
        const WrfFile& f = **opened;
        CHECK(*f.dataset_shape("T") == std::vector<std::size_t>{4, 14, 48, 48});
        // A 1-D variable on the time dimension is returned whole at any time.
        CHECK(f.read_f64_slice("XTIME", 3)->size() == 4);
        CHECK(f.read_f64_slice("XTIME", 9)->size() == 4);
        CHECK(f.read_u8("Times")->size() == 4 * 19);
        CHECK(f.has_var("T"));
        CHECK_FALSE(f.has_var("t"));

        // add_var_into: the slice added in place, or `into` left alone.
        const auto slice = *f.read_f64_slice("T", 2);
        std::vector<double> into(slice.size(), 0.5), other(7, 1.0);
        CHECK(*f.add_var_into("T", 2, into) == slice.size());
        bool sums = true;
        for (std::size_t i = 0; i < slice.size(); ++i) sums = sums && into[i] == 0.5 + slice[i];
        CHECK(sums);
        CHECK(*f.add_var_into("T", 2, other) == slice.size());
        CHECK(other == std::vector<double>(7, 1.0));
        added.push_back(into);

        struct Case {
            ErrorKind got, kind;
            std::string message, want;
        };
        auto kind_of = [](const auto& r) { return r.error().kind; };
        auto text_of = [](const auto& r) { return r.error().message; };
        std::vector<double> scratch(4);
        const auto shape = f.dataset_shape("NOPE");
        const auto read = f.read_f64_slice("NOPE", 0);
        const auto bytes = f.read_u8("NOPE");
        const auto add = f.add_var_into("NOPE", 0, scratch);
        const auto absent = f.global_attr_f64("NOPE");
        const auto text = f.global_attr_f64("TITLE");
        const auto late = f.read_f64_slice("T", 4);
        for (const auto& c : std::vector<Case>{
                 {kind_of(shape), ErrorKind::VarNotFound, text_of(shape), "NOPE"},
                 {kind_of(read), ErrorKind::VarNotFound, text_of(read), "NOPE"},
                 {kind_of(bytes), ErrorKind::VarNotFound, text_of(bytes), "NOPE"},
                 {kind_of(add), ErrorKind::VarNotFound, text_of(add), "NOPE"},
                 {kind_of(absent), ErrorKind::AttrNotFound, text_of(absent), "NOPE"},
                 {kind_of(text), ErrorKind::AttrType, text_of(text), "'TITLE' is not numeric"},
             }) {
            CHECK(c.got == c.kind);
            CHECK(c.message == c.want);
        }
        CHECK(kind_of(late) == ErrorKind::NetCdf);
        CHECK(text_of(late).starts_with("time_index 4 out of range for "));
    }
    CHECK(added[0] == added[1]);
}
