/*
 * Checks that start_dropper's release of a CueOut sets the owner's stop flag and ends a road
 * thread that polls that flag.
 */
#include "cue/supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace auralith::cue;

TEST(CueSupervisor, dropping_an_output_stops_and_joins_its_road) {
    auto link = std::make_shared<Link>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stop;
    {
        // The road watches the owner's stop flag, handed over before it starts.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        // The two-argument constructor makes its own flag, so the road gets that flag through a
        // promise after the owner exists.
        std::promise<std::shared_ptr<std::atomic<bool>>> handed;
        auto future = handed.get_future();
        std::thread road([future = std::move(future), stopped]() mutable {
            auto f = future.get();
            while (!f->load()) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
            stopped->store(true);
        });
        auto out = std::make_unique<CueOut>(link, std::move(road));
        stop = out->stop_flag();
        handed.set_value(stop);
        start_dropper(std::move(out));
    }
    // Waits at most ten seconds for the road to report that it stopped.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopped->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The flag read is the owner's own, kept alive here by the shared pointer after the owner is
    // gone.
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(stopped->load()) << "the road ended once the dropper released its owner";
}

