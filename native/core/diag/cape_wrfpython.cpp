#include "diag/cape_wrfpython.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/buffer.hpp"
#include "base/parallel.hpp"
#include "diag/cache.hpp"
#include "met/rip_cape.hpp"

namespace wrf::diag::cape {

namespace rip = met::rip_cape;

namespace {

constexpr float kGravity = 9.81f;

enum class Product { Cape2d, Cape3d };

const char* product_name(Product p) { return p == Product::Cape2d ? "cape_2d" : "cape_3d"; }

// A raw variable of time t of exactly `expected` values.
Result<std::vector<double>> read_checked(WrfFile& file, std::size_t t, const std::string& name,
                                         std::size_t expected) {
    auto values = file.read_f64_slice(name, t);
    if (!values) return std::unexpected(values.error());
    if (auto ok = validate_strict_input_size(name, values->size(), expected); !ok) return std::unexpected(ok.error());
    return values;
}

double single(double v) { return static_cast<double>(static_cast<float>(v)); }

// One column's four profiles, bottom first, with pressure falling upward.
struct ColumnLists {
    std::vector<double> p, t, q, z;
    rip::CapeWorkspace ws;
};

void fill_wrfpython_cape_column(const WrfPythonCapeInputs& in, std::size_t nz, std::size_t plane, std::size_t c,
                                ColumnLists& out) {
    out.p.resize(nz);
    out.t.resize(nz);
    out.q.resize(nz);
    out.z.resize(nz);
    const bool reverse = nz >= 2 && in.pressure[c] < in.pressure[(nz - 1) * plane + c];
    for (std::size_t k = 0; k < nz; ++k) {
        const std::size_t i = (reverse ? nz - 1 - k : k) * plane + c;
        out.p[k] = in.pressure[i];
        out.t[k] = in.temperature[i];
        out.q[k] = single(in.qvapor[i]);
        out.z[k] = in.height[i];
    }
    if (out.ws.buoyancy.capacity() < 2 * nz + 1) out.ws = rip::CapeWorkspace::with_levels(nz);
}

constexpr std::size_t kLineValues = 64 / sizeof(double);
constexpr std::size_t kPrefetchAhead = 4 * kLineValues;

void prefetch_column(const WrfPythonCapeInputs& in, std::size_t nz, std::size_t plane, std::size_t c) {
    for (std::size_t k = 0; k < nz; ++k) {
        const std::size_t i = k * plane + c;
        __builtin_prefetch(in.pressure.data() + i);
        __builtin_prefetch(in.temperature.data() + i);
        __builtin_prefetch(in.qvapor.data() + i);
        __builtin_prefetch(in.height.data() + i);
    }
}

// Runs body(c, lists) over every column on the pool. A failing column stops
// the request; when several fail, the lowest index is reported, whatever the
// order the workers met them in.
template <class Body>
Result<void> for_each_column(std::size_t nz, std::size_t plane, const WrfPythonCapeInputs& in, Product product,
                             Body&& body) {
    std::atomic<std::size_t> first_bad{plane};
    std::mutex lock;
    std::string message;
    parallel::PerWorker<ColumnLists> workers;
    parallel::parallel_for_range(plane, [&](std::size_t b, std::size_t e) {
        ColumnLists& lists = workers.local();
        for (std::size_t c = b; c < e; ++c) {
            if (c > first_bad.load(std::memory_order_relaxed)) return;
            // A column's values lie a plane apart, too many streams for the
            // hardware to foresee: ask for the lines a few columns ahead.
            if (c % kLineValues == 0 && c + kPrefetchAhead < e) prefetch_column(in, nz, plane, c + kPrefetchAhead);
            fill_wrfpython_cape_column(in, nz, plane, c, lists);
            rip::Outcome<void> ok = body(c, lists);
            if (ok) continue;
            std::lock_guard<std::mutex> guard(lock);
            if (c < first_bad.load(std::memory_order_relaxed)) {
                first_bad.store(c, std::memory_order_relaxed);
                message = std::move(ok.error());
            }
            return;
        }
    });
    if (first_bad.load() == plane) return {};
    return fail(ErrorKind::Compute, std::string("strict wrf-python ") + product_name(product) + " failed: column " +
                                        std::to_string(first_bad.load()) + ": " + message);
}

// What both stacks do before they compute: the table, the level count, the
// inputs and their sizes.
Result<WrfPythonCapeInputs> prepare(WrfFile& file, std::size_t t, Product product) {
    const auto& table = rip::lookup_table();
    if (!table) {
        return fail(ErrorKind::Compute, std::string("strict wrf-python ") + product_name(product) +
                                            " lookup initialization failed: " + table.error());
    }
    if (file.nz() < 2) {
        return fail(ErrorKind::DimMismatch, "strict wrf-python CAPE requires at least two vertical levels");
    }
    auto in = build_wrfpython_cape_inputs(file, t);
    if (!in) return std::unexpected(in.error());
    const std::size_t volume = file.nz() * file.ny() * file.nx(), plane = file.ny() * file.nx();
    const std::pair<const char*, const std::vector<double>*> fields[] = {
        {"pressure", &in->pressure},
        {"temperature", &in->temperature},
        {"water-vapor mixing ratio", &in->qvapor},
        {"height", &in->height},
        {"terrain", &in->terrain},
        {"surface pressure", &in->psfc},
    };
    // The 3-D product has no use for the two surface fields.
    const std::size_t checked = product == Product::Cape2d ? 6 : 4;
    for (std::size_t i = 0; i < checked; ++i) {
        const std::size_t want = i < 4 ? volume : plane;
        if (auto ok = validate_strict_input_size(fields[i].first, fields[i].second->size(), want); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return in;
}

// `count` values of a cached stack from `from` on, as the caller's own list.
Result<std::vector<double>> slice_of(const Result<SharedField>& stack, std::size_t from, std::size_t count) {
    if (!stack) return std::unexpected(stack.error());
    const auto begin = (*stack)->begin() + static_cast<std::ptrdiff_t>(from);
    return std::vector<double>(begin, begin + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

Result<void> validate_wrfpython_cape_opts(const ComputeOpts& opts) {
    std::string names;
    const auto note = [&](bool present, const char* name) {
        if (!present) return;
        if (!names.empty()) names += ", ";
        names += name;
    };
    note(opts.parcel_type.has_value(), "parcel_type");
    note(opts.top_m.has_value(), "top_m");
    note(opts.lake_interp.has_value(), "lake_interp");
    note(opts.parcel_pressure.has_value(), "parcel_pressure");
    note(opts.parcel_temperature.has_value(), "parcel_temperature");
    note(opts.parcel_dewpoint.has_value(), "parcel_dewpoint");
    if (names.empty()) return {};
    return fail(ErrorKind::InvalidParam, "strict wrf-python CAPE fixes parcel semantics and does not accept: " + names);
}

Result<void> validate_strict_input_size(std::string_view name, std::size_t actual, std::size_t expected) {
    if (actual == expected) return {};
    return fail(ErrorKind::DimMismatch, "strict wrf-python CAPE expected " + std::to_string(expected) +
                                            " values for " + std::string(name) + ", got " + std::to_string(actual));
}

namespace {

float single_at(const std::vector<double>& v, std::size_t i) { return static_cast<float>(v[i]); }

// Temperature (K) into th and pressure (hPa) into p, from the perturbation
// and base pressures (Pa) and the perturbation potential temperature (K).
void temperature_and_pressure(std::vector<double>& p, const std::vector<double>& pb, std::vector<double>& th) {
    parallel::for_blocks(p.size(), [&](std::size_t b, std::size_t e) {
        // Through small single-precision blocks, which the power takes a
        // block at a time (its series vectorises).
        constexpr std::size_t kChunk = 512;
        float full[kChunk], theta[kChunk], temperature[kChunk];
        for (std::size_t i0 = b; i0 < e; i0 += kChunk) {
            const std::size_t n = std::min(kChunk, e - i0);
            for (std::size_t j = 0; j < n; ++j) {
                full[j] = single_at(p, i0 + j) + single_at(pb, i0 + j);
                theta[j] = single_at(th, i0 + j) + 300.0f;
            }
            rip::input_temperatures(full, theta, temperature, n);
            for (std::size_t j = 0; j < n; ++j) {
                th[i0 + j] = temperature[j];
                p[i0 + j] = full[j] * 0.01f;
            }
        }
    });
}

// The height (m) of each of the nz mass levels into ph, from the staggered
// perturbation and base geopotentials. Each run of columns goes upward, so
// a level is overwritten only after the level below has read it.
void heights_in_place(std::vector<double>& ph, const std::vector<double>& phb, std::size_t nz, std::size_t plane) {
    const std::size_t grain = std::max<std::size_t>(1, parallel::kBlockGrain / (nz + 1));
    parallel::parallel_for_range(
        plane,
        [&](std::size_t b, std::size_t e) {
            for (std::size_t k = 0; k < nz; ++k) {
                const std::size_t lo = k * plane, hi = lo + plane;
                for (std::size_t c = b; c < e; ++c) {
                    const float lower = single_at(ph, lo + c) + single_at(phb, lo + c);
                    const float upper = single_at(ph, hi + c) + single_at(phb, hi + c);
                    ph[lo + c] = (lower + upper) * 0.5f / kGravity;
                }
            }
        },
        grain);
    ph.resize(nz * plane);
}

Result<WrfPythonCapeInputs> inputs_in_file_order(WrfFile& file, std::size_t t) {
    const std::size_t nz = file.nz(), plane = file.ny() * file.nx(), volume = nz * plane;
    const std::size_t staggered = (nz + 1) * plane;
    WrfPythonCapeInputs in;
    // Each input takes the place of a raw field it is made from: no fresh
    // full-size arrays beyond what is read, and a few of those alive at a
    // time.
    {
        auto p = read_checked(file, t, "P", volume);
        if (!p) return std::unexpected(p.error());
        auto pb = read_checked(file, t, "PB", volume);
        if (!pb) return std::unexpected(pb.error());
        auto th = read_checked(file, t, "T", volume);
        if (!th) return std::unexpected(th.error());
        temperature_and_pressure(*p, *pb, *th);
        in.pressure = std::move(*p);
        in.temperature = std::move(*th);
    }
    auto qv = read_checked(file, t, "QVAPOR", volume);
    if (!qv) return std::unexpected(qv.error());
    in.qvapor = std::move(*qv);
    {
        auto ph = read_checked(file, t, "PH", staggered);
        if (!ph) return std::unexpected(ph.error());
        auto phb = read_checked(file, t, "PHB", staggered);
        if (!phb) return std::unexpected(phb.error());
        heights_in_place(*ph, *phb, nz, plane);
        in.height = std::move(*ph);
    }
    return in;
}

// A raw variable of time t of exactly `expected` values into storage the
// caller no longer needs, instead of a fresh array: every page of a fresh
// one is cleared by the kernel first. Adding to -0 keeps every value as it
// is, the sign of a zero included.
Result<void> read_into(WrfFile& file, std::size_t t, const std::string& name, std::size_t expected,
                       std::vector<double>& storage) {
    storage.resize(expected);
    parallel::for_blocks(expected, [&](std::size_t b, std::size_t e) {
        std::fill(storage.begin() + static_cast<std::ptrdiff_t>(b), storage.begin() + static_cast<std::ptrdiff_t>(e),
                  -0.0);
    });
    auto n = file.add_var_into(name, t, storage);
    if (!n) return std::unexpected(n.error());
    return validate_strict_input_size(name, *n, expected);
}

// The same inputs through four fresh arrays instead of six: the heights
// first, whose base geopotential's storage then holds the base pressure and
// later the mixing ratio. For readers that add in place only; any failure
// is left to the reads in file order, which report it as they always have.
std::optional<WrfPythonCapeInputs> inputs_reusing_storage(WrfFile& file, std::size_t t) {
    const std::size_t nz = file.nz(), plane = file.ny() * file.nx(), volume = nz * plane;
    const std::size_t staggered = (nz + 1) * plane;
    WrfPythonCapeInputs in;
    auto ph = read_checked(file, t, "PH", staggered);
    if (!ph) return std::nullopt;
    std::vector<double> spare;
    {
        auto phb = read_checked(file, t, "PHB", staggered);
        if (!phb) return std::nullopt;
        heights_in_place(*ph, *phb, nz, plane);
        spare = std::move(*phb);
    }
    in.height = std::move(*ph);
    auto p = read_checked(file, t, "P", volume);
    if (!p || !read_into(file, t, "PB", volume, spare)) return std::nullopt;
    auto th = read_checked(file, t, "T", volume);
    if (!th) return std::nullopt;
    temperature_and_pressure(*p, spare, *th);
    in.pressure = std::move(*p);
    in.temperature = std::move(*th);
    if (!read_into(file, t, "QVAPOR", volume, spare)) return std::nullopt;
    in.qvapor = std::move(spare);
    return in;
}

}  // namespace

Result<WrfPythonCapeInputs> build_wrfpython_cape_inputs(WrfFile& file, std::size_t t) {
    const std::size_t plane = file.ny() * file.nx();
    std::optional<WrfPythonCapeInputs> fast;
    if (file.adds_in_place()) fast = inputs_reusing_storage(file, t);
    auto in = fast ? Result<WrfPythonCapeInputs>(std::move(*fast)) : inputs_in_file_order(file, t);
    if (!in) return in;
    auto hgt = read_checked(file, t, "HGT", plane);
    if (!hgt) return std::unexpected(hgt.error());
    auto psfc = read_checked(file, t, "PSFC", plane);
    if (!psfc) return std::unexpected(psfc.error());
    for (std::size_t c = 0; c < plane; ++c) {
        (*hgt)[c] = single_at(*hgt, c);
        (*psfc)[c] = single_at(*psfc, c) * 0.01f;
    }
    in->terrain = std::move(*hgt);
    in->psfc = std::move(*psfc);
    return in;
}

Result<SharedField> wrfpython_cape2d_stack(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    if (auto ok = validate_wrfpython_cape_opts(opts); !ok) return std::unexpected(ok.error());
    const std::size_t nz = file.nz(), plane = file.ny() * file.nx();
    const std::string key = "cape2d_wrfpython_stack_" + std::to_string(t);
    return cached_product(file, key, 4 * plane, [&]() -> Result<std::vector<double>> {
        auto in = prepare(file, t, Product::Cape2d);
        if (!in) return std::unexpected(in.error());
        const rip::PseudoadiabatTable& table = *rip::lookup_table();
        std::vector<double> out = fresh_doubles(4 * plane);
        auto ok = for_each_column(nz, plane, *in, Product::Cape2d, [&](std::size_t c, ColumnLists& col) {
            auto r = rip::cape2d_column_with_workspace(table, col.p, col.t, col.q, col.z, in->terrain[c],
                                                       in->psfc[c], col.ws);
            if (!r) return rip::Outcome<void>(std::unexpected(std::move(r.error())));
            out[c] = single(r->mcape);
            out[plane + c] = single(r->mcin);
            out[2 * plane + c] = single(r->lcl);
            out[3 * plane + c] = single(r->lfc);
            return rip::Outcome<void>();
        });
        if (!ok) return std::unexpected(ok.error());
        return out;
    });
}

Result<SharedField> wrfpython_cape3d_stack(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    if (auto ok = validate_wrfpython_cape_opts(opts); !ok) return std::unexpected(ok.error());
    const std::size_t nz = file.nz(), plane = file.ny() * file.nx(), volume = nz * plane;
    const std::string key = "cape3d_wrfpython_stack_" + std::to_string(t);
    return cached_product(file, key, 2 * volume, [&]() -> Result<std::vector<double>> {
        auto in = prepare(file, t, Product::Cape3d);
        if (!in) return std::unexpected(in.error());
        const rip::PseudoadiabatTable& table = *rip::lookup_table();
        std::vector<double> out = fresh_doubles(2 * volume);
        // Each worker lifts into its own two lists and scatters them into
        // the stack: scratch stays one column per worker.
        parallel::PerWorker<std::vector<double>> scratch;
        auto ok = for_each_column(nz, plane, *in, Product::Cape3d, [&](std::size_t c, ColumnLists& col) {
            std::vector<double>& s = scratch.local();
            s.resize(2 * nz);
            const std::span<double> cape(s.data(), nz), cin(s.data() + nz, nz);
            auto r = rip::cape3d_column_into(table, col.p, col.t, col.q, col.z, cape, cin, col.ws);
            if (!r) return r;
            for (std::size_t k = 0; k < nz; ++k) {
                out[k * plane + c] = single(cape[k]);
                out[volume + k * plane + c] = single(cin[k]);
            }
            return r;
        });
        if (!ok) return std::unexpected(ok.error());
        return out;
    });
}

Result<std::vector<double>> wrfpython_cape2d_component(WrfFile& file, std::size_t t, const ComputeOpts& opts,
                                                       std::size_t k) {
    const std::size_t plane = file.ny() * file.nx();
    return slice_of(wrfpython_cape2d_stack(file, t, opts), k * plane, plane);
}

Result<std::vector<double>> compute_cape2d_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    if (auto ok = validate_wrfpython_cape_opts(opts); !ok) return std::unexpected(ok.error());
    if (opts.units) {
        return fail(ErrorKind::InvalidParam,
                    "cape2d_wrfpython is a mixed-unit aggregate; request mcape_wrfpython, mcin_wrfpython, "
                    "lcl_wrfpython, or lfc_wrfpython for unit conversion");
    }
    return copy_field(wrfpython_cape2d_stack(file, t, opts));
}

Result<std::vector<double>> compute_mcape_wrfpython(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return wrfpython_cape2d_component(f, t, o, 0);
}
Result<std::vector<double>> compute_mcin_wrfpython(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return wrfpython_cape2d_component(f, t, o, 1);
}
Result<std::vector<double>> compute_lcl_wrfpython(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return wrfpython_cape2d_component(f, t, o, 2);
}
Result<std::vector<double>> compute_lfc_wrfpython(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    return wrfpython_cape2d_component(f, t, o, 3);
}

Result<std::vector<double>> compute_cape3d_wrfpython(WrfFile& file, std::size_t t, const ComputeOpts& opts) {
    return copy_field(wrfpython_cape3d_stack(file, t, opts));
}

Result<std::vector<double>> compute_cape3d_only_wrfpython(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t volume = f.nz() * f.ny() * f.nx();
    return slice_of(wrfpython_cape3d_stack(f, t, o), 0, volume);
}
Result<std::vector<double>> compute_cin3d_wrfpython(WrfFile& f, std::size_t t, const ComputeOpts& o) {
    const std::size_t volume = f.nz() * f.ny() * f.nx();
    return slice_of(wrfpython_cape3d_stack(f, t, o), volume, volume);
}

}  // namespace wrf::diag::cape
