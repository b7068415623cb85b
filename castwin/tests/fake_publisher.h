/*
 * A test double for Publisher that records every call instead of sending anything. setOutput,
 * removeOutput, videoConfig, audioConfigLc, setCap and stop each append one text line to calls.
 * video appends a Video record to videos, and audio appends its timestamp to audioMs. poll returns
 * status, and setOutput returns answer. Every override takes lock first, so the engine's threads
 * can call it while a test reads the logs under the same lock.
 */
#pragma once
// A publisher that records what castwin hands it and answers set-output with a chosen code.

#include <mutex>
#include <string>
#include <vector>

#include "publisher.h"

namespace castwin::testing {

class FakePublisher final : public Publisher {
public:
    // Keeps only the payload size, not the bytes, so the span handed to video need not outlive the
    // call.
    struct Video {
        std::uint32_t variant;
        std::int64_t pts, dts;
        bool key;
        std::size_t size;
    };
    // The code every setOutput call returns; a test sets it to make output setup succeed or fail.
    std::int32_t answer = 0;
    // The text every poll returns unchanged; tests replace it to feed a different status.
    std::string status = R"({"outs":[],"variants":[{"kbps":5800,"key":false},{"kbps":4500,"key":false}]})";

    std::int32_t setOutput(const std::string& id, const std::string&, const std::string&, const std::string&,
                           std::uint32_t variant) override {
        std::lock_guard<std::mutex> hold(lock);
        // Logs as "set <id> <variant>", so id "a" with variant 1 gives "set a 1"; the three string
        // arguments are not recorded.
        calls.push_back("set " + id + " " + std::to_string(variant));
        return answer;
    }
    void removeOutput(const std::string& id) override {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back("remove " + id);
    }
    void videoConfig(std::uint32_t variant, std::span<const std::uint8_t>, std::span<const std::uint8_t>) override {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back("videoConfig " + std::to_string(variant));
    }
    void video(std::uint32_t variant, std::int64_t pts, std::int64_t dts, bool key, std::span<const std::uint8_t> data) override {
        std::lock_guard<std::mutex> hold(lock);
        videos.push_back({variant, pts, dts, key, data.size()});
    }
    void audioConfigLc(std::uint32_t rate, std::uint32_t channels) override {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back("audioConfig " + std::to_string(rate) + " " + std::to_string(channels));
    }
    void audio(std::int64_t ms, std::span<const std::uint8_t>) override {
        std::lock_guard<std::mutex> hold(lock);
        audioMs.push_back(ms);
    }
    void setCap(std::uint32_t kbps) override {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back("cap " + std::to_string(kbps));
    }
    std::string poll() override {
        std::lock_guard<std::mutex> hold(lock);
        return status;
    }
    void stop() override {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back("stop");
    }

    // Guards calls, videos, audioMs and status; a test reading them while the code under test runs
    // must hold it too.
    std::mutex lock;
    // One line per call in the order the calls took the lock, across all threads.
    std::vector<std::string> calls;
    std::vector<Video> videos;
    std::vector<std::int64_t> audioMs;
};

}  // namespace castwin::testing
