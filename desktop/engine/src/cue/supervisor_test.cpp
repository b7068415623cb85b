#include "cue/supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace auralith::cue;

namespace {
std::vector<CueResult> wait_results(CueResults& results, std::size_t count) {
    std::vector<CueResult> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
        for (auto& r : results.take()) { got.push_back(std::move(r)); }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
}
}  // namespace

TEST(CueSupervisor, leaves_exactly_one_result_per_request) {
    auto results = std::make_shared<CueResults>();
    for (std::uint64_t id = 1; id <= 3; ++id) {
        start_supervisor({"Main", "Phones " + std::to_string(id), 1, 0, results, 48000.0, id, false});
    }
    auto got = wait_results(*results, 3);
    ASSERT_EQ(got.size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(results->take().empty()) << "no second entry for a request";
    for (const CueResult& r : got) {
        EXPECT_EQ(r.device, "Phones " + std::to_string(r.id));
        ASSERT_TRUE(std::holds_alternative<std::string>(r.result));
        EXPECT_EQ(std::get<std::string>(r.result), not_in_this_build);
    }
}

TEST(CueSupervisor, dropping_an_output_stops_and_joins_its_road) {
    auto link = std::make_shared<Link>();
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stop;
    {
        // The road watches the owner's stop flag, handed over before it starts.
        auto flag = std::make_shared<std::atomic<bool>>(false);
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
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stopped->load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(stopped->load()) << "the road ended once the dropper released its owner";
}

