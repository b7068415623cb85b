#include "offline/offline_render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace auralith::main {

// Sample files and the output are little-endian f32; on a little-endian machine that is the
// memory layout of a float, so samples are copied as they are.
static_assert(std::endian::native == std::endian::little, "raw sample files are read and written as memory");

namespace {

std::string system_text(int error) { return std::strerror(error); }

// Closes a descriptor on every path out.
struct Fd {
    int fd = -1;
    explicit Fd(int f) noexcept : fd(f) {}
    ~Fd() {
        if (fd >= 0) { ::close(fd); }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads up to `bytes` bytes into dst; returns the count read (short only at the end of the
// file) or -errno.
std::int64_t read_full(int fd, char* dst, std::uint64_t bytes) noexcept {
    std::uint64_t got = 0;
    while (got < bytes) {
        const auto ask = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - got, std::uint64_t{1} << 30));
        const ssize_t n = ::read(fd, dst + got, ask);
        if (n < 0) {
            if (errno == EINTR) { continue; }
            return -errno;
        }
        if (n == 0) { break; }
        got += static_cast<std::uint64_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

}  // namespace

std::optional<std::string> read_planar(const std::string& path, std::uint64_t frames, std::uint64_t channels,
                                       std::vector<deck::Plane>& planes) {
    planes.clear();
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    if (channels != 0 && frames > most / 4 / channels) {
        return std::to_string(frames) + " frames of " + std::to_string(channels) + " channels is too large";
    }
    const std::uint64_t need = frames * channels * 4;
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) { return system_text(errno); }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) { return system_text(errno); }
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) < need) {
        return std::to_string(info.st_size) + " bytes, need " + std::to_string(need);
    }
    try {
        // Built in place: the file's bytes are the first thing written into each plane.
        planes.reserve(static_cast<std::size_t>(channels));
        for (std::uint64_t c = 0; c < channels; ++c) { planes.emplace_back(static_cast<std::size_t>(frames)); }
    } catch (const std::bad_alloc&) {
        planes.clear();
        return std::to_string(need) + " bytes of samples do not fit in memory";
    } catch (const std::length_error&) {
        planes.clear();
        return std::to_string(need) + " bytes of samples do not fit in memory";
    }
    std::uint64_t total = 0;
    for (deck::Plane& plane : planes) {
        const std::int64_t got = read_full(file.fd, reinterpret_cast<char*>(plane.data()), frames * 4);
        if (got < 0) {
            planes.clear();
            return system_text(static_cast<int>(-got));
        }
        total += static_cast<std::uint64_t>(got);
        if (static_cast<std::uint64_t>(got) < frames * 4) {
            planes.clear();
            return std::to_string(total) + " bytes, need " + std::to_string(need);
        }
    }
    return std::nullopt;
}

std::optional<std::string> read_text_file(const std::string& path, std::size_t max_bytes, std::string& text) {
    text.clear();
    const Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) { return system_text(errno); }
    char chunk[65536];
    for (;;) {
        const std::int64_t got = read_full(file.fd, chunk, sizeof chunk);
        if (got < 0) { return system_text(static_cast<int>(-got)); }
        if (text.size() + static_cast<std::size_t>(got) > max_bytes) {
            return "longer than " + std::to_string(max_bytes) + " bytes";
        }
        text.append(chunk, static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < sizeof chunk) { return std::nullopt; }
    }
}

OutFile::~OutFile() {
    if (fd_ >= 0) {
        (void)drain();
        ::close(fd_);
    }
}

std::optional<std::string> OutFile::open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) { return "out: " + system_text(errno); }
    return std::nullopt;
}

std::optional<std::string> OutFile::write(std::span<const float> samples) {
    const auto* bytes = reinterpret_cast<const char*>(samples.data());
    std::size_t left = samples.size_bytes();
    while (left > 0) {
        if (used_ == sizeof buffer_) {
            if (auto failure = drain()) { return "write: " + *failure; }
        }
        const std::size_t n = std::min(left, sizeof buffer_ - used_);
        std::memcpy(buffer_ + used_, bytes, n);
        used_ += n;
        bytes += n;
        left -= n;
    }
    return std::nullopt;
}

std::optional<std::string> OutFile::flush() {
    if (auto failure = drain()) { return "flush: " + *failure; }
    return std::nullopt;
}

// Writes out the buffer; on failure the unwritten rest is dropped so that nothing is tried twice.
std::optional<std::string> OutFile::drain() {
    std::size_t done = 0;
    while (done < used_) {
        const ssize_t n = ::write(fd_, buffer_ + done, used_ - done);
        if (n < 0) {
            if (errno == EINTR) { continue; }
            const int error = errno;
            used_ = 0;
            return system_text(error);
        }
        done += static_cast<std::size_t>(n);
    }
    used_ = 0;
    return std::nullopt;
}

std::optional<std::string> render_frames(std::uint64_t frames, std::uint64_t block, std::uint64_t channels,
                                         const QuantumStep& step, OutFile& out) {
    std::vector<float> quantum(quantum_frames * channels, 0.0f);
    if (block == 0) {
        for (std::uint64_t a = 0; a < frames; a += quantum_frames) {
            const std::uint64_t n = std::min(quantum_frames, frames - a);
            const std::span<float> part(quantum.data(), n * channels);
            if (auto failure = step(part, a)) { return failure; }
            if (auto failure = out.write(part)) { return failure; }
        }
        return std::nullopt;
    }
    block = std::min<std::uint64_t>(block, 4096);
    std::vector<float> device(block * channels, 0.0f);
    std::uint64_t next = 0;    // next frame of the quantum to copy out
    std::uint64_t filled = 0;  // frames the quantum holds: 0 before the first
    for (std::uint64_t p = 0; p < frames; p += block) {
        std::uint64_t done = 0;
        // Quanta that would start at or after the end are never rendered: nothing of them is
        // written, and their event lines would depend on the block size.
        while (done < block && p + done < frames) {
            if (next == filled) {
                // Every frame rendered so far has been placed, so p + done is where it starts.
                if (auto failure = step(quantum, p + done)) { return failure; }
                filled = quantum_frames;
                next = 0;
            }
            const std::uint64_t n = std::min(block - done, filled - next);
            std::copy_n(quantum.begin() + static_cast<std::ptrdiff_t>(next * channels), n * channels,
                        device.begin() + static_cast<std::ptrdiff_t>(done * channels));
            next += n;
            done += n;
        }
        const std::uint64_t keep = std::min(block, frames - p);
        if (auto failure = out.write(std::span<const float>(device.data(), keep * channels))) { return failure; }
    }
    return std::nullopt;
}

}  // namespace auralith::main
