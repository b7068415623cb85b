#include "device/fill.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "common/rtguard/rtguard.h"
#include "testsupport/alloc_guard.h"

using namespace auralith;
using platform::audio::CallbackTime;
using platform::audio::SampleFormat;

namespace {

constexpr double engine_rate = 48000.0;
constexpr std::uint64_t engine_block = 256;
constexpr std::uint64_t origin_ns = 1'000'000'000;
// The cue bus carries a 2 Hz sine and cosine: atan2 of a cue frame gives the engine frame it was
// read from, modulo one period.
constexpr double cue_hz = 2.0;
constexpr double period_frames = engine_rate / cue_hz;

// One main output and one cue device on a simulated timeline of true time. The main output
// plays engine frame f at true time f / 48000 + its buffer delay; the cue device calls back on
// its own clock, rate x (1 + drift), and reports its callback times with optional jitter.
struct Timeline {
    struct Setup {
        double device_rate = 44100.0;
        std::size_t device_block = 64;
        double drift = 0.0;      // the device's true clock against its nominal rate
        double jitter_ns = 0.0;  // reported times are off by up to this much, uniformly
        // Every step_every_s seconds the device's timeline steps step_ns later, as when it
        // underran: its later buffers are called for and heard that much later.
        double step_ns = 0.0;
        double step_every_s = 0.0;
        // A new stream's first buffers reported this much later than they are heard, the
        // error falling to none over the first start_settles_s (as a sound server's dating).
        double start_error_ns = 0.0;
        double start_settles_s = 0.6;
        std::uint16_t channels = 2;
        SampleFormat format = SampleFormat::f32;
    };

    explicit Timeline(Setup s) : setup(s) {
        auto ends = rt::make_sample_ring(cue::cue_ring_samples);
        link->margin_us = 1000;
        writer = std::make_unique<cue::Writer>(engine_rate, 0, std::move(ends.producer), link);
        callback = std::make_unique<device::CueCallback>(
            std::make_unique<device::RoadState>(engine_rate, s.device_rate, 0.0, std::move(ends.consumer), link), s.format,
            origin_ns, s.channels, 0, s.device_rate);
        staged.resize(2 * engine_block);
        device.resize(s.device_block * s.channels * platform::audio::bytes_per_sample(s.format));
    }

    double jitter(bool engine_side) {
        if (engine_side && !jitter_engine) { return 0.0; }
        if (setup.jitter_ns == 0.0) { return 0.0; }
        return std::uniform_real_distribution<double>(-1.0, 1.0)(random) * setup.jitter_ns;
    }

    double engine_delay_ns() const { return static_cast<double>(engine_block) / engine_rate * 1e9; }
    double device_period_ns() const {
        return static_cast<double>(setup.device_block) / (setup.device_rate * (1.0 + setup.drift)) * 1e9;
    }
    // True time of the next device callback.
    double device_time_ns() const {
        const double t = static_cast<double>(device_calls) * device_period_ns();
        if (setup.step_every_s <= 0.0) { return t; }
        return t + std::floor(t / 1e9 / setup.step_every_s) * setup.step_ns;
    }

    void engine_callback() {
        const double t = static_cast<double>(engine_frames) / engine_rate * 1e9;
        for (std::uint64_t j = 0; j < engine_block; ++j) {
            const double ph = 2.0 * std::numbers::pi * static_cast<double>(engine_frames + j) / period_frames;
            staged[2 * j] = static_cast<float>(std::sin(ph));
            staged[2 * j + 1] = static_cast<float>(std::cos(ph));
        }
        const auto at = static_cast<std::uint64_t>(std::max(t + jitter(true), 0.0));
        if (engine_on) {
            rtguard::Scope realtime;
            writer->push(staged.data(), engine_block, at, engine_delay_ns());
        }
        engine_frames += engine_block;
        if (after_push) { after_push(*this); }
    }

    // Returns the true time the buffer's first frame is heard.
    double device_callback() {
        const double t = device_time_ns();
        const double start_error = setup.start_error_ns * std::max(1.0 - t / 1e9 / setup.start_settles_s, 0.0);
        const auto at = static_cast<std::uint64_t>(std::max(t + jitter(false) + start_error, 0.0)) + origin_ns;
        {
            rtguard::Scope realtime;
            (*callback)(device.data(), device.size(), setup.channels, CallbackTime{true, at});
        }
        ++device_calls;
        return t + device_period_ns();
    }

    // Runs both sides in true time order until `seconds`; after every device buffer, check gets
    // the time its first frame is heard.
    template <class Check>
    void run(double seconds, Check check) {
        const double end = seconds * 1e9;
        for (;;) {
            const double te = static_cast<double>(engine_frames) / engine_rate * 1e9;
            const double tc = device_time_ns();
            if (std::min(te, tc) >= end) { return; }
            if (te <= tc) {
                engine_callback();
            } else {
                const double heard = device_callback();
                check(heard);
            }
        }
    }

    const float* frames() const { return reinterpret_cast<const float*>(device.data()); }
    device::RoadState& state() { return callback->state(); }
    // The correction now applied, and the drift the road reports ("cuestat" ppm).
    double ppm() const { return static_cast<double>(link->ratio_ppb.load()) / 1000.0; }
    double drift_ppm() const { return static_cast<double>(link->drift_ppb.load()) / 1000.0; }
    double late_ms() const { return static_cast<double>(link->late_us.load()) / 1000.0; }

    Setup setup;
    std::shared_ptr<cue::Link> link = std::make_shared<cue::Link>();
    std::unique_ptr<cue::Writer> writer;
    std::unique_ptr<device::CueCallback> callback;
    std::vector<float> staged;
    std::vector<std::uint8_t> device;
    std::uint64_t engine_frames = 0;
    std::uint64_t device_calls = 0;
    bool engine_on = true;
    bool jitter_engine = false;
    std::function<void(Timeline&)> after_push;
    std::mt19937 random{20260216};
};

// The engine frame a cue frame was read from, modulo one period of the 2 Hz pair, against the
// one expected; the difference wrapped to half a period.
double position_error(double left, double right, double expected_frame) {
    double got = std::atan2(left, right) / (2.0 * std::numbers::pi) * period_frames;
    double d = std::fmod(got - expected_frame, period_frames);
    if (d > period_frames / 2) { d -= period_frames; }
    if (d < -period_frames / 2) { d += period_frames; }
    return d;
}

}  // namespace

TEST(CueFill, locks_onto_the_main_output_and_follows_a_drifting_device) {
    struct Case {
        const char* name;
        double drift;
        double jitter_ns;
        double want_ppm;
        // The correction's mean and each of its readings; each reported drift ("cuestat" ppm),
        // which is measured apart from the correction's wander.
        double mean_tolerance, correction_tolerance, reading_tolerance;
    };
    const Case cases[] = {
        {"200 ppm slow, 1 ms jitter", -200e-6, 1e6, 200.0, 5.0, 25.0, 3.0},
        {"200 ppm fast, 1 ms jitter", 200e-6, 1e6, -200.0, 5.0, 25.0, 3.0},
        {"200 ppm slow, exact times", -200e-6, 0.0, 200.0, 1.0, 1.0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::reset_rt_violations();
        Timeline t({.drift = c.drift, .jitter_ns = c.jitter_ns});
        double sum = 0.0;
        int readings = 0;
        double next_reading = 60.0;
        double worst_ms = 0.0;
        double worst_late_ms = 0.0;
        double worst_reading = 0.0, worst_correction = 0.0;
        std::uint64_t jumps_at_lock = 0;
        bool locked_once = false;
        const double frame_ns = 1e9 / (t.setup.device_rate * (1.0 + c.drift));
        t.run(120.0, [&](double heard) {
            const double s = heard / 1e9;
            if (!locked_once && t.state().locked) {
                locked_once = true;
                jumps_at_lock = t.link->jumps.load();
                EXPECT_EQ(t.state().fade_in, 256u - t.setup.device_block) << "the first lock fades in from silence";
            }
            if (s >= next_reading) {
                sum += t.ppm();
                ++readings;
                worst_reading = std::max(worst_reading, std::fabs(t.drift_ppm() - c.want_ppm));
                worst_correction = std::max(worst_correction, std::fabs(t.ppm() - c.want_ppm));
                next_reading += 1.0;
            }
            if (s >= 10.0) {
                worst_late_ms = std::max(worst_late_ms, std::fabs(t.late_ms()));
                for (std::size_t i = 0; i < t.setup.device_block; ++i) {
                    // The main output plays this engine frame when cue frame i is heard.
                    const double main = ((heard + static_cast<double>(i) * frame_ns) - t.engine_delay_ns()) / 1e9 * engine_rate;
                    const double e = position_error(t.frames()[2 * i], t.frames()[2 * i + 1], main - t.late_ms() * 48.0);
                    worst_ms = std::max(worst_ms, std::fabs(e) / 48.0);
                }
            }
        });
        ASSERT_TRUE(locked_once);
        EXPECT_EQ(jumps_at_lock, 0u) << "the first lock is not counted";
        EXPECT_EQ(t.link->jumps.load(), 0u);
        EXPECT_EQ(t.link->holes.load(), 0u);
        ASSERT_GT(readings, 50);
        EXPECT_NEAR(sum / readings, c.want_ppm, c.mean_tolerance) << "the correction follows the drift";
        EXPECT_LE(worst_reading, c.reading_tolerance) << "the reported drift is the device's";
        EXPECT_LE(worst_correction, c.correction_tolerance);
        EXPECT_LE(worst_ms, 1.0) << "every cue frame plays the main output's frame at its heard time, less late_ms";
        // late_ms says where the read position is: with exact times, within the drift loop's
        // few frames of the main output.
        if (c.jitter_ns == 0.0) { EXPECT_LE(worst_late_ms, 0.1); }
        EXPECT_EQ(t.link->dropped.load(), 0u);
        EXPECT_EQ(testsupport::rt_violations(), 0u);
    }
}

TEST(CueFill, a_new_streams_unsettled_dating_teaches_no_lead) {
    // The device dates its first buffers 300 ms late, settling over 0.6 s. Taken at its word,
    // that is a need of 300 ms, and the lead would hold the cue 60 ms (its cap) behind the main
    // for minutes; the road stays silent for its first second instead and then plays in step.
    Timeline t({.device_rate = 48000.0, .start_error_ns = 300e6});
    double loud_before_1s = 0.0;
    double worst_late_ms = 0.0;
    t.run(12.0, [&](double heard) {
        const double s = heard / 1e9;
        if (s < 0.95) {
            for (std::size_t i = 0; i < 2 * t.setup.device_block; ++i) {
                loud_before_1s = std::max(loud_before_1s, static_cast<double>(std::fabs(t.frames()[i])));
            }
        }
        if (s >= 10.0) { worst_late_ms = std::max(worst_late_ms, std::fabs(t.late_ms())); }
    });
    EXPECT_EQ(loud_before_1s, 0.0) << "silent while the dating settles";
    EXPECT_TRUE(t.state().played);
    EXPECT_LE(worst_late_ms, 1.5) << "the cue plays with the main output, not a learnt lead behind it";
    EXPECT_EQ(t.link->holes.load(), 0u);
}

TEST(CueFill, a_decaying_lead_is_followed_apart_from_the_drift_reading) {
    // The lead starts 30 ms above the need and decays by 0.2 ms a second for 150 s. A device 200
    // ppm fast still reads -200 ppm, and the cue plays late_ms behind the main output all along.
    // Had the drift loop followed the lead as well, the decay (200 ppm) would cancel the reading
    // and the cue would move 200 ppm against the main.
    Timeline t({.drift = 200e-6, .jitter_ns = 0.0});
    t.state().lead = 0.03 * engine_rate;
    t.state().lead_set = true;
    std::vector<double> ppm;
    double first_late = 0.0, last_late = 0.0;
    double worst_ms = 0.0;
    double next_reading = 40.0;
    const double frame_ns = 1e9 / (t.setup.device_rate * (1.0 + t.setup.drift));
    t.run(120.0, [&](double heard) {
        const double s = heard / 1e9;
        if (s >= next_reading) {
            ppm.push_back(t.ppm());
            next_reading += 1.0;
        }
        if (s >= 20.0) {
            if (first_late == 0.0) { first_late = t.late_ms(); }
            last_late = t.late_ms();
            for (std::size_t i = 0; i < t.setup.device_block; i += 16) {
                const double main = ((heard + static_cast<double>(i) * frame_ns) - t.engine_delay_ns()) / 1e9 * engine_rate;
                const double e = position_error(t.frames()[2 * i], t.frames()[2 * i + 1], main - t.late_ms() * 48.0);
                worst_ms = std::max(worst_ms, std::fabs(e) / 48.0);
            }
        }
    });
    ASSERT_GT(ppm.size(), 70u);
    for (const double p : ppm) { EXPECT_NEAR(p, -200.0, 5.0); }
    EXPECT_GT(first_late - last_late, 15.0) << "the lead decayed meanwhile";
    EXPECT_LE(worst_ms, 0.1) << "late_ms says how far behind the main the cue plays";
    EXPECT_EQ(t.link->jumps.load(), 0u);
    EXPECT_EQ(t.link->holes.load(), 0u);
}

TEST(CueFill, a_device_whose_timeline_steps_keeps_its_drift_reading) {
    // A device 200 ppm slow that underruns every 20 s (each time its timeline steps 12 ms later):
    // every step is taken with one crossfaded jump and no hole, and 10 s after it the correction
    // is the device's drift again. A clock that kept the drift the standing error looked like
    // reads about 30 ppm low there. The reported drift holds throughout.
    Timeline t({.drift = -200e-6, .jitter_ns = 1e6, .step_ns = 12e6, .step_every_s = 20.0});
    std::vector<double> corrections;  // 10 s after each step
    double next_correction = 30.0;
    double next_reading = 20.0;
    double worst_reading = 0.0;
    std::uint64_t jumps_at_lock = 0;
    bool locked_once = false;
    t.run(120.0, [&](double heard) {
        if (!locked_once && t.state().locked) {
            locked_once = true;
            jumps_at_lock = t.link->jumps.load();
        }
        const double s = heard / 1e9;
        if (s >= next_correction) {
            corrections.push_back(t.ppm());
            next_correction += 20.0;
        }
        if (s >= next_reading) {
            worst_reading = std::max(worst_reading, std::fabs(t.drift_ppm() - 200.0));
            next_reading += 1.0;
        }
    });
    ASSERT_EQ(corrections.size(), 5u);
    for (std::size_t i = 0; i < corrections.size(); ++i) { EXPECT_NEAR(corrections[i], 200.0, 15.0) << "after step " << i + 1; }
    // Each step restarts the measure, and the heard clock takes a while to learn the rate again
    // through the 1 ms jitter: the reading holds within 15 ppm where the correction swings by
    // up to 190.
    EXPECT_LE(worst_reading, 15.0) << "a step of the timeline is no drift";
    EXPECT_EQ(t.link->jumps.load() - jumps_at_lock, 5u) << "one jump per step";
    EXPECT_EQ(t.link->holes.load(), 0u);
}

TEST(CueFill, a_device_too_slow_to_follow_pins_the_correction_and_jumps_with_a_crossfade) {
    Timeline t({.drift = -1500e-6});
    std::uint64_t jumps = 0;
    std::vector<double> jump_times;
    t.run(120.0, [&](double heard) {
        const double s = heard / 1e9;
        if (t.link->jumps.load() != jumps) {
            jumps = t.link->jumps.load();
            jump_times.push_back(s);
            EXPECT_GT(t.state().crossfade, 0u) << "a jump from a position with history ahead crossfades";
        }
        if (s >= 60.0) {
            ASSERT_EQ(t.ppm(), 1000.0) << s;
            ASSERT_NEAR(t.drift_ppm(), 1500.0, 5.0) << "the reported drift is the device's, beyond the correction; " << s;
        }
    });
    EXPECT_EQ(t.link->holes.load(), 0u);
    // 500 ppm left over at 48 kHz: 24 frames a second, 288 frames (6 ms) every 12 s.
    ASSERT_GE(jump_times.size(), 8u);
    ASSERT_LE(jump_times.size(), 10u);
    for (std::size_t i = 1; i < jump_times.size(); ++i) {
        EXPECT_NEAR(jump_times[i] - jump_times[i - 1], 12.0, 0.5) << i;
    }
}

TEST(CueFill, plays_the_formats_silence_until_the_engine_publishes) {
    for (const SampleFormat f : {SampleFormat::u16, SampleFormat::i16, SampleFormat::i32, SampleFormat::f32}) {
        SCOPED_TRACE(platform::audio::format_name(f));
        Timeline t({.format = f});
        t.engine_on = false;
        t.run(0.5, [&](double) {
            const std::size_t samples = t.setup.device_block * t.setup.channels;
            for (std::size_t i = 0; i < samples; ++i) {
                if (f == SampleFormat::u16) {
                    ASSERT_EQ(reinterpret_cast<const std::uint16_t*>(t.device.data())[i], 32768u);
                } else if (f == SampleFormat::i16) {
                    ASSERT_EQ(reinterpret_cast<const std::int16_t*>(t.device.data())[i], 0);
                } else if (f == SampleFormat::i32) {
                    ASSERT_EQ(reinterpret_cast<const std::int32_t*>(t.device.data())[i], 0);
                } else {
                    ASSERT_EQ(t.frames()[i], 0.0f);
                }
            }
        });
        EXPECT_GT(t.link->heartbeat_ns.load(), 0u);
        EXPECT_FALSE(t.state().locked);
    }
}

TEST(CueFill, integer_devices_carry_the_cue_mix) {
    Timeline t({.format = SampleFormat::u16});
    double largest = 0.0;
    t.run(3.0, [&](double heard) {
        if (heard < 1e9) { return; }
        for (std::size_t i = 0; i < 2 * t.setup.device_block; ++i) {
            const auto v = reinterpret_cast<const std::uint16_t*>(t.device.data())[i];
            largest = std::max(largest, std::fabs((static_cast<double>(v) - 32768.0) / 32768.0));
        }
    });
    EXPECT_NEAR(largest, 1.0, 0.001) << "the unit sine and cosine reach full scale";
}

TEST(CueFill, a_target_move_of_over_6_ms_jumps_with_a_crossfade_or_a_tail_under_a_fade_in) {
    // Settled at 48 kHz on both sides, so positions are engine frames one for one.
    Timeline t({.device_rate = 48000.0});
    t.run(5.0, [](double) {});
    ASSERT_TRUE(t.state().locked);
    const std::uint64_t before = t.link->jumps.load();

    // The main output's heard time moves 7 ms later: the target moves back 336 frames while the
    // old position keeps its history ahead.
    t.after_push = [](Timeline& tl) {
        const cue::Link::View v = tl.link->snapshot().value();
        tl.link->publish(v.frames_written, v.block, v.heard_ns + 7'000'000, v.callback_ns);
    };
    const double was = t.state().position;
    t.engine_callback();
    t.device_callback();
    EXPECT_EQ(t.link->jumps.load(), before + 1);
    EXPECT_EQ(t.state().crossfade, 256u - 64u);
    EXPECT_EQ(t.state().fade_in, 0u);
    EXPECT_NEAR(t.state().old - t.state().position, 336.0, 10.0) << "the old position plays on under the new one";
    EXPECT_GT(t.state().old, was);
    t.run(10.0, [](double) {});

    // A read position with no room ahead (it ran up to the newest frames): no crossfade, the
    // last frame heard fades out over 64 frames under a 256-frame fade-in.
    const std::uint64_t settled = t.link->jumps.load();
    t.engine_callback();
    t.state().position = static_cast<double>(t.state().hist.pos() + t.state().ring.available() / 2) - 100.0;
    t.device_callback();
    EXPECT_EQ(t.link->jumps.load(), settled + 1);
    EXPECT_EQ(t.state().crossfade, 0u);
    EXPECT_EQ(t.state().fade_in, 256u - 64u);
    EXPECT_EQ(t.state().tail_count, 0u) << "the 64-frame tail has died away within the buffer";
    EXPECT_EQ(t.link->holes.load(), 0u);
}

TEST(CueFill, holes_in_a_row_count_once_and_widen_the_margin_which_decays_again) {
    Timeline t({.device_rate = 48000.0});
    t.run(5.0, [](double) {});
    ASSERT_TRUE(t.state().locked);
    ASSERT_EQ(t.link->margin_us.load(), 1000u);

    // For 50 ms the main output says it plays 100 ms further on than the engine has written,
    // while the engine stays on time: the history cannot serve the target.
    const auto outage = [&](double at_s) {
        t.run(at_s, [](double) {});
        t.after_push = [](Timeline& tl) {
            const cue::Link::View v = tl.link->snapshot().value();
            tl.link->publish(v.frames_written, v.block, v.heard_ns - 100'000'000, v.callback_ns);
        };
        t.run(at_s + 0.05, [](double) {});
        t.after_push = nullptr;
    };
    outage(5.0);
    EXPECT_EQ(t.link->holes.load(), 1u) << "one outage, however many chunks it lasted";
    EXPECT_EQ(t.link->margin_us.load(), 3000u) << "1 ms + 2 ms per counted hole";
    EXPECT_FALSE(t.state().locked);
    t.run(6.0, [](double) {});
    EXPECT_TRUE(t.state().locked) << "a fresh lock once the history allows";
    const cue::CueStats stats = t.link->take_stats();
    EXPECT_GE(stats.outage_ms, 40.0);
    EXPECT_LT(stats.outage_ms, 60.0);
    EXPECT_EQ(stats.jumps, 1u) << "the jump towards the target counts; relocking after the outage does not";

    for (int k = 0; k < 20; ++k) { outage(6.0 + k * 1.0); }
    EXPECT_EQ(t.link->holes.load(), 21u);
    EXPECT_EQ(t.link->margin_us.load(), 40000u) << "the margin stops at 40 ms";

    // Clean playing takes 1 ms off per 30 s.
    t.run(26.0 + 30.0, [](double) {});
    EXPECT_NEAR(static_cast<double>(t.link->margin_us.load()), 39000.0, 50.0);
    EXPECT_EQ(t.link->holes.load(), 21u);
}

TEST(CueFill, channels_pair_and_mono) {
    struct Case {
        std::uint16_t channels;
        std::uint64_t pair;
        int left, right;  // channels carrying left and right; -1 for mono's mix
    };
    const Case cases[] = {
        {2, 0, 0, 1}, {4, 1, 2, 3}, {4, 3, 0, 1} /* beyond the device: channels 0 and 1 */, {6, 2, 4, 5}, {1, 0, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, pair " << c.pair);
        auto ends = rt::make_sample_ring(cue::cue_ring_samples);
        auto link = std::make_shared<cue::Link>();
        cue::Writer w(engine_rate, 0, std::move(ends.producer), link);
        device::RoadState s(engine_rate, 48000.0, 0.0, std::move(ends.consumer), link);
        std::vector<float> stereo(2 * engine_block);
        for (std::uint64_t j = 0; j < engine_block; ++j) {
            stereo[2 * j] = 0.5f;
            stereo[2 * j + 1] = -0.25f;
        }
        std::vector<float> scratch(device::fill_scratch_samples);
        // A trailing partial frame stays as it was.
        std::vector<float> out(64 * c.channels + (c.channels > 1 ? 1 : 0), 7.0f);
        for (std::uint64_t k = 0; k < 400; ++k) {
            const std::uint64_t at = k * 5'333'333;
            w.push(stereo.data(), engine_block, at, 5'333'333.0);
            for (int d = 0; d < 4; ++d) {
                device::fill(s, out, c.channels, c.pair, scratch, 48000.0, at + d * 1'333'333, 1'333'333);
            }
        }
        ASSERT_TRUE(s.locked);
        if (c.channels > 1) { EXPECT_EQ(out.back(), 7.0f); }
        for (std::size_t i = 0; i < 64; ++i) {
            for (int ch = 0; ch < c.channels; ++ch) {
                const float v = out[i * c.channels + ch];
                if (c.left < 0) {
                    ASSERT_NEAR(v, 0.125f, 1e-5f);
                } else if (ch == c.left) {
                    ASSERT_NEAR(v, 0.5f, 1e-5f);
                } else if (ch == c.right) {
                    ASSERT_NEAR(v, -0.25f, 1e-5f);
                } else {
                    ASSERT_EQ(v, 0.0f);
                }
            }
        }
    }
}

TEST(DriftMeter, measures_the_targets_slope_and_holds_it_across_what_is_no_drift) {
    // A device at 44.1 kHz, 64-frame chunks, 150 ppm slow: each chunk's target moves q x (1 +
    // 150e-6) engine frames, give or take 2 frames. What happens at 30 s: nothing, a 3 ms step
    // of the target, or 3 s without chunks after which the target is 0.4 ms further on (a step
    // too small to tell from the drift over the pause). Either would read 10 to 100 ppm off if
    // it were taken as drift.
    struct Case {
        const char* name;
        double step_frames;
        double pause_s;
    };
    const Case cases[] = {{"steady", 0.0, 0.0}, {"3 ms step", 144.0, 0.0}, {"3 s pause", 20.0, 3.0}};
    constexpr double q = 48000.0 / 44100.0;
    constexpr double drift = 150e-6;
    constexpr double chunk = 64.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        device::DriftMeter meter;
        std::mt19937 random(7);
        std::uniform_real_distribution<double> wander(-2.0, 2.0);  // frames of dating noise
        double worst = 0.0;
        bool measured = false;
        for (double frame = 0.0; frame < 60.0 * 44100.0; frame += chunk) {
            const double s = frame / 44100.0;
            if (c.pause_s > 0.0 && s >= 30.0 && s < 30.0 + c.pause_s) { continue; }
            const double target = 1e6 + frame * q * (1.0 + drift) + (s >= 30.0 ? c.step_frames : 0.0) + wander(random);
            meter.add(static_cast<std::uint64_t>(s), frame, target, q, 24.0);
            const std::optional<double> d = meter.drift();
            if (s < 9.0) { EXPECT_FALSE(d.has_value()) << "under min_seconds of chunks at " << s; }
            if (d) {
                measured = true;
                worst = std::max(worst, std::fabs(*d - drift) * 1e6);
            }
        }
        EXPECT_TRUE(measured);
        EXPECT_LE(worst, 0.5) << "ppm off the device's drift at worst";
    }
}
