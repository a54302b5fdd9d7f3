// File access and object headers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "base/text.hpp"
#include "file/hdf5/hdf5_internal.hpp"

namespace wrf::h5 {

// Digits come out least significant first and each is put at the front, so 0x1f3 builds "3", then
// "f3", then "1f3"; zero needs its own case because the loop would not run and would return an
// empty string.
std::string hex(std::uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (value == 0) return "0";
    std::string out;
    while (value != 0) {
        out.insert(out.begin(), kDigits[value & 15]);
        value >>= 4;
    }
    return out;
}

// Prints each byte as a decimal number with no bracket padding, so an empty span gives "[]".
std::string got_list(ByteSpan bytes) {
    std::string out = "[";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(bytes[i]);
    }
    return out + "]";
}

std::string decode_name(ByteSpan bytes) { return utf8_replace_invalid(bytes.data(), bytes.size()); }

// The builtins report overflow, so these return true only when the result fits; out is written
// either way, and callers may use it only after a true result.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

// ---------------------------------------------------------------------------
// Checksums

namespace {

// k must be between 1 and 31, since k == 0 would shift by 32, which is undefined; the calls below
// use 4 to 25.
constexpr std::uint32_t rot(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

// Bytes are taken one at a time as little-endian words, so the result does
// not depend on the host's byte order or alignment.
std::uint32_t word(const std::uint8_t* p, std::size_t n) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint32_t{p[i]} << (8 * i);
    return v;
}

}  // namespace

// Every 12-byte block but the last goes through the inner mix. The last 1 to 12 bytes always go
// through the final mix: a 12-byte input skips the loop entirely, and a 13-byte input mixes one
// block and then a 1-byte tail.
std::uint32_t lookup3(ByteSpan data, std::uint32_t initval) {
    std::size_t length = data.size();
    const std::uint8_t* k = data.data();
    std::uint32_t a = 0xdeadbeefu + static_cast<std::uint32_t>(length) + initval;
    std::uint32_t b = a, c = a;
    while (length > 12) {
        a += word(k, 4);
        b += word(k + 4, 4);
        c += word(k + 8, 4);
        a -= c, a ^= rot(c, 4), c += b;
        b -= a, b ^= rot(a, 6), a += c;
        c -= b, c ^= rot(b, 8), b += a;
        a -= c, a ^= rot(c, 16), c += b;
        b -= a, b ^= rot(a, 19), a += c;
        c -= b, c ^= rot(b, 4), b += a;
        length -= 12;
        k += 12;
    }
    // After the loop, length is 0 only when the input was empty; then the seeded value is returned
    // without a final mix.
    if (length == 0) return c;
    // word() reads only the bytes that are there, so a short tail word is padded with zero high
    // bytes.
    a += word(k, std::min<std::size_t>(length, 4));
    if (length > 4) b += word(k + 4, std::min<std::size_t>(length - 4, 4));
    if (length > 8) c += word(k + 8, length - 8);
    c ^= b, c -= rot(b, 14);
    a ^= c, a -= rot(c, 11);
    b ^= a, b -= rot(a, 25);
    c ^= b, c -= rot(b, 16);
    a ^= c, a -= rot(c, 4);
    b ^= a, b -= rot(a, 14);
    c ^= b, c -= rot(b, 24);
    return c;
}

bool checksum_matches(ByteSpan data, std::uint32_t stored) {
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
    // Mutated inputs would rarely get past a checksum, and the parsers
    // behind them are what the fuzzer is for.
    (void)data;
    (void)stored;
    return true;
#else
    return lookup3(data) == stored;
#endif
}

// The check is written as two comparisons rather than n + 4 <= size so it cannot overflow; any
// bytes after the 4 checksum bytes are ignored.
Result<void> verify_checksum(ByteSpan block, std::size_t n, const char* what, std::uint64_t address) {
    if (n > block.size() || block.size() - n < 4) {
        return fail_nc(std::string("HDF5 ") + what + " at 0x" + hex(address) + " is too short for its checksum");
    }
    if (!checksum_matches(block.first(n), static_cast<std::uint32_t>(le(block.data() + n, 4)))) {
        return fail_nc(std::string("HDF5 ") + what + " checksum mismatch at 0x" + hex(address));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Source

Result<std::unique_ptr<Source>> Source::open_path(const std::string& path) {
    // O_CLOEXEC keeps the descriptor from passing into programs started by exec.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail_nc(std::strerror(errno) + (": " + path));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // errno is saved first because close may overwrite it.
        const int err = errno;
        ::close(fd);
        return fail_nc(std::strerror(err) + (": " + path));
    }
    std::unique_ptr<Source> s(new Source());
    s->fd_ = fd;
    // The size is taken once, at open; if the file grows later, the reader does not see it, and if
    // it shrinks, read_into reports an early end of file.
    s->size_ = static_cast<std::uint64_t>(st.st_size);
    return s;
}

std::unique_ptr<Source> Source::from_memory(Bytes image) {
    std::unique_ptr<Source> s(new Source());
    s->in_memory_ = true;
    s->size_ = image.size();
    s->memory_ = std::move(image);
    return s;
}

Source::~Source() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// This 2^40-byte ceiling caps the estimate and is also the fallback when sysconf cannot report the
// memory.
constexpr std::uint64_t kDecodedCeiling = std::uint64_t{1} << 40;

// Memory of the machine, read when the library loads: a function-local
// static's one-time guard could be caught half-done by a fork.
const std::uint64_t kMachineMemory = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                 : kDecodedCeiling;
}();

}  // namespace

// For a 1 MiB file, the estimate is 1100 MiB plus 64 MiB of slack, or 1164 MiB, then capped by the
// machine's memory. The size is compared with (ceiling - slack) / ratio before multiplying so the
// product cannot overflow.
std::uint64_t Source::plausible_decoded_bytes() const {
    constexpr std::uint64_t kRatio = 1100;
    constexpr std::uint64_t kSlack = std::uint64_t{64} << 20;
    // Nor more than the machine holds: such a request could only fail.
    const std::uint64_t by_size =
        size_ > (kDecodedCeiling - kSlack) / kRatio ? kDecodedCeiling : size_ * kRatio + kSlack;
    return std::min(by_size, kMachineMemory);
}

Result<void> Source::read_into(std::uint64_t offset, std::size_t n, std::uint8_t* out) const {
    // A zero-length read at offset == size passes this check and returns before any read.
    if (!contains(offset, n)) {
        return fail_nc("read of " + std::to_string(n) + " bytes at 0x" + hex(offset) +
                       " runs past the end of the file (" + std::to_string(size_) + " bytes)");
    }
    if (n == 0) return {};
    if (in_memory_) {
        std::memcpy(out, memory_.data() + offset, n);
        return {};
    }
    std::size_t done = 0;
    while (done < n) {
        // pread may return fewer bytes than asked, so the loop continues from where it stopped;
        // EINTR is retried, and a return of 0 means the file ended before the offset that was in
        // range at open.
        const ssize_t got = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail_nc(std::strerror(errno));
        }
        if (got == 0) return fail_nc("unexpected end of file at 0x" + hex(offset + done));
        done += static_cast<std::size_t>(got);
    }
    return {};
}

Result<Bytes> Source::read(std::uint64_t offset, std::uint64_t n) const {
    if (!contains(offset, n)) {
        return fail_nc("read of " + std::to_string(n) + " bytes at 0x" + hex(offset) +
                       " runs past the end of the file (" + std::to_string(size_) + " bytes)");
    }
    // The buffer is allocated only after contains() has passed, so it never exceeds the file size.
    Bytes out(static_cast<std::size_t>(n));
    auto r = read_into(offset, out.size(), out.data());
    if (!r) return std::unexpected(r.error());
    return out;
}

// ---------------------------------------------------------------------------
// Object headers

namespace {

// A continuation chain longer than this is corrupt; real headers use a few.
constexpr std::size_t kMaxContinuations = 4096;

// data holds only message bytes, with no prefix, signature or checksum; pos is the offset of the
// next message in data.
struct Block {
    Bytes data;
    std::size_t pos;
    bool v2;
    bool creation_order;  // v2: 2 more header bytes per message
};

}  // namespace

// The first block goes on a stack. A continuation message pushes its block on top, so the block's
// messages are visited before the rest of the block that referred to it. A block ends at its first
// gap, overrun or terminator.
Result<void> walk_object_header(const Source& src, std::uint64_t a, const MessageVisitor& visit) {
    auto first = src.read(a, 1);
    if (!first) return std::unexpected(first.error());
    const std::uint8_t lead = (*first)[0];

    std::vector<Block> stack;
    if (lead == 'O') {
        auto head = src.read(a, 6);
        if (!head) return std::unexpected(head.error());
        if (std::memcmp(head->data(), "OHDR", 4) != 0) {
            return fail_nc("Unsupported object header version 79 at 0x" + hex(a));
        }
        if ((*head)[4] != 2) return fail_nc("OHDR signature found but unexpected version " + std::to_string((*head)[4]));
        const std::uint8_t flags = (*head)[5];
        // Flag bit 0x20 adds 16 prefix bytes and bit 0x10 adds 4; the low two bits pick a size
        // field of 1, 2, 4 or 8 bytes.
        std::uint64_t q = a + 6;
        if (flags & 0x20) q += 16;
        if (flags & 0x10) q += 4;
        const std::size_t width = std::size_t{1} << (flags & 3);
        auto sz = src.read(q, width);
        if (!sz) return std::unexpected(sz.error());
        const std::uint64_t size = le(sz->data(), width);
        // Prefix and chunk 0, then their checksum.
        const std::uint64_t prefix = q + width - a;
        std::uint64_t total;
        if (!checked_add(prefix + 4, size, total)) return fail_nc("Object header at 0x" + hex(a) + " is too large");
        auto whole = src.read(a, total);
        if (!whole) return std::unexpected(whole.error());
        auto ok = verify_checksum(*whole, static_cast<std::size_t>(total - 4), "object header", a);
        if (!ok) return std::unexpected(ok.error());
        // The body drops both the prefix and the trailing 4 checksum bytes, so message offsets
        // start at 0.
        Bytes body(whole->begin() + static_cast<std::ptrdiff_t>(prefix), whole->end() - 4);
        stack.push_back(Block{std::move(body), 0, true, (flags & 0x04) != 0});
    } else {
        if (lead != 1) return fail_nc("Unsupported object header version " + std::to_string(lead) + " at 0x" + hex(a));
        auto head = src.read(a, 16);
        if (!head) return std::unexpected(head.error());
        // In this layout, the size of the message area is the 4 bytes at offset 8, and the
        // messages begin at offset 16.
        const std::uint64_t size = le(head->data() + 8, 4);
        auto body = src.read(a + 16, size);
        if (!body) return std::unexpected(body.error());
        stack.push_back(Block{std::move(*body), 0, false, false});
    }

    // The header's own address is seeded here, so a continuation that points back to the header's
    // start counts as a loop.
    std::unordered_set<std::uint64_t> seen{a};
    std::size_t continuations = 0;
    while (!stack.empty()) {
        Block& b = stack.back();
        const std::size_t end = b.data.size();
        // The v2 message header is 1 byte of type, 2 of size and 1 of flags, plus 2 more with
        // creation order; the v1 header is 2 bytes of type, 2 of size, 1 of flags and 3 more.
        const std::size_t header = b.v2 ? (b.creation_order ? 6 : 4) : 8;
        // Fewer bytes than a message header left at the end ends this block quietly rather than
        // failing.
        if (b.pos > end || end - b.pos < header) {
            stack.pop_back();
            continue;
        }
        const std::uint8_t* p = b.data.data() + b.pos;
        std::uint16_t type;
        std::uint16_t size;
        std::uint8_t flags;
        if (b.v2) {
            type = p[0];
            size = static_cast<std::uint16_t>(le(p + 1, 2));
            flags = p[3];
            // In v2, a zero type with zero size marks the end of the block's messages.
            if (type == 0 && size == 0) {
                stack.pop_back();
                continue;
            }
        } else {
            type = static_cast<std::uint16_t>(le(p, 2));
            size = static_cast<std::uint16_t>(le(p + 2, 2));
            flags = p[4];
        }
        // A message that claims more bytes than the block holds ends the block rather than
        // failing.
        if (size > end - b.pos - header) {
            stack.pop_back();
            continue;
        }
        ByteSpan data(p + header, size);
        // pos moves past this message before any push, so the walk resumes after the continuation
        // once the pushed block is done.
        b.pos += header + size;

        if (type == kMsgContinuation) {
            // A continuation that is shorter than 16 bytes, has an undefined address or has zero
            // length is skipped, not treated as an error.
            if (size < 16) continue;
            const std::uint64_t off = le(data.data(), 8);
            const std::uint64_t len = le(data.data() + 8, 8);
            if (off == kUndefined || len == 0) continue;
            if (!seen.insert(off).second) return fail_nc("Object header continuation loop at 0x" + hex(off));
            if (++continuations > kMaxContinuations) return fail_nc("Too many object header continuations at 0x" + hex(a));
            // These fields are copied because push_back may reallocate the stack and leave b
            // dangling.
            const bool v2 = b.v2;
            const bool co = b.creation_order;
            auto block = src.read(off, len);
            if (!block) return std::unexpected(block.error());
            if (v2) {
                // The checksum covers the signature and the messages; inner then drops the 4
                // signature bytes and the 4 checksum bytes.
                if (len < 8 || std::memcmp(block->data(), "OCHK", 4) != 0) continue;
                auto ok = verify_checksum(*block, block->size() - 4, "object header continuation block", off);
                if (!ok) return std::unexpected(ok.error());
                Bytes inner(block->begin() + 4, block->end() - 4);
                stack.push_back(Block{std::move(inner), 0, true, co});
            } else {
                stack.push_back(Block{std::move(*block), 0, false, false});
            }
            continue;
        }
        // Zero-size v1 messages are dropped, but zero-size v2 messages with a nonzero type still
        // reach the visitor.
        if (!b.v2 && size == 0) continue;
        // The first error from the visitor stops the walk and is returned unchanged.
        auto r = visit(Message{type, flags, data});
        if (!r) return r;
    }
    return {};
}

}  // namespace wrf::h5
