#pragma once
// The one place engine errors become Python exceptions, and where text from a
// file becomes a Python str.
#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace wrf::py {

// Which exception class an engine error maps to depends on the entry point.
enum class Entry { Open, GlobalAttr, Times, Getvar };

[[noreturn]] void raise(const WrfError& error, Entry entry, const std::string& name = {});
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_value_error(const std::string& message);
[[noreturn]] void raise_runtime_error(const std::string& message);

// Bytes from a file need not be UTF-8 (a damaged name, say): invalid bytes
// show as \xNN escapes instead of failing the conversion.
nanobind::str text_of(std::string_view bytes);

}  // namespace wrf::py
