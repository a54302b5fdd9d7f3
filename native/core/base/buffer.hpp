#pragma once
// Fresh arrays for large fields and results, and the element-wise passes
// that fill them. A new 36 MB field faulted in page by page costs more than
// reading or computing it, so large arrays ask for huge pages before their
// first touch; the passes run on the worker pool in large blocks.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "base/parallel.hpp"

namespace wrf {

// n zeroed doubles: an array given back earlier when one fits (see
// base/pool.hpp), else a new one, huge-page backed when large enough and
// allowed.
std::vector<double> fresh_doubles(std::size_t n);

// n doubles of unspecified value, for callers that write every element
// before anything reads it: a pooled array is not cleared again.
std::vector<double> fresh_doubles_for_overwrite(std::size_t n);

// Hands a finished array back for reuse by a later fresh_doubles.
void recycle(std::vector<double>&& values) noexcept;

// recycle() of a heap-held array, then the holder deleted: the last owner's
// step for shared fields and for arrays lent to NumPy.
void recycle_owned(std::vector<double>* owned) noexcept;

// Shared ownership of values whose last owner recycles them.
std::shared_ptr<const std::vector<double>> share_doubles(std::vector<double>&& values);

// A std::vector<double> that recycles its storage when it dies: for inputs
// and scratch the size of a field that a computation drops when done.
class RecycledDoubles : public std::vector<double> {
public:
    RecycledDoubles() = default;
    RecycledDoubles(std::vector<double>&& values) noexcept : std::vector<double>(std::move(values)) {}
    RecycledDoubles(RecycledDoubles&&) noexcept = default;
    RecycledDoubles& operator=(RecycledDoubles&&) noexcept = default;
    RecycledDoubles& operator=(std::vector<double>&& values) noexcept {
        std::vector<double>::operator=(std::move(values));
        return *this;
    }
    ~RecycledDoubles() { recycle(std::move(static_cast<std::vector<double>&>(*this))); }
};

// A fresh array holding the same values, copied on the worker pool.
std::vector<double> fresh_copy(const std::vector<double>& values);

// A fresh array of n values, out[i] = op(in[i]...). Each element is
// computed by itself, so the result does not depend on the thread count.
template <class Op, class... In>
std::vector<double> elementwise(std::size_t n, Op op, const In*... in) {
    std::vector<double> out = fresh_doubles_for_overwrite(n);
    double* o = out.data();
    parallel::for_blocks(n, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) o[i] = op(in[i]...);
    });
    return out;
}

// values[i] = op(values[i], in[i]...) for every i < values.size().
template <class Op, class... In>
void update_elementwise(std::vector<double>& values, Op op, const In*... in) {
    double* v = values.data();
    parallel::for_blocks(values.size(), [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) v[i] = op(v[i], in[i]...);
    });
}

}  // namespace wrf
