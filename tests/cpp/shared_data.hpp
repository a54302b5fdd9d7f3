#pragma once
// Opening the team's shared WRF files in doctests: null when the data folder
// is absent, so that a test skips rather than fails outside this setup.
#include <doctest/doctest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "file/wrf_file.hpp"

inline std::unique_ptr<wrf::WrfFile> open_shared_wrf(const std::string& name) {
    const std::string path = std::string(WRF_SHARED_DATA) + "/wrf/" + name;
    if (!std::filesystem::exists(path)) {
        MESSAGE("shared data absent, skipped");
        return nullptr;
    }
    auto opened = wrf::WrfFile::open(path);
    REQUIRE(opened);
    return std::move(*opened);
}
