#include "write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

#include "native_sounding.hpp"

namespace wrf::sounding {

namespace {
std::unexpected<SoundingError> io_error(int err) {
    return std::unexpected(SoundingError{SoundingErrorKind::Io, std::generic_category().message(err)});
}
}  // namespace

std::expected<void, SoundingError> write_file_atomically(const std::filesystem::path& output,
                                                         std::span<const std::uint8_t> bytes) {
    // Created like any file the user writes (mode 0666 under the umask), with
    // a name no other writer picks.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temp = output.string() + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && (errno != EEXIST || attempt > 100)) return io_error(errno);
    }
    const auto abandon = [&](int err) {
        ::close(fd);
        ::unlink(temp.c_str());
        return io_error(err);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return io_error(err);
    }
    if (::rename(temp.c_str(), output.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return io_error(err);
    }
    return {};
}

std::expected<void, SoundingError> extract_and_write_sounding_png(WrfFile& file, const SoundingRequest& request,
                                                                  std::size_t timeidx,
                                                                  const std::filesystem::path& output) {
    auto column = extract_sounding(file, request, timeidx);
    if (!column) return std::unexpected(column.error());
    auto sounding = NativeSounding::from_column(*column);
    if (!sounding) return std::unexpected(sounding.error());
    auto png = sounding->render_full_png();
    if (!png) return std::unexpected(png.error());
    return write_file_atomically(output, *png);
}

}  // namespace wrf::sounding
