#pragma once
// What a row reads before it computes: its base fields, in a fixed order, and
// its numeric options, checked.
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.hpp"
#include "base/parallel.hpp"
#include "base/text.hpp"
#include "file/wrf_file.hpp"

namespace wrf::diag {

namespace detail {
template <class Getter>
using fetched_t = typename std::invoke_result_t<Getter, WrfFile&, std::size_t>::value_type;
}  // namespace detail

// Reads the given inputs of time t in the order given and stops at the first
// failure, so a row reports the same missing field whatever it reads next.
// A getter is an accessor (&WrfFile::temperature) or any callable taking
// (WrfFile&, time), such as grid::HeightAglPoints::of:
//
//   auto in = fetch(file, t, &WrfFile::full_pressure, &WrfFile::qvapor);
//   if (!in) return std::unexpected(in.error());
//   const auto& [p, q] = *in;
template <class Getter, class... Rest>
Result<std::tuple<detail::fetched_t<Getter>, detail::fetched_t<Rest>...>> fetch(WrfFile& file, std::size_t t,
                                                                                Getter getter, Rest... rest) {
    auto first = std::invoke(getter, file, t);
    if (!first) return std::unexpected(first.error());
    if constexpr (sizeof...(Rest) == 0) {
        return std::tuple<detail::fetched_t<Getter>>(std::move(*first));
    } else {
        auto others = fetch(file, t, rest...);
        if (!others) return std::unexpected(others.error());
        return std::tuple_cat(std::tuple<detail::fetched_t<Getter>>(std::move(*first)), std::move(*others));
    }
}

// Brings independent cached inputs of time t into the cache side by side, so
// that a row waits for its slowest input rather than for their sum. The row's
// fetch then finds them there, and reports a failure in its own fixed order.
template <class... Getters>
void prefetch(WrfFile& file, std::size_t t, Getters... getters) {
    parallel::invoke_all([&file, t, getters] { (void)std::invoke(getters, file, t); }...);
}

// A numeric option whose meaning the row does not define for NaN or
// infinity: refused by name rather than silently read as "no limit".
inline Result<std::optional<double>> finite_option(const std::optional<double>& value, const char* name) {
    if (value && !std::isfinite(*value)) {
        return fail(ErrorKind::InvalidParam,
                    std::string(name) + " must be a finite number, got " + format_shortest(*value));
    }
    return value;
}

}  // namespace wrf::diag
