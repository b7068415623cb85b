#include "processor/processor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "processor/processor_report_lines.h"
#include "processor/processor_script.h"
#include "dsp/dsp.h"

namespace auralith::main {

namespace {

static_assert(std::endian::native == std::endian::little,
              "sample files are little-endian floats, read and written as they lie in memory");

constexpr std::size_t block_frames = dsp::quantum_frames;
constexpr std::size_t write_buffer_bytes = 8192;

std::string system_error_text(int code) { return std::strerror(code); }

// Reads a whole file as bytes; the error is the system's text.
bool read_whole(const std::string& path, std::string& out, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = system_error_text(errno);
        return false;
    }
    char chunk[65536];
    while (true) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR) { continue; }
            error = system_error_text(errno);
            ::close(fd);
            return false;
        }
        if (got == 0) { break; }
        out.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return true;
}

// Reads exactly `bytes` bytes at `offset` into dst; false with errno set, or with errno 0 when
// the file ended early.
bool read_at(int fd, char* dst, std::uint64_t bytes, std::uint64_t offset) {
    while (bytes > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 1u << 30));
        const ssize_t got = ::pread(fd, dst, want, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) { continue; }
            return false;
        }
        if (got == 0) {
            errno = 0;
            return false;
        }
        dst += got;
        bytes -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

struct Planes {
    std::vector<float> left, right;
};

// The input sample file: planar left then right, at least frames x 8 bytes. A regular file is
// sized first so that nothing is allocated for a file that is too short; anything else (a pipe)
// is read to its end, keeping only the bytes that are needed.
std::optional<std::string> read_input(const std::string& path, std::uint64_t frames, std::uint64_t need,
                                      Planes& planes) {
    const auto pcm_error = [&](const std::string& text) { return "pcm " + path + ": " + text; };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) { return pcm_error(system_error_text(errno)); }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    if (::fstat(fd, &info) != 0) { return pcm_error(system_error_text(errno)); }
    if (S_ISDIR(info.st_mode)) { return pcm_error(system_error_text(EISDIR)); }

    if (S_ISREG(info.st_mode)) {
        const auto size = static_cast<std::uint64_t>(info.st_size);
        if (size < need) {
            return pcm_error(std::to_string(size) + " bytes, need " + std::to_string(need));
        }
        try {
            planes.left.resize(frames);
            planes.right.resize(frames);
        } catch (const std::bad_alloc&) {
            return pcm_error("not enough memory for " + std::to_string(need) + " bytes of samples");
        }
        const std::uint64_t half = frames * 4;
        if (!read_at(fd, reinterpret_cast<char*>(planes.left.data()), half, 0) ||
            !read_at(fd, reinterpret_cast<char*>(planes.right.data()), half, half)) {
            return pcm_error(errno != 0 ? system_error_text(errno) : "file shrank while being read");
        }
        return std::nullopt;
    }

    std::vector<char> bytes;
    std::uint64_t total = 0;
    char chunk[65536];
    try {
        while (true) {
            const ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (got < 0) {
                if (errno == EINTR) { continue; }
                return pcm_error(system_error_text(errno));
            }
            if (got == 0) { break; }
            const auto count = static_cast<std::uint64_t>(got);
            if (total < need) {
                const auto keep = static_cast<std::size_t>(std::min(count, need - total));
                bytes.insert(bytes.end(), chunk, chunk + keep);
            }
            total += count;
        }
        if (total < need) { return pcm_error(std::to_string(total) + " bytes, need " + std::to_string(need)); }
        planes.left.resize(frames);
        planes.right.resize(frames);
    } catch (const std::bad_alloc&) {
        return pcm_error("not enough memory for " + std::to_string(need) + " bytes of samples");
    }
    const std::size_t half = static_cast<std::size_t>(frames * 4);
    if (half > 0) {
        std::memcpy(planes.left.data(), bytes.data(), half);
        std::memcpy(planes.right.data(), bytes.data() + half, half);
    }
    return std::nullopt;
}

// An output file written through an 8192-byte buffer. Created (or truncated) write-only with
// permission bits 0666 before the process's file-creation mask. Closing writes out what is
// buffered and ignores errors there, so a run that fails keeps every block finished before.
class OutFile {
public:
    OutFile() = default;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile() {
        if (fd_ >= 0) {
            (void)flush();
            ::close(fd_);
        }
    }

    std::optional<std::string> create(const std::string& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) { return system_error_text(errno); }
        return std::nullopt;
    }

    [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }

    std::optional<std::string> write(const char* data, std::size_t size) {
        if (used_ + size > write_buffer_bytes) {
            if (auto error = flush()) { return error; }
        }
        if (size >= write_buffer_bytes) { return write_fd(data, size); }
        std::memcpy(buffer_ + used_, data, size);
        used_ += size;
        return std::nullopt;
    }

    std::optional<std::string> flush() {
        if (used_ == 0) { return std::nullopt; }
        const std::size_t size = used_;
        used_ = 0;  // bytes that failed to go out are not tried twice
        return write_fd(buffer_, size);
    }

private:
    std::optional<std::string> write_fd(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t put = ::write(fd_, data, size);
            if (put < 0) {
                if (errno == EINTR) { continue; }
                return system_error_text(errno);
            }
            if (put == 0) { return system_error_text(EIO); }
            data += put;
            size -= static_cast<std::size_t>(put);
        }
        return std::nullopt;
    }

    int fd_ = -1;
    std::size_t used_ = 0;
    char buffer_[write_buffer_bytes];
};

// The nearest single-precision value, widened back: what a knob record holds. Beyond the float
// range the nearest value is an infinity (a plain cast would be undefined there).
double to_single_precision(double value) noexcept {
    constexpr double overflow = 3.4028235677973366e38;  // largest float plus half its spacing
    if (std::fabs(value) >= overflow) { return std::copysign(std::numeric_limits<double>::infinity(), value); }
    return static_cast<double>(static_cast<float>(value));
}

std::string number_text(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Reads and checks the script: the file whole as UTF-8 text, the script it holds, a rate every
// unit can be built for and a frame count whose bytes can be counted. The text is freed on
// return, before the input planes are read.
std::optional<std::string> read_script(const std::string& script_path, ProcScript& script) {
    std::string text;
    std::string read_error;
    if (!read_whole(script_path, text, read_error)) { return "script: " + read_error; }
    if (!valid_utf8(text)) { return std::string("script: stream did not contain valid UTF-8"); }

    ScriptRead read = read_proc_script(text);
    if (!read.ok()) { return "script: " + read.error; }
    script = std::move(read.script);

    // Every unit sizes its state from the rate; refuse a rate no unit can be built for.
    if (!(script.rate >= 1.0 && script.rate <= max_rate_hz)) {
        return "script: rate " + number_text(script.rate) + " Hz is not usable (it must lie between 1 and " +
               number_text(max_rate_hz) + ")";
    }
    // frames x 8 bytes must be a size at all.
    if (script.frames > std::numeric_limits<std::uint64_t>::max() / 8) {
        return "pcm " + script.input + ": frames " + std::to_string(script.frames) +
               " is too large (frames x 8 bytes does not fit in 64 bits)";
    }
    return std::nullopt;
}

// The output file, and for the channel strip the pre-fader output beside it.
std::optional<std::string> create_outputs(const std::string& out_path, const std::string& processor, OutFile& out,
                                          OutFile& pre) {
    if (auto error = out.create(out_path)) { return "out: " + *error; }
    if (processor == "channel-strip") {
        if (auto error = pre.create(out_path + ".pre.f32")) { return "pre: " + *error; }
    }
    return std::nullopt;
}

// Applies, in list order (the list is not sorted), every event from `next` on whose frame the
// block starting at `start` has reached.
std::optional<std::string> apply_due_events(const ProcScript& script, const ProcessorKind* kind, Rig& rig,
                                            std::uint64_t start, std::size_t& next) {
    const std::vector<ProcEvent>& events = script.events;
    while (next < events.size() && events[next].frame <= start) {
        const ProcEvent& event = events[next++];
        for (const auto& [name, value] : event.params) {
            double* slot = kind != nullptr ? kind->knob(rig, name) : nullptr;
            if (slot == nullptr) { return script.processor + " has no parameter " + name; }
            *slot = to_single_precision(value);
        }
        if (event.grid) { rig.set_grid({event.grid->bps, event.grid->phase, event.grid->ctx_time}); }
    }
    return std::nullopt;
}

// Writes `frames` frames of two planes interleaved (left, right, left, ...), through `gathered`.
std::optional<std::string> write_interleaved(OutFile& file, const std::vector<float>& left,
                                             const std::vector<float>& right, std::size_t frames,
                                             std::vector<float>& gathered) {
    for (std::size_t i = 0; i < frames; ++i) {
        gathered[2 * i] = left[i];
        gathered[2 * i + 1] = right[i];
    }
    return file.write(reinterpret_cast<const char*>(gathered.data()), frames * 2 * sizeof(float));
}

std::optional<std::string> run(const std::string& script_path, const std::string& out_path, ReportSink& reports) {
    ProcScript script;
    if (auto error = read_script(script_path, script)) { return error; }

    Planes planes;
    if (auto error = read_input(script.input, script.frames, script.frames * 8, planes)) { return error; }

    auto out = std::make_unique<OutFile>();
    auto pre = std::make_unique<OutFile>();
    if (auto error = create_outputs(out_path, script.processor, *out, *pre)) { return error; }

    // Every unit, built for the rate with its starting knobs, and the working buffers.
    auto rig = std::make_unique<Rig>(script.rate);
    std::vector<float> main_l(block_frames, 0.0f), main_r(block_frames, 0.0f);
    std::vector<float> pre_l(block_frames, 0.0f), pre_r(block_frames, 0.0f);
    std::vector<float> gathered(2 * block_frames, 0.0f);
    const ProcessorKind* kind = find_processor(script.processor);
    std::size_t next_event = 0;

    for (std::uint64_t start = 0; start < script.frames; start += block_frames) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block_frames, script.frames - start));
        if (auto error = apply_due_events(script, kind, *rig, start, next_event)) { return error; }
        if (kind == nullptr) { return "unknown processor " + script.processor; }

        const double time_s = static_cast<double>(start) / script.rate;
        const Block block{planes.left.data() + start, planes.right.data() + start,
                          main_l.data(), main_r.data(), pre_l.data(), pre_r.data(), n, time_s};
        kind->run(*rig, block, reports);

        if (auto error = write_interleaved(*out, main_l, main_r, n, gathered)) { return "write: " + *error; }
        if (pre->is_open()) {
            if (auto error = write_interleaved(*pre, pre_l, pre_r, n, gathered)) { return "write pre: " + *error; }
        }
    }

    // What is still buffered.
    if (auto error = out->flush()) { return "flush: " + *error; }
    if (pre->is_open()) {
        if (auto error = pre->flush()) { return "flush pre: " + *error; }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> run_processor(const std::string& script_path, const std::string& out_path,
                                         ReportSink& reports) noexcept {
    try {
        return run(script_path, out_path, reports);
    } catch (const std::bad_alloc&) {
        return std::string("out of memory");
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::optional<std::string> processor_offline(const std::string& script_path, const std::string& out_path) noexcept {
    LineReports lines;
    return run_processor(script_path, out_path, lines);
}

}  // namespace auralith::main
