/*
 * Checks the variable catalog VARS and its name lookup, the prefixes WrfError::display puts before
 * a message, and the UTF-8 repair helper, each against fixed expected values.
 */
#include <doctest/doctest.h>

#include <set>
#include <string>

#include "base/error.hpp"
#include "base/text.hpp"
#include "engine/variables.hpp"

using namespace wrf;

TEST_CASE("catalog names and aliases are unique and lower case") {
    CHECK(VARS.size() == 125);
    std::set<std::string> seen;
    for (const VarDef& row : VARS) {
        // Each row's name and aliases are gathered into one list by an immediately called lambda,
        // so the single set catches a repeat inside a row as well as across rows.
        for (std::string_view n : [&] {
                 std::vector<std::string_view> all{row.name};
                 all.insert(all.end(), row.aliases.begin(), row.aliases.end());
                 return all;
             }()) {
            CHECK(seen.insert(std::string(n)).second);
            CHECK(to_lower(n) == n);
        }
    }
}

TEST_CASE("lookup is case-insensitive and does not trim") {
    // Lookup folds the case of the query but keeps every other character: two different spellings
    // reach the same second row, while a leading space matches nothing.
    CHECK(get_var_def("PreSSure") == &VARS[0]);
    CHECK(get_var_def("p") == &VARS[1]);
    CHECK(get_var_def("pressure_pa") == &VARS[1]);
    CHECK(get_var_def(" pressure") == nullptr);
    CHECK(get_var_def("T\xE2\x84\xAA")->name == "temp");  // Kelvin sign lower-cases to k
}

TEST_CASE("error display prefixes") {
    CHECK(WrfError{ErrorKind::NetCdf, "x"}.display() == "NetCDF error: x");
    CHECK(WrfError{ErrorKind::Compute, "x"}.display() == "computation error: x");
    CHECK(WrfError{ErrorKind::InvalidParam, "x"}.display() == "invalid parameter: x");
}

TEST_CASE("utf-8 decoding replaces invalid bytes") {
    const unsigned char ok[] = {'a', 0xC3, 0xA9};
    CHECK(utf8_replace_invalid(ok, 3) == "a\xC3\xA9");
    const unsigned char bad[] = {'a', 0xFF, 'b', 0xE2, 0x84};
    // The lone 0xFF and the two-byte sequence cut off at the end each become one three-byte
    // replacement, while valid bytes pass through unchanged.
    CHECK(utf8_replace_invalid(bad, 5) == "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}
