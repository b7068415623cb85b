/*
 * Resamples an NV12 frame into a rectangle of another NV12 picture with a separable Lanczos-3
 * filter, either on an OpenCL device or on the processor. A process-wide Core, made once by
 * core(), holds the context, the queue and the compiled `pass` kernel. Shrink::run wraps the
 * caller's planes as buffers over their own memory and builds or reuses the per-axis weight tables
 * from table() and two half-way buffers kept in Shrink::Cache. It then fills the output black and
 * enqueues four passes of the one kernel. Every failure goes through fail() into a shared text
 * that Shrink::why() reads, and shrinkOnProcessor runs the same four passes with passOnProcessor
 * for comparison.
 */
#include "shrink.h"

#include <CL/cl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace platform::gpu {

namespace {

// One pass: filters `in` along one axis into the rectangle at (ox, oy) of `out`, one or two
// 8-bit channels a pixel. Work item (gx, gy) is the pixel's position inside the rectangle.
constexpr const char* source = R"cl(
__kernel void pass(__global const uchar* in, int inStride, int channels,
                   __global uchar* out, int outStride, int ox, int oy,
                   __global const float* table, int taps, int last, int across) {
    const int gx = get_global_id(0), gy = get_global_id(1);
    const int o = across ? gx : gy;
    __global const float* row = table + o * (taps + 1);
    const int k0 = (int)row[0];
    for (int c = 0; c < channels; ++c) {
        float sum = 0.0f;
        for (int j = 0; j < taps; ++j) {
            const int k = clamp(k0 + j, 0, last);
            const int sx = across ? k : gx, sy = across ? gy : k;
            sum += row[1 + j] * ((float)in[sy * inStride + sx * channels + c] / 255.0f);
        }
        out[(oy + gy) * outStride + (ox + gx) * channels + c] = (uchar)rint(clamp(sum, 0.0f, 1.0f) * 255.0f);
    }
}
)cl";

// Built once and never freed; a null Core from core() makes every run fail at once.
struct Core {
    cl_context context = nullptr;
    cl_command_queue queue = nullptr;
    cl_program program = nullptr;
    cl_kernel pass = nullptr;
    std::mutex turn;  // one Shrink's passes at a time: the kernel's arguments are shared
};

// Shared by every Shrink in the process, so why() reports the latest failure of any of them,
// whatever thread it ran on.
std::mutex whyLock;
std::string lastWhy;

void fail(std::string text) {
    const std::lock_guard lock(whyLock);
    lastWhy = std::move(text);
}

// The first GPU of any platform, else the first device of any platform.
bool pickDevice(cl_device_id& picked) {
    cl_uint count = 0;
    if (clGetPlatformIDs(0, nullptr, &count) != CL_SUCCESS || count == 0) return false;
    std::vector<cl_platform_id> platforms(count);
    if (clGetPlatformIDs(count, platforms.data(), nullptr) != CL_SUCCESS) return false;
    // The type loop is outermost, so a GPU on any platform wins over a non-GPU device on an
    // earlier platform; CL_DEVICE_TYPE_ALL then takes the first device of the first platform that
    // has any.
    for (const cl_device_type type : {cl_device_type{CL_DEVICE_TYPE_GPU}, cl_device_type{CL_DEVICE_TYPE_ALL}}) {
        for (cl_platform_id p : platforms) {
            if (clGetDeviceIDs(p, type, 1, &picked, nullptr) == CL_SUCCESS) return true;
        }
    }
    return false;
}

std::string deviceName(cl_device_id device) {
    std::size_t size = 0;
    // The reported size includes the terminating null; the resize below cuts the string at the
    // first null so it holds the name alone.
    if (clGetDeviceInfo(device, CL_DEVICE_NAME, 0, nullptr, &size) != CL_SUCCESS || size == 0) return "?";
    std::string name(size, '\0');
    clGetDeviceInfo(device, CL_DEVICE_NAME, size, name.data(), nullptr);
    name.resize(std::strlen(name.c_str()));
    return name;
}

std::string buildLog(cl_program program, cl_device_id device) {
    std::size_t size = 0;
    clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    std::string log(size, '\0');
    if (size > 0) clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, log.data(), nullptr);
    // Trailing newlines and spaces are then trimmed so the log can end a one-line failure text.
    log.resize(std::strlen(log.c_str()));
    while (!log.empty() && (log.back() == '\n' || log.back() == ' ')) log.pop_back();
    return log;
}

// Returns null after recording the reason. Each object needs the one made before it: device,
// context, queue, program, kernel. The queue has profiling on so run() can read start and end
// times from the events of the first and last pass.
Core* makeCore() {
    cl_device_id device = nullptr;
    if (!pickDevice(device)) {
        fail("this Mac names no graphics chip");
        return nullptr;
    }
    auto core = std::make_unique<Core>();
    cl_int status = CL_SUCCESS;
    core->context = clCreateContext(nullptr, 1, &device, nullptr, nullptr, &status);
    if (core->context != nullptr) {
        core->queue = clCreateCommandQueue(core->context, device, CL_QUEUE_PROFILING_ENABLE, &status);
    }
    if (core->queue == nullptr) {
        if (core->context != nullptr) clReleaseContext(core->context);
        fail("this Mac names no graphics chip");
        return nullptr;
    }
    const char* text = source;
    core->program = clCreateProgramWithSource(core->context, 1, &text, nullptr, &status);
    if (core->program == nullptr || clBuildProgram(core->program, 1, &device, "", nullptr, nullptr) != CL_SUCCESS) {
        fail("its shader would not compile: " +
             (core->program != nullptr ? buildLog(core->program, device) : "status " + std::to_string(status)));
        return nullptr;  // the context stays: the process never retries
    }
    core->pass = clCreateKernel(core->program, "pass", &status);
    if (core->pass == nullptr) {
        fail("its shader has no entry");
        return nullptr;
    }
    // Names the chosen device once on standard error; a failed write is ignored.
    const std::string line = "the pictures are brought to size on the graphics chip (" + deviceName(device) + ")\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, line.data(), line.size());
    // Ownership moves to the static pointer in core(), which keeps the Core for the life of the
    // process.
    return core.release();
}

Core* core() {
    static std::once_flag once;
    static Core* made = nullptr;
    // call_once makes concurrent first callers wait for a single makeCore; a null result is kept,
    // so a failed setup is never attempted again.
    std::call_once(once, [] { made = makeCore(); });
    return made;
}

// Lanczos kernel of support 3 at distance t; table() always passes an absolute value. The branch
// for t near zero returns the limit 1 instead of dividing zero by zero, and any t of 3 or more
// lies outside the support and weighs 0.
double lanczos3(double t) {
    if (t < 1e-9) return 1;
    if (t >= 3) return 0;
    const double pt = M_PI * t;
    return 3 * std::sin(pt) * std::sin(pt / 3) / (t * (t * 9.869604401089358));
}

// A buffer over memory that stays ours; released at the end of the scope.
struct Mem {
    // Move-only owner of one cl_mem handle: the declared move members remove copying, and a
    // moved-from Mem holds null so its destructor releases nothing.
    cl_mem mem = nullptr;
    Mem() = default;
    explicit Mem(cl_mem m) : mem(m) {}
    Mem(Mem&& o) noexcept : mem(o.mem) { o.mem = nullptr; }
    // Swaps instead of releasing at once: the old handle passes to the moved-from Mem and is
    // released when that one is destroyed, as with the temporary Cache built in run().
    Mem& operator=(Mem&& o) noexcept {
        std::swap(mem, o.mem);
        return *this;
    }
    ~Mem() {
        if (mem != nullptr) clReleaseMemObject(mem);
    }
};

// CL_MEM_USE_HOST_PTR makes the buffer work over the caller's bytes, so results land in the
// frame's own memory; the status is dropped and callers check for a null handle.
Mem hostBuffer(cl_context context, cl_mem_flags flags, std::uint8_t* data, std::size_t bytes) {
    cl_int status = CL_SUCCESS;
    return Mem(clCreateBuffer(context, flags | CL_MEM_USE_HOST_PTR, bytes, data, &status));
}

// Plane 1 has half the rows: stride 320 and height 180 give 57600 bytes for luma and 28800 for the
// chroma plane that follows it.
std::size_t planeBytes(const Frame& f, int plane) {
    return static_cast<std::size_t>(f.stride) * static_cast<std::size_t>(plane == 0 ? f.height : f.height / 2);
}

std::uint8_t* planeData(const Frame& f, int plane) {
    return plane == 0 ? f.data : f.data + planeBytes(f, 0);
}

// Clamps to 0..1 and rounds to the nearest byte, mirroring the kernel's clamp and rint.
std::uint8_t toByte(float sum) { return static_cast<std::uint8_t>(std::nearbyint(std::clamp(sum, 0.0f, 1.0f) * 255.0f)); }

// One pass on the processor, the kernel's arithmetic in the same order.
void passOnProcessor(const std::uint8_t* in, int inStride, int channels, std::uint8_t* out, int outStride, int ox, int oy,
                     const Table& t, int last, bool across, int width, int height) {
    // gx and gy stand for the kernel's work-item ids over a width by height grid; the table row
    // comes from gx when filtering across and from gy when filtering down.
    for (int gy = 0; gy < height; ++gy) {
        for (int gx = 0; gx < width; ++gx) {
            const float* row = t.rows.data() + static_cast<std::size_t>(across ? gx : gy) * (t.taps + 1);
            const int k0 = static_cast<int>(row[0]);
            for (int c = 0; c < channels; ++c) {
                float sum = 0.0f;
                for (int j = 0; j < t.taps; ++j) {
                    // Indices outside the plane are clamped to 0..last, repeating the edge pixel,
                    // because table rows can start at a negative index.
                    const int k = std::clamp(k0 + j, 0, last);
                    const int sx = across ? k : gx, sy = across ? gy : k;
                    sum += row[1 + j] * (static_cast<float>(in[static_cast<std::size_t>(sy) * inStride + sx * channels + c]) / 255.0f);
                }
                out[static_cast<std::size_t>(oy + gy) * outStride + (ox + gx) * channels + c] = toByte(sum);
            }
        }
    }
}

}  // namespace

Frame frameOf(video::Nv12& picture) {
    return Frame{formatNv12, 2, picture.width(), picture.height(), picture.stride(), picture.luma()};
}

// One row per output position i: the first source index of its window, then the normalised
// weights. b is the scale src/dst; c exceeds 1 only when shrinking, stretching the 6-pixel
// Lanczos-3 window to 6c, e.g. 3840 to 1920 gives b = 2, c = 2, n = 12 and 13 taps.
Table table(std::int64_t src, std::int64_t dst) {
    const double b = static_cast<double>(src) / static_cast<double>(dst);
    const double c = std::max(1.0, b);
    const int n = static_cast<int>(std::ceil(6 * c));
    Table t{n + 1, std::vector<float>(static_cast<std::size_t>(dst) * static_cast<std::size_t>(n + 2), 0.0f)};
    std::vector<double> weights(static_cast<std::size_t>(n) + 1);
    for (std::int64_t i = 0; i < dst; ++i) {
        // Centre of output pixel i in source coordinates.
        const double m = (static_cast<double>(i) + 0.5) * b;
        // Rounds to the first source pixel of the window: for 1920 to 1920, i = 0 gives m = 0.5
        // and first = floor(-2) = -2.
        const double first = std::floor(m - 3 * c + 0.5);
        double sum = 0;
        for (int j = 0; j <= n; ++j) {
            // Distance from the centre of source pixel first + j to m, divided by c so the kernel
            // widens when shrinking.
            weights[j] = lanczos3(std::abs((first + j + 0.5 - m) / c));
            sum += weights[j];
        }
        float* row = t.rows.data() + static_cast<std::size_t>(i) * (n + 2);
        row[0] = static_cast<float>(first);
        // Dividing by the sum makes each row's weights add up to 1, so a flat area keeps its value
        // despite the cut-off window and the negative lobes.
        for (int j = 0; j <= n; ++j) row[1 + j] = static_cast<float>(weights[j] / sum);
    }
    return t;
}

// Per-Shrink state kept between runs while the source size and the rectangle size stay the same.
struct Shrink::Cache {
    // Source width, source height, rectangle width, rectangle height of the cached tables; -1
    // never matches, so the first run always builds them.
    std::int64_t key[4] = {-1, -1, -1, -1};
    int acrossTaps = 0, downTaps = 0;
    Mem across, down, midY, midC;
};

Shrink::Shrink() : cache_(std::make_unique<Cache>()) {}
Shrink::~Shrink() = default;

std::string Shrink::why() {
    const std::lock_guard lock(whyLock);
    return lastWhy;
}

// Only the chip times of the last 150 runs are considered.
double Shrink::quickest() const { return recent.empty() ? 0 : *std::min_element(recent.begin(), recent.end()); }

bool Shrink::run(const video::Nv12& source, video::Nv12& out, int x, int y, int w, int h) {
    // The source is only read: its buffers are made read-only.
    const Frame in = frameOf(const_cast<video::Nv12&>(source));
    Frame to = frameOf(out);
    return run(in, to, x, y, w, h);
}

// Holds the Core's mutex for the whole call because every pass sets arguments on the one shared
// kernel object; the lock also covers the queue waits.
bool Shrink::run(const Frame& source, Frame& out, int x, int y, int w, int h) {
    Core* c = core();
    if (c == nullptr) return false;
    const std::lock_guard turn(c->turn);
    const cl_mem_flags readOnly = CL_MEM_READ_ONLY;
    Mem srcY, srcC;
    // Source planes are wrapped only when the frame claims two planes and has memory; otherwise
    // both handles stay null and the check below reports the format.
    if (source.planes == 2 && source.data != nullptr) {
        srcY = hostBuffer(c->context, readOnly, planeData(source, 0), planeBytes(source, 0));
        srcC = hostBuffer(c->context, readOnly, planeData(source, 1), planeBytes(source, 1));
    }
    if (srcY.mem == nullptr || srcC.mem == nullptr) {
        fail("the capture's frame would not open as textures (pixel format " + std::to_string(source.format) + ", " +
             std::to_string(source.planes) + " planes)");
        return false;
    }
    Mem outY, outC;
    // The rectangle must lie inside out and be at least 2 by 2, so each chroma pass covers at
    // least one pixel each way; a negative position or a rectangle reaching past out fails here.
    const bool fits = out.planes == 2 && out.data != nullptr && x >= 0 && y >= 0 && w >= 2 && h >= 2 &&
                      x + w <= out.width && y + h <= out.height;
    if (fits) {
        outY = hostBuffer(c->context, CL_MEM_READ_WRITE, planeData(out, 0), planeBytes(out, 0));
        outC = hostBuffer(c->context, CL_MEM_READ_WRITE, planeData(out, 1), planeBytes(out, 1));
    }
    if (outY.mem == nullptr || outC.mem == nullptr) {
        fail("the picture's buffer would not open as textures");
        return false;
    }
    // Chroma is subsampled by two both ways: half as many pairs a row and half as many rows.
    const int sW = source.width, sH = source.height, sCW = source.width / 2, sCH = source.height / 2;
    Cache& k = *cache_;
    // Only a change of geometry rebuilds; strides and the rectangle's position are not part of the
    // key.
    if (k.key[0] != sW || k.key[1] != sH || k.key[2] != w || k.key[3] != h) {
        Table across = table(sW, w), down = table(sH, h);
        cl_int status = CL_SUCCESS;
        const auto upload = [&](Table& t) {
            return Mem(clCreateBuffer(c->context, CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, t.rows.size() * sizeof(float),
                                      t.rows.data(), &status));
        };
        Mem a = upload(across), d = upload(down);
        Mem my(clCreateBuffer(c->context, CL_MEM_READ_WRITE, static_cast<std::size_t>(w) * sH, nullptr, &status));
        // The half-way chroma plane has w bytes a row, w/2 interleaved pairs, and sCH rows; max
        // keeps the size nonzero so a one-row source reaches the sCH < 1 refusal below.
        Mem mc(clCreateBuffer(c->context, CL_MEM_READ_WRITE, static_cast<std::size_t>(w) * std::max(sCH, 1), nullptr, &status));
        if (a.mem == nullptr || d.mem == nullptr || my.mem == nullptr || mc.mem == nullptr || sCH < 1) {
            fail("no room on the chip for its tables and half-way pictures");
            return false;
        }
        // Built from temporaries and assigned only when all four buffers exist, so a failed
        // rebuild leaves the previous cache in place; the swapping move assignment hands the old
        // buffers to the temporary, which releases them.
        k = Cache{{sW, sH, w, h}, across.taps, down.taps, std::move(a), std::move(d), std::move(my), std::move(mc)};
    }

    struct Pass {
        cl_mem in;
        int inStride, channels;
        cl_mem out;
        int outStride, ox, oy;
        cl_mem table;
        int taps, last, across, width, height;
    };
    // Each down pass reads the half-way plane its across pass wrote; the queue, made without
    // out-of-order execution, runs them in sequence. Across passes cover w by all source rows,
    // down passes only the rectangle, written at (x, y) or (x/2, y/2) in the chroma plane.
    const Pass passes[4] = {
        {srcY.mem, source.stride, 1, k.midY.mem, w, 0, 0, k.across.mem, k.acrossTaps, sW - 1, 1, w, sH},
        {k.midY.mem, w, 1, outY.mem, out.stride, x, y, k.down.mem, k.downTaps, sH - 1, 0, w, h},
        {srcC.mem, source.stride, 2, k.midC.mem, w, 0, 0, k.across.mem, k.acrossTaps, sCW - 1, 1, w / 2, sCH},
        {k.midC.mem, w, 2, outC.mem, out.stride, x / 2, y / 2, k.down.mem, k.downTaps, sCH - 1, 0, w / 2, h / 2},
    };
    // Video-range black fills all of both planes before the passes, which overwrite only the
    // rectangle and leave the letterbox bars.
    const cl_uchar black = 16, grey = 128;
    cl_int status = clEnqueueFillBuffer(c->queue, outY.mem, &black, 1, 0, planeBytes(out, 0), 0, nullptr, nullptr);
    if (status == CL_SUCCESS) {
        status = clEnqueueFillBuffer(c->queue, outC.mem, &grey, 1, 0, planeBytes(out, 1), 0, nullptr, nullptr);
    }
    cl_event first = nullptr, last = nullptr;
    // The loop and each argument set stop at the first error, keeping that status for the failure
    // text.
    for (int i = 0; i < 4 && status == CL_SUCCESS; ++i) {
        const Pass& p = passes[i];
        cl_kernel kn = c->pass;
        int a = 0;
        // Arguments in the kernel's parameter order, zero to ten; width and height are not
        // arguments but the global size.
        for (const auto& [size, value] : {std::pair<std::size_t, const void*>{sizeof(cl_mem), &p.in}, {sizeof(int), &p.inStride},
                                          {sizeof(int), &p.channels}, {sizeof(cl_mem), &p.out}, {sizeof(int), &p.outStride},
                                          {sizeof(int), &p.ox}, {sizeof(int), &p.oy}, {sizeof(cl_mem), &p.table},
                                          {sizeof(int), &p.taps}, {sizeof(int), &p.last}, {sizeof(int), &p.across}}) {
            if (status == CL_SUCCESS) status = clSetKernelArg(kn, a++, size, value);
        }
        const std::size_t global[2] = {static_cast<std::size_t>(p.width), static_cast<std::size_t>(p.height)};
        if (status == CL_SUCCESS) {
            // Only passes 0 and 3 return events, so the timing spans from the start of the first
            // pass to the end of the last, fills excluded.
            status = clEnqueueNDRangeKernel(c->queue, kn, 2, nullptr, global, nullptr, 0, nullptr,
                                            i == 0 ? &first : i == 3 ? &last : nullptr);
        }
    }
    // Waits for all queued work, also after a failed enqueue, before the buffers over the frames'
    // memory are released on return.
    const cl_int finished = clFinish(c->queue);
    // The results sit in our own memory already; mapping makes that true on every device.
    bool done = status == CL_SUCCESS && finished == CL_SUCCESS && first != nullptr && last != nullptr;
    cl_int ended = CL_COMPLETE;
    // A command can end in failure even when the queue finishes; its event then reports a negative
    // status instead of CL_COMPLETE.
    if (last != nullptr) clGetEventInfo(last, CL_EVENT_COMMAND_EXECUTION_STATUS, sizeof(ended), &ended, nullptr);
    done = done && ended == CL_COMPLETE;
    cl_ulong start = 0, end = 0;
    if (done) {
        clGetEventProfilingInfo(first, CL_PROFILING_COMMAND_START, sizeof(start), &start, nullptr);
        clGetEventProfilingInfo(last, CL_PROFILING_COMMAND_END, sizeof(end), &end, nullptr);
        for (cl_mem m : {outY.mem, outC.mem}) {
            void* mapped = clEnqueueMapBuffer(c->queue, m, CL_TRUE, CL_MAP_READ, 0, m == outY.mem ? planeBytes(out, 0) : planeBytes(out, 1),
                                              0, nullptr, nullptr, &status);
            if (mapped != nullptr) clEnqueueUnmapMemObject(c->queue, m, mapped, 0, nullptr, nullptr);
        }
        clFinish(c->queue);
    }
    if (first != nullptr) clReleaseEvent(first);
    if (last != nullptr) clReleaseEvent(last);
    if (!done) {
        // Reports the first failing stage: setting or enqueueing, then clFinish, then the last
        // pass's event.
        fail("the chip refused the work: status " + std::to_string(status != CL_SUCCESS ? status : finished != CL_SUCCESS ? finished : ended));
        return false;
    }
    // Profiling counters are in nanoseconds; dividing by 1e6 gives milliseconds, and a zero or
    // reversed span counts as 0.
    const double ms = end > start ? static_cast<double>(end - start) / 1e6 : 0.0;
    gpuMs += ms;
    ++runs;
    // recent is then trimmed from the front to 150 entries, dropping the oldest.
    recent.push_back(ms);
    while (recent.size() > 150) recent.pop_front();
    return true;
}

// Uses no lock and no device, and checks nothing: out must already meet the bounds that run()
// checks.
void shrinkOnProcessor(const Frame& source, Frame& out, int x, int y, int w, int h) {
    const int sW = source.width, sH = source.height, sCW = source.width / 2, sCH = source.height / 2;
    const Table across = table(sW, w), down = table(sH, h);
    std::vector<std::uint8_t> midY(static_cast<std::size_t>(w) * sH), midC(static_cast<std::size_t>(w) * sCH);
    std::fill_n(planeData(out, 0), planeBytes(out, 0), std::uint8_t{16});
    std::fill_n(planeData(out, 1), planeBytes(out, 1), std::uint8_t{128});
    passOnProcessor(planeData(source, 0), source.stride, 1, midY.data(), w, 0, 0, across, sW - 1, true, w, sH);
    passOnProcessor(midY.data(), w, 1, planeData(out, 0), out.stride, x, y, down, sH - 1, false, w, h);
    passOnProcessor(planeData(source, 1), source.stride, 2, midC.data(), w, 0, 0, across, sCW - 1, true, w / 2, sCH);
    passOnProcessor(midC.data(), w, 2, planeData(out, 1), out.stride, x / 2, y / 2, down, sCH - 1, false, w / 2, h / 2);
}

}  // namespace platform::gpu
