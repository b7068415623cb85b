#pragma once
// Stretchers for key changes, prepared on a worker thread of the control side's own ("key
// prep"): building one takes about a tenth of a second, and no command line may wait behind a
// key change for that. The control loop queues a preparation and sends the key at once; it
// forwards each finished stretcher to the rendering thread when it takes it back here.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "deck/deck.h"

namespace auralith::control {

// Builds a stretcher at a key for an engine rate: deck::make_stretcher unless a test gives its
// own. An empty box is a failed preparation.
using MakeStretcher = std::function<deck::StretcherBox(double engine_rate, std::int32_t semis)>;

class KeyPreparer {
public:
    struct Prepared {
        std::uint64_t deck = 0;
        std::int32_t semis = 0;
        deck::StretcherBox box;  // empty: the preparation failed
    };

    explicit KeyPreparer(MakeStretcher make);
    // Tells the worker to stop; it ends after the preparation it is in, detached.
    ~KeyPreparer();
    KeyPreparer(const KeyPreparer&) = delete;
    KeyPreparer& operator=(const KeyPreparer&) = delete;

    // Control-loop thread: queues a preparation, starting the worker on first use. A deck's
    // preparation still waiting is dropped: only the deck's last key matters.
    void queue(std::uint64_t deck, std::int32_t semis, double engine_rate);
    // Control-loop thread: the preparations finished since the last call, in order.
    [[nodiscard]] std::vector<Prepared> take();

private:
    struct Job {
        std::uint64_t deck = 0;
        std::int32_t semis = 0;
        double rate = 0.0;
    };
    // Shared with the worker, which outlives this object until its current preparation ends.
    struct State {
        MakeStretcher make;
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Job> jobs;
        std::vector<Prepared> done;
        bool stop = false;
    };
    static void work(State& state);

    std::shared_ptr<State> state_;
    bool started_ = false;
};

}  // namespace auralith::control
