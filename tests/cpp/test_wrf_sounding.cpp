// Model columns: validation, level aggregation, the buoyant area of a parcel,
// the locator's extent and the write that never leaves half a file.
#include <doctest/doctest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "ecape_summary.hpp"
#include "extract.hpp"
#include "native_sounding.hpp"
#include "write.hpp"

using namespace wrf::sounding;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

SoundingColumn column() {
    SoundingColumn c;
    c.pressure_hpa = {1000, 900, 800};
    c.height_m_msl = {100, 1000, 2000};
    c.temperature_c = {20, 12, 5};
    c.dewpoint_c = {15, 10, 0};
    c.u_ms = {1, 2, 3};
    c.v_ms = {0, 1, 2};
    return c;
}

}  // namespace

TEST_CASE("validation refuses what no column may hold, with the first failure's text") {
    struct Case {
        const char* what;
        void (*change)(SoundingColumn&);
        const char* message;  // empty: passes
    };
    const Case cases[] = {
        {"a valid column", [](SoundingColumn&) {}, ""},
        {"equal pressures", [](SoundingColumn& c) { c.pressure_hpa[1] = 1000; }, ""},
        {"dewpoint 0.1 above", [](SoundingColumn& c) { c.dewpoint_c[1] = 12.1; }, ""},
        {"omega of full length", [](SoundingColumn& c) { c.omega_pa_s = {0, 0.5, 1}; }, ""},
        {"one level", [](SoundingColumn& c) { c.pressure_hpa = {1000}; },
         "field `pressure_hpa` needs at least 2 values, got 1"},
        {"short omega", [](SoundingColumn& c) { c.omega_pa_s = {0}; },
         "field `omega_pa_s` length mismatch: expected 3, got 1"},
        {"short v before omega", [](SoundingColumn& c) { c.v_ms.pop_back(), c.omega_pa_s = {0}; },
         "field `v_ms` length mismatch: expected 3, got 2"},
        {"NaN height", [](SoundingColumn& c) { c.height_m_msl[2] = NaN; },
         "field `height_m_msl` contains invalid data: non-finite value at index 2"},
        {"pressure rising", [](SoundingColumn& c) { c.pressure_hpa[2] = 1013.25; },
         "field `pressure_hpa` contains invalid data: value increased from 900 to 1013.25 between levels 1 and 2"},
        {"height falling", [](SoundingColumn& c) { c.height_m_msl[1] = -3; },
         "field `height_m_msl` contains invalid data: value decreased from 100 to -3 between levels 0 and 1"},
        {"dewpoint above", [](SoundingColumn& c) { c.dewpoint_c[2] = 5.5; },
         "field `dewpoint_c` contains invalid data: dewpoint 5.5 C exceeds temperature 5 C at level 2"},
    };
    for (const auto& k : cases) {
        CAPTURE(k.what);
        SoundingColumn c = column();
        k.change(c);
        const auto ok = c.validate();
        if (*k.message == '\0') {
            CHECK(ok.has_value());
        } else {
            REQUIRE_FALSE(ok.has_value());
            CHECK(ok.error().display() == k.message);
        }
    }
}

TEST_CASE("a column becomes a profile with winds in knots and its station labels") {
    SoundingColumn c = column();
    c.metadata.time_label = "2024-05-20_12:00:00";
    c.metadata.latitude = 35.5;
    const auto p = c.to_profile();
    REQUIRE(p.has_value());
    CHECK(p->u[0] == doctest::Approx(1.9438444924406046));
    CHECK(p->station.station == "WRF");
    CHECK(p->station.time == "2024-05-20_12:00:00");
    CHECK(p->station.lat == 35.5);
    CHECK(std::isnan(p->station.lon));
}

TEST_CASE("levels aggregate by mean and by median, NaN sorting last") {
    // nz = 2, ny = 1, nx = 4.
    wrf::VarOutput out{{1, 4, 2, 3, 10, NaN, 30, 20}, {2, 1, 4}, "", ""};
    const std::vector<GridPoint> all{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    const auto median = aggregate_profile("x", out, all, true);
    REQUIRE(median.has_value());
    CHECK((*median)[0] == 2.5);  // even count: mean of the two middle values
    CHECK((*median)[1] == 25);   // 10, 20, 30, NaN
    const auto mean = aggregate_profile("x", out, {{0, 0}, {3, 0}}, false);
    CHECK((*mean)[0] == 2);
    CHECK((*mean)[1] == 15);
    out.shape = {8};
    const auto bad = aggregate_profile("height", out, all, false);
    REQUIRE_FALSE(bad.has_value());
    CHECK(bad.error().display() == "field `height` expected shape [nz, ny, nx], got [8]");
}

TEST_CASE("box method texts are exact") {
    CHECK(parse_box_method("mean") == BoxSoundingMethod::MeanProfile);
    CHECK(parse_box_method("median_profile") == BoxSoundingMethod::MedianProfile);
    CHECK(parse_box_method("most_unstable_column") == BoxSoundingMethod::MostUnstableColumn);
    CHECK_FALSE(parse_box_method("MEAN").has_value());
    CHECK_FALSE(parse_box_method(" mu").has_value());
}

TEST_CASE("longitudes average on the points' side of the date line") {
    CHECK(longitude_mean({10, 20}) == 15);
    CHECK(longitude_mean({179, -179}) == doctest::Approx(180).epsilon(1e-12));
    CHECK(longitude_mean({178, 179, -176}) == doctest::Approx(-179.0 - 2.0 / 3.0).epsilon(1e-12));
}

TEST_CASE("positive buoyancy counts only the positive part, up to the depth") {
    const std::vector<double> z{0, 1000, 2000, 3000};
    // Negative to positive across the first layer: a triangle of the positive part.
    CHECK(positive_buoyancy_to_depth({0, 1000}, {-0.1, 0.1}, 5, 3000) == doctest::Approx(0.1 / 2 * 500));
    // A depth above the profile's top sums the whole profile.
    CHECK(positive_buoyancy_to_depth(z, {0.1, 0.1, 0.1, 0.1}, 5, 10000) == doctest::Approx(300));
    // Cut inside a layer at the interpolated buoyancy.
    CHECK(positive_buoyancy_to_depth(z, {0, 0.2, 0.2, 0.2}, 5, 500) == doctest::Approx(500 * 0.05));
    CHECK(positive_buoyancy_to_depth({0}, {1}, 0.0, 3000) == 0);
    CHECK(std::isnan(positive_buoyancy_to_depth({0}, {1}, 10.0, 3000)));
}

TEST_CASE("entraining-parcel input needs three usable levels") {
    SoundingColumn c = column();
    const auto p = c.to_profile();
    REQUIRE(p.has_value());
    const auto in = ecape_profile_inputs(*p, 40.0);
    REQUIRE(in.has_value());
    CHECK(in->elevation == 40.0);
    CHECK(in->pressure[0] == 100000.0);
    CHECK(ecape_profile_inputs(*p, std::nullopt)->elevation == 100.0);
    c.pressure_hpa = {1000, 900};
    c.height_m_msl = {0, 900}, c.temperature_c = {20, 12}, c.dewpoint_c = {10, 5}, c.u_ms = {0, 0}, c.v_ms = {0, 0};
    CHECK_FALSE(ecape_profile_inputs(*c.to_profile(), std::nullopt).has_value());
}

TEST_CASE("the locator's extent") {
    SoundingLocation point;
    // At 60 degrees the longitude half-extent starts at 1.25 / 0.5 = 2.5, and the map's
    // aspect widens it to 1.25 * (480 / 466) / 0.5.
    const auto e = locator_extent(point, 60, 10);
    REQUIRE(e.has_value());
    CHECK((*e)[3] - 10 == doctest::Approx(1.25 * 1.0300429184549356 / 0.5));
    CHECK((*e)[2] - 60 == doctest::Approx(1.25));
    SoundingLocation box;
    box.box_half_lat = 0.1, box.box_half_lon = 0.1;
    const auto b = locator_extent(box, 0, 0);
    CHECK((*b)[2] >= 0.55);
    CHECK_FALSE(locator_extent(point, NaN, 0).has_value());
    // A box across the date line is centred between its bounds.
    box.box_half_lon = 10, box.box_bounds = std::array<double, 4>{-1, 170, 1, -170};
    const auto d = locator_extent(box, 0, 0);
    CHECK(((*d)[1] + (*d)[3]) / 2 == doctest::Approx(180));
    CHECK(box_mode(box));
    CHECK_FALSE(box_mode(point));
    point.selection = "Box_Mean";
    CHECK(box_mode(point));
}

TEST_CASE("values print with their unit, missing ones as --") {
    CHECK(fmt_unit(1234.4, "J/kg", 0) == "1234 J/kg");
    CHECK(fmt_unit(-0.04, "", 1) == "0.0");
    CHECK(fmt_unit(NaN, "m", 0) == "--");
}

TEST_CASE("the image is replaced in one step and a failed write leaves nothing") {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("wrf_sounding_write_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path out = dir / "s.png";
    std::ofstream(out) << "old contents, longer than the new";
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    REQUIRE(write_file_atomically(out, bytes).has_value());
    CHECK(fs::file_size(out) == 3);
    CHECK(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}) == 1);
    const auto failed = write_file_atomically(dir / "missing" / "s.png", bytes);
    REQUIRE_FALSE(failed.has_value());
    CHECK(failed.error().kind == SoundingErrorKind::Io);
    CHECK(failed.error().display() == "No such file or directory");
    fs::remove_all(dir);
}

TEST_CASE("the entraining parcels count heights from the column's ground") {
    // One moist, unstable column at sea level and 1500 m up: the same parcel above ground.
    SoundingColumn c;
    for (int k = 0; k < 40; ++k) {
        const double z = 25.0 + k * 300.0, t = 30 - 0.0065 * z;
        c.pressure_hpa.push_back(1000 * std::exp(-z / 8000.0));
        c.height_m_msl.push_back(z);
        c.temperature_c.push_back(t);
        c.dewpoint_c.push_back(t - (z < 1500 ? 3 : 20));
        c.u_ms.push_back(z / 1000);
        c.v_ms.push_back(2);
    }
    VerifiedEcapeParcelParams at[2];
    for (int n = 0; n < 2; ++n) {
        SoundingColumn d = c;
        for (double& z : d.height_m_msl) z += 1500.0 * n;
        const auto in = ecape_profile_inputs(*d.to_profile(), 1500.0 * n);
        REQUIRE(in.has_value());
        at[n] = verified_ecape_parcel(*in, EcapeParcelType::SurfaceBased);
    }
    if (!has_entraining_parcel_model()) {
        for (double v : at[0]) CHECK(std::isnan(v));
        return;
    }
    for (std::size_t k = 0; k < 8; ++k) {
        CAPTURE(k);
        CHECK(at[0][k] == at[1][k]);
    }
    CHECK(at[0][0] > 0);
    CHECK(at[0][7] < 13000);  // above ground
}
