#pragma once
// What WrfFile needs of a format reader, stated once. The classic reader and
// the HDF5 reader both satisfy it (checked where WrfFile names them), and
// WrfFile reaches either only through these operations.
//
// Common to every operation:
// - Names are exact and case-sensitive.
// - The reader parses untrusted bytes: a damaged file gives an error value
//   (NetCdf unless an operation says otherwise), never a crash, a hang or an
//   allocation beyond what the file holds. A failed call leaves the reader
//   as it was.
// - All operations are const and may be called from several threads at once
//   on one open reader, also from inside the worker pool.
#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace wrf {

template <class R>
concept Reader = requires(const R& r, const std::string& name, std::size_t t) {
    // Opens the file at a path; the reader keeps its own handle until it is
    // destroyed. A file that is missing or cannot be parsed is an error.
    { R::open(name) } -> std::same_as<Result<std::unique_ptr<R>>>;

    // The variable's dimension sizes, slowest first, the time dimension first
    // when it has one (an unlimited dimension counts what is stored). Absent:
    // VarNotFound with the name as message.
    { r.dataset_shape(name) } -> std::same_as<Result<std::vector<std::size_t>>>;

    // The variable at time index t, every stored number as a double, row-major.
    // A variable of two or more dimensions whose first dimension is the time
    // dimension (the unlimited one, or one named "Time"; where the file does
    // not tell, any first dimension) is sliced there: t past its size is a
    // NetCdf error naming t and the shape. Any other variable is returned
    // whole, whatever t. Packed values come out as value * scale_factor +
    // add_offset, values equal to _FillValue as stored. Absent: VarNotFound
    // with the name.
    { r.read_f64_slice(name, t) } -> std::same_as<Result<std::vector<double>>>;

    // The whole variable as bytes, every time included. Character data gives
    // its fixed-length strings one after the other, each exactly as long as
    // the last dimension (what times() decodes); other types are the reader's
    // choice. Absent: VarNotFound with the name.
    { r.read_u8(name) } -> std::same_as<Result<std::vector<std::uint8_t>>>;

    // A numeric global attribute (its first value). Absent: AttrNotFound with
    // the name; present but text: AttrType with "'{name}' is not numeric".
    { r.global_attr_f64(name) } -> std::same_as<Result<double>>;

    // Whether the file holds a variable of this name. Never fails.
    { r.has_var(name) } -> std::same_as<bool>;
};

// A variable's slice at time t held ready to be read piece by piece, from
// any thread at once: the values read_f64_slice(name, t) gives, without a
// full-size array of doubles. Rows that convert, combine and write their
// inputs in one pass over memory read through it.
class SliceSource {
public:
    virtual ~SliceSource() = default;
    virtual std::size_t size() const = 0;
    // Values [first, first + count) as doubles into out; first + count <=
    // size(). Only an I/O failure makes it fail.
    virtual Result<void> read(std::size_t first, std::size_t count, double* out) const = 0;
};

// Optional: the slice source of read_f64_slice(name, t), failing as that
// read would (a reader may decode the slice's stored bytes here, but never
// into doubles).
template <class R>
concept SourcesSlices = Reader<R> && requires(const R& r, const std::string& name, std::size_t t) {
    { r.slice_source(name, t) } -> std::same_as<Result<std::unique_ptr<SliceSource>>>;
};

// The values of a whole slice already read, for readers without sources.
class HeldSlice final : public SliceSource {
public:
    explicit HeldSlice(std::vector<double> values) : values_(std::move(values)) {}
    std::size_t size() const override { return values_.size(); }
    Result<void> read(std::size_t first, std::size_t count, double* out) const override {
        std::copy_n(values_.data() + first, count, out);
        return {};
    }

private:
    std::vector<double> values_;
};

// The slice source for any reader: its own when it has one, else the slice
// read whole.
template <Reader R>
Result<std::unique_ptr<SliceSource>> slice_source(const R& reader, const std::string& name, std::size_t t) {
    if constexpr (SourcesSlices<R>) {
        return reader.slice_source(name, t);
    } else {
        auto values = reader.read_f64_slice(name, t);
        if (!values) return std::unexpected(values.error());
        return std::unique_ptr<SliceSource>(std::make_unique<HeldSlice>(std::move(*values)));
    }
}

// Optional: adds read_f64_slice(name, t) into `into` when it holds exactly as
// many values, without a full-size temporary; returns the slice's number of
// values either way. A mismatch leaves `into` alone; after an error its
// values are unspecified (pieces read before a failing one may be added).
template <class R>
concept AddsSlices = Reader<R> && requires(const R& r, const std::string& name, std::size_t t,
                                           std::vector<double>& into) {
    { r.add_f64_slice(name, t, into) } -> std::same_as<Result<std::size_t>>;
};

// The add operation for any reader: its own when it has one, else a read
// followed by the same element-wise sum.
template <Reader R>
Result<std::size_t> add_f64_slice(const R& reader, const std::string& name, std::size_t t,
                                  std::vector<double>& into) {
    if constexpr (AddsSlices<R>) {
        return reader.add_f64_slice(name, t, into);
    } else {
        auto values = reader.read_f64_slice(name, t);
        if (!values) return std::unexpected(values.error());
        if (values->size() == into.size()) {
            for (std::size_t i = 0; i < into.size(); ++i) into[i] = into[i] + (*values)[i];
        }
        return values->size();
    }
}

}  // namespace wrf
