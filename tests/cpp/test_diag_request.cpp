#include <doctest/doctest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>

#include "diag/cache.hpp"
#include "diag/inputs.hpp"
#include "file/grid.hpp"
#include "shared_data.hpp"

using namespace wrf;

namespace {

Result<SharedField> missing(WrfFile&, std::size_t) { return fail(ErrorKind::VarNotFound, "NOPE"); }

}  // namespace

TEST_CASE("fetch reads in order and stops at the first failure") {
    auto file = open_shared_wrf("wrfpython_ci_test_file_cdf2.nc");
    if (!file) return;
    auto in = diag::fetch(*file, 0, &WrfFile::full_pressure, grid::HeightAglPoints::of, &WrfFile::qvapor);
    REQUIRE(in);
    const auto& [p, z, q] = *in;
    CHECK(p->size() == file->nz() * file->ny() * file->nx());
    CHECK(z.size() == p->size());
    CHECK(q == file->qvapor(0).value());  // the cached array itself, not a copy

    int calls = 0;
    auto counted = [&](WrfFile& f, std::size_t t) {
        ++calls;
        return f.psfc(t);
    };
    auto failed = diag::fetch(*file, 0, counted, missing, counted);
    REQUIRE_FALSE(failed);
    CHECK(failed.error().message == "NOPE");
    CHECK(calls == 1);
}

TEST_CASE("cached products: one computation per key, exact length, no key no storing") {
    auto file = open_shared_wrf("wrfpython_ci_test_file_cdf2.nc");
    if (!file) return;
    file->prepare_cache_for_time(0);
    int computed = 0;
    auto make = [&](std::size_t n) {
        return [&computed, n]() -> Result<std::vector<double>> {
            ++computed;
            return std::vector<double>(n, 1.0);
        };
    };
    const std::string key = diag::key_join("test_stack", "ml", diag::key_bits(3000.0), diag::key_lake(std::nullopt));
    CHECK(key == "test_stack_ml_40a7700000000000_none");

    auto a = diag::cached_product(*file, key, 4, make(4));
    auto b = diag::cached_product(*file, key, 4, make(4));
    REQUIRE(a);
    REQUIRE(b);
    CHECK(*a == *b);
    CHECK(computed == 1);

    // A list of another length under the key is not this product.
    auto c = diag::cached_product(*file, key, 6, make(6));
    REQUIRE(c);
    CHECK((*c)->size() == 6);
    CHECK(computed == 2);

    auto d = diag::cached_product(*file, std::nullopt, 4, make(4));
    auto e = diag::cached_product(*file, std::nullopt, 4, make(4));
    CHECK(computed == 4);
    CHECK(*d != *e);

    auto failing = diag::cached_product(*file, std::string("test_failing"), 4,
                                        []() -> Result<std::vector<double>> { return fail(ErrorKind::Compute, "x"); });
    CHECK_FALSE(failing);
    CHECK(file->cached_field("test_failing") == nullptr);
}

TEST_CASE("key parts") {
    CHECK(diag::key_lake(50.0) == diag::key_bits(50.0));
    CHECK(diag::key_lake(0.0) == "none");
    CHECK(diag::key_lake(-1.0) == "none");
    CHECK(diag::key_lake(std::numeric_limits<double>::quiet_NaN()) == "none");
    CHECK(diag::key_bits(-0.0) != diag::key_bits(0.0));
}

TEST_CASE("finite options") {
    CHECK(diag::finite_option(std::nullopt, "top_m").value() == std::nullopt);
    CHECK(diag::finite_option(2500.0, "top_m").value() == 2500.0);
    auto nan = diag::finite_option(std::numeric_limits<double>::quiet_NaN(), "top_m");
    REQUIRE_FALSE(nan);
    CHECK(nan.error().display() == "invalid parameter: top_m must be a finite number, got nan");
}
