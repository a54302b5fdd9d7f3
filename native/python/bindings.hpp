#pragma once
// What the register_*.cpp files of the module share.
#include <nanobind/nanobind.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "file/wrf_file.hpp"
#include "keywords.hpp"

namespace wrf::py {

// The Python object WrfFile: owns one open file for its whole life.
struct PyWrfFile {
    std::unique_ptr<WrfFile> file;
};

// Each area adds its names to the module; module.cpp calls them in order.
void register_file(nanobind::module_& m);
void register_getvar(nanobind::module_& m);
void register_sounding(nanobind::module_& m);

// The part the four getvar entry points share: options, engine call, array.
nanobind::object run_getvar(WrfFile& file, nanobind::handle name, std::optional<std::size_t> timeidx, bool all_times,
                            const RawOptions& raw, const char* func);
std::optional<std::size_t> timeidx_of(nanobind::handle value);
// The open file behind a WrfFile argument (TypeError naming func otherwise).
WrfFile& file_of(nanobind::handle wrffile, const char* func);
// Deleter of a capsule that owns a new'd std::vector<double> under a NumPy
// array: its values go back to the pool for a later result.
void recycle_owned(void* values) noexcept;
// A str or os.PathLike as the operating system's bytes.
std::string path_bytes(nanobind::handle path, const char* func, const char* arg);

}  // namespace wrf::py

// The keyword options as parameters, argument specs and signature text.
#define WRF_OPTION_PARAM(name, kind) , nanobind::handle name
#define WRF_OPTION_ARG(name, kind) , nanobind::arg(#name) = nanobind::none()
#define WRF_OPTION_COPY(name, kind) raw.name = name;
#define WRF_OPTION_SIG(name, kind) ", " #name "=None"
