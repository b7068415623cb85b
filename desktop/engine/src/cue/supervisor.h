#pragma once
// Cue outputs as the control loop sees them: the request a supervisor thread starts one with
// (the supervisor and its road are in cuedev/road.h), the result it leaves in the cue results
// list, the owner of a running output (CueOut) and the dropper thread that stops a replaced one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cue/writer.h"

namespace auralith::cue {

// The report of a started cue output, said as the "cueup" line.
struct Up {
    std::string device;
    std::string road;
    std::uint64_t pair = 0;
    double latency_ms = 0.0;
    std::uint32_t rate = 0;
    std::uint16_t channels = 0;
};

// The owner of a running cue output. Releasing it sets the stop flag and waits for its road
// thread; it never runs on the rendering thread.
class CueOut {
public:
    CueOut(std::shared_ptr<Link> link, std::thread road) noexcept;
    // The road already watches stop, handed to it before it started.
    CueOut(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<Link> link, std::thread road) noexcept;
    ~CueOut();
    CueOut(const CueOut&) = delete;
    CueOut& operator=(const CueOut&) = delete;

    [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& stop_flag() const noexcept { return stop_; }
    [[nodiscard]] const std::shared_ptr<Link>& link() const noexcept { return link_; }

private:
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Link> link_;
    std::thread road_;
};

struct Started {
    std::unique_ptr<CueOut> out;
    command::WriterBox writer;
    Up up;
};

struct CueResult {
    std::uint64_t id = 0;
    std::string device;
    std::variant<Started, std::string> result;  // the started output, or why it failed
};

// Filled by supervisor threads, emptied by the control loop; each side holds the lock only to
// append or to take the whole list.
class CueResults {
public:
    void add(CueResult result);
    [[nodiscard]] std::vector<CueResult> take();

private:
    std::mutex mutex_;
    std::vector<CueResult> entries_;
};

struct SupervisorRequest {
    std::string main_device;  // the main output's name
    std::string device;       // the cue device asked for
    std::uint64_t pair = 0;
    std::uint64_t start_ns = 0;  // the engine clock's origin
    std::shared_ptr<CueResults> results;
    double engine_rate = 0.0;
    std::uint64_t id = 0;
    bool pre = false;  // the control loop always passes false
};

// Starts a detached thread that releases one cue output (which waits for its road).
void start_dropper(std::unique_ptr<CueOut> out);

}  // namespace auralith::cue
