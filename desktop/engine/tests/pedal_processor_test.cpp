// The pedals run alone by `auralith --processor` with "linetime" and "skybig", and both pedals
// inside the graph by `auralith --offline` with the mixer.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "event_line.h"
#include "testsupport/lines.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/processor_run.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace {

using engine_tests::Line;

class PedalProcessor : public ::testing::Test {
protected:
    testsupport::TempDir dir;

    // Runs `processor` over `input` with the given events (a JSON array body).
    testsupport::ProcessResult run(const std::string& processor, const testsupport::Stereo& input,
                                   const std::string& events) {
        return testsupport::run_processor(dir, processor, input, "[" + events + "]");
    }

    testsupport::Stereo read() const { return testsupport::read_processor_output(dir); }
};

TEST_F(PedalProcessor, no_machine_is_silent_and_type_two_with_mix_zero_is_the_input) {
    const testsupport::Stereo input = testsupport::stereo_noise(128 * 20 + 37, 5, 0.8);
    for (const char* pedal : {"linetime", "skybig"}) {
        auto r = run(pedal, input, R"({"frame":0,"params":{"type":-1}})");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "") << pedal;
        testsupport::Stereo out = read();
        EXPECT_EQ(out.left, testsupport::Mono(input.frames(), 0.0f)) << pedal;
        EXPECT_EQ(out.right, testsupport::Mono(input.frames(), 0.0f)) << pedal;

        r = run(pedal, input, R"({"frame":0,"params":{"type":2,"mix":0}})");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "") << pedal;
        out = read();
        EXPECT_EQ(out.left, input.left) << pedal;
        EXPECT_EQ(out.right, input.right) << pedal;
    }
}

TEST_F(PedalProcessor, bypass_fades_to_exact_silence) {
    const testsupport::Stereo input = testsupport::both(testsupport::Mono(4096, 0.5f));
    for (const char* pedal : {"linetime", "skybig"}) {
        const auto r = run(pedal, input, R"({"frame":0,"params":{"type":2,"mix":0,"bypass":1}})");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const testsupport::Stereo out = read();
        const double coef = 1.0 - std::exp(-1.0 / (0.006 * 48000.0));
        double gate = 1.0;
        for (std::size_t k = 0; k < 2688; ++k) {
            gate += (0.0 - gate) * coef;
            ASSERT_EQ(out.left[k], static_cast<float>(0.5 * gate)) << pedal << " " << k;
        }
        for (std::size_t k = 2688; k < input.frames(); ++k) ASSERT_EQ(out.right[k], 0.0f) << pedal << " " << k;
    }
}

TEST_F(PedalProcessor, arming_says_armed_then_engaged_twice) {
    const testsupport::Stereo input = testsupport::both(testsupport::sine(76800, 220.0, 48000.0, 0.25));
    const auto r = run("linetime", input,
                       R"({"frame":0,"params":{"type":2,"mix":0,"bypass":1},"grid":{"bps":2,"phase":0.25,"ctxTime":0.1}},)"
                       R"({"frame":61440,"params":{"bypass":2}})");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = testsupport::split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], R"({"t":"pedal","pedal":"linetime","r":"armed","at":1.475,"now":1.28,"bps":2.0,"phase":0.25,"anchor":0.1})");
    for (std::size_t i = 1; i < 3; ++i) {
        const Line l{lines[i]};
        EXPECT_EQ(l.word("t"), "pedal");
        EXPECT_EQ(l.word("pedal"), "linetime");
        EXPECT_EQ(l.word("r"), "engaged");
        EXPECT_NEAR(l.number("at"), 1.475, 1e-12);
    }
    // Bypassed (silent) before the beat, the input again once the gate has risen.
    const testsupport::Stereo out = read();
    EXPECT_EQ(out.left[70000], 0.0f);
    EXPECT_EQ(out.left[76799], input.left[76799]);
}

// Both pedals armed inside the graph say their lines; without the mixer nothing of them is said.
TEST_F(PedalProcessor, offline_mixer_says_both_pedals_lines) {
    for (const bool mixer : {true, false}) {
        std::string script = std::string(R"({"rate":48000,"frames":4800,"mixer":)") + (mixer ? "true" : "false") +
                             R"(,"records":[],"events":[)"
                             R"({"frame":0,"cmd":{"t":"route","deckChannel":[0,0,0,0],"pedals":true}},)";
        for (const char* pedal : {"linetime", "skybig"}) {
            for (const char* knob : {R"("type","op":"value","value":2)", R"("bypass","op":"value","value":2)"}) {
                script += std::string(R"({"frame":0,"cmd":{"t":"param","node":")") + pedal + R"(","name":)" + knob + "}},";
            }
        }
        script.pop_back();
        script += "]}";
        const std::string path = dir.write("offline.json", script);
        const auto r = testsupport::run_process({testsupport::built("bin/auralith"), "--offline", path, dir.file("o.f32")});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> pedals;
        for (const std::string& text : testsupport::split_lines(r.out)) {
            const Line l{text};
            if (l.word("t") != "pedal") continue;
            EXPECT_EQ(l.word("r"), "armed") << text;
            pedals.push_back(l.word("pedal"));
        }
        if (mixer) {
            EXPECT_EQ(pedals, (std::vector<std::string>{"linetime", "skybig"})) << r.out;
        } else {
            EXPECT_TRUE(pedals.empty()) << r.out;
        }
    }
}

// Reverb machines through the processor: an impulse on both channels 1 s into the run, the other
// knobs at the starting record; where the first wet sample lands, and its value where it is known.
TEST_F(PedalProcessor, reverb_machines_answer_an_impulse_where_they_should) {
    const std::size_t at = 48000;
    struct Case {
        const char* params;
        float impulse;
        std::size_t first_l, first_r;
        float value_l, value_r;  // at first_l and first_r; 0 when only the place is known
    };
    const Case cases[] = {
        {R"("type":0,"predelay":0)", 1.0f, 743, 829, 0, 0},
        {R"("type":2,"predelay":0)", 1.0f, 1094, 1222, 0, 0},
        {R"("type":3,"param1":0,"param2":0,"predelay":0,"mod":0,"tone":1)", 0.1f, 1776, 1776, 0.0890633f, 0.0890633f},
        {R"("type":5,"predelay":0)", 1.0f, 1808, 2018, 0, 0},
        {R"("type":11,"decay":0,"param1":0,"param2":0,"d0":0,"d1":1,"tone":1,"mod":0,"predelay":0)", 1.0f, 211, 234,
         0.4924451f, 0.1911860f},
    };
    for (const Case& c : cases) {
        const testsupport::Stereo input = testsupport::both(testsupport::impulse(at + 4000, at, c.impulse));
        const auto r = run("skybig", input, std::string(R"({"frame":0,"params":{)") + c.params + "}}");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const testsupport::Stereo out = read();
        ASSERT_EQ(out.frames(), input.frames());
        const auto first = [](const testsupport::Mono& v) {
            std::size_t i = 0;
            while (i < v.size() && v[i] == 0.0f) ++i;
            return i;
        };
        EXPECT_EQ(first(out.left), at + c.first_l) << c.params;
        EXPECT_EQ(first(out.right), at + c.first_r) << c.params;
        if (c.value_l != 0.0f) {
            EXPECT_FLOAT_EQ(out.left[at + c.first_l], c.value_l) << c.params;
            EXPECT_FLOAT_EQ(out.right[at + c.first_r], c.value_r) << c.params;
        }
        if (c.first_l == c.first_r && c.value_l == c.value_r && c.value_l != 0.0f) {
            EXPECT_EQ(out.left, out.right);
        }
    }
}

// A change of machine with every d-knob at -1 (each machine's own defaults): the outgoing machine
// fades out with the settings it ran with, so the first frame after the change is bit for bit what
// it would have played had nothing changed, for every pair of machines of both pedals.
//
// One run per machine `from` holds all its changes, on input that repeats with the period. Its
// first period plays `from` alone (the reference); a type with no machine just before each later
// period lets `from` start afresh there (it is reset when it becomes active again), so up to the
// change in the middle of that period it plays what it played in the first. A machine whose
// modulation runs on through a reset does not start afresh; its changes are run one by one. Each
// program run costs about 0.3 s of start-up (the machines' delay lines are zeroed and touched), so
// four run at a time.
TEST_F(PedalProcessor, a_change_of_machine_starts_its_fade_where_the_old_machine_was) {
    constexpr std::size_t before = 48000;       // after the first echoes and the reverbs' build-up
    constexpr std::size_t period = 2 * before;  // `from` afresh, then the change at `before`
    // The machine of the previous period fades out over 30 ms (1440 frames); to the end of that
    // block it still adds its signal times cos(pi/2), which is not quite 0 in floating point.
    constexpr std::size_t faded = 1536;
    const testsupport::Stereo one = testsupport::stereo_noise(period, 77, 0.3);
    testsupport::Stereo input;
    for (int k = 0; k < 12; ++k) {
        input.left.insert(input.left.end(), one.left.begin(), one.left.end());
        input.right.insert(input.right.end(), one.right.begin(), one.right.end());
    }
    // The file holds all left samples, then all right ones: one file for each length.
    const std::string in_one = dir.write("one.f32", testsupport::planar_bytes(one));
    const std::string in_all = dir.write("all.f32", testsupport::planar_bytes(input));
    // `name` keeps the files of runs made at the same time apart.
    const auto render = [&](const std::string& name, const std::string& pedal, std::size_t frames,
                            const std::string& events) {
        const std::string& in = frames == period ? in_one : in_all;
        const std::string script = dir.write(name + ".json", testsupport::processor_script(pedal, in, frames, "[" + events + "]"));
        const auto r = testsupport::run_processor_args({script, dir.file(name + ".f32")});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "") << events;
        return testsupport::read_processor_output(dir, name + ".f32");
    };
    // Modulation depth 0 lets most machines start afresh; the d-knobs stay at -1.
    const auto at = [](std::size_t frame, int type) {
        return R"({"frame":)" + std::to_string(frame) + R"(,"params":{"depth":0,"mod":0,"type":)" + std::to_string(type) + "}}";
    };
    // Whether a from `start` plays what b plays from 0, from the end of a fade in to `to`.
    const auto same = [&](const testsupport::Mono& a, std::size_t start, const testsupport::Mono& b, std::size_t to) {
        const std::size_t n = to - faded;
        return testsupport::first_bit_difference(std::span(a).subspan(start + faded, n), std::span(b).subspan(faded, n)) ==
               static_cast<std::size_t>(-1);
    };
    std::atomic<int> one_by_one{0};
    const auto check = [&](const std::string& pedal, int from) {
        SCOPED_TRACE(pedal + " from " + std::to_string(from));
        const std::string name = pedal + std::to_string(from);
        std::string events = at(0, from);
        std::vector<int> to;
        for (int t = 0; t < 12; ++t) {
            if (t == from) continue;
            to.push_back(t);
            const std::size_t start = to.size() * period;
            events += "," + at(start - 128, -1) + "," + at(start, from) + "," + at(start + before, t);
        }
        const testsupport::Stereo all = render(name, pedal, input.frames(), events);
        ASSERT_EQ(all.frames(), input.frames());
        const testsupport::Mono alone_l(all.left.begin(), all.left.begin() + period);
        const testsupport::Mono alone_r(all.right.begin(), all.right.begin() + period);
        // The check means something only where the old machine is playing.
        ASSERT_GT(testsupport::peak(alone_l, before - 4800, before), 1e-3);
        for (std::size_t k = 1; k <= to.size(); ++k) {
            SCOPED_TRACE("to " + std::to_string(to[k - 1]));
            const bool afresh = same(all.left, k * period, alone_l, before) && same(all.right, k * period, alone_r, before);
            testsupport::Stereo single;
            if (!afresh) {
                single = render(name, pedal, period, at(0, from) + "," + at(before, to[k - 1]));
                ++one_by_one;
            }
            const testsupport::Stereo& changed = afresh ? all : single;
            const std::size_t start = afresh ? k * period : 0;
            const std::size_t change = start + before;
            EXPECT_TRUE(same(changed.left, start, alone_l, before + 1))
                << changed.left[change - 1] << " then " << changed.left[change] << ", alone " << alone_l[before];
            EXPECT_TRUE(same(changed.right, start, alone_r, before + 1))
                << changed.right[change - 1] << " then " << changed.right[change] << ", alone " << alone_r[before];
        }
    };
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            for (int job = next++; job < 24; job = next++) check(job < 12 ? "linetime" : "skybig", job % 12);
        });
    }
    for (std::thread& w : workers) w.join();
    EXPECT_LE(one_by_one.load(), 44) << "most machines start afresh after a reset";
}

}  // namespace
