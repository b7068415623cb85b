// The single-processor mode, run as the auralith program.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "processor/processor_units.h"
#include "testsupport/lines.h"
#include "testsupport/measures.h"
#include "testsupport/process.h"
#include "testsupport/processor_run.h"
#include "testsupport/signals.h"
#include "testsupport/temp_dir.h"

namespace auralith::main {
namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

using testsupport::Stereo;

// One run of `auralith --processor` in a private folder.
class Processor : public ::testing::Test {
protected:
    // Writes the input and a script around `events` (a JSON array) and runs it.
    ProcessResult run(const std::string& processor, const Stereo& input, const std::string& events = "[]",
                      double rate = 48000.0) {
        // Every run of one test shares the fixture's folder, so a later run's out.f32 replaces the
        // one an earlier run wrote.
        return testsupport::run_processor(dir, processor, input, events, rate);
    }

    // Takes a complete script text, for tests that must set the input path, the frame count or the
    // processor name themselves.
    ProcessResult run_script(const std::string& script, const std::string& out_name = "out.f32") {
        return testsupport::run_processor_script(dir, script, out_name);
    }

    // No folder is supplied here, so callers build full paths for the script and the output
    // themselves.
    ProcessResult run_args(const std::vector<std::string>& args) { return testsupport::run_processor_args(args); }

    // The default name reads the main output. The channel-strip tests pass out.f32.pre.f32 to read
    // the pre-fader copy.
    Stereo output(const std::string& name = "out.f32") const { return testsupport::read_processor_output(dir, name); }

    // Each test gets its own folder, so files planted by one test never reach another.
    TempDir dir;
};

Stereo constant(std::size_t frames, float value) { return {std::vector<float>(frames, value), std::vector<float>(frames, value)}; }

std::vector<std::string> lines_of(const std::string& out) { return testsupport::split_lines(out); }

using testsupport::peak;

// ---- the limiter through the program ----------------------------------------------------------

TEST_F(Processor, limiter_hold_law_ceiling_and_reports) {
    struct Case { const char* name; Stereo input; };
    // spike starts silent and square starts empty; both are filled below.
    Stereo square, spike = constant(32000, 0.0f);
    const Stereo loud = testsupport::stereo_noise(32000, 99, 3.0);
    // A full-scale square wave flips sign every 109 samples, with the right channel inverted, so
    // both channels sit at ±1 throughout.
    for (std::size_t i = 0; i < 32000; ++i) {
        const float s = (i / 109) % 2 == 0 ? 1.0f : -1.0f;
        square.left.push_back(s);
        square.right.push_back(-s);
    }
    // One left sample at 1.96 in silence, twice the 0.98 ceiling.
    spike.left[1000] = 1.96f;
    const Case cases[] = {{"full-scale square", square}, {"loud noise", loud}, {"single 1.96 sample", spike}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run("master-limiter", c.input);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Stereo out = output();
        ASSERT_EQ(out.left.size(), 32000u);
        // The ceiling is 0.98, with 1e-6 allowed for float rounding.
        EXPECT_LE(peak(out.left), 0.98f + 1e-6f);
        EXPECT_LE(peak(out.right), 0.98f + 1e-6f);
        // 32000 frames at 48 kHz: one report every 3200 samples.
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 10u);
        // Each report must begin with exactly this prefix; the gain value after it is left open.
        for (const auto& line : lines) { EXPECT_EQ(line.rfind(R"({"t":"lim","which":"master","gr":)", 0), 0u) << line; }
    }
    // The lone spike comes out at 0.98, and its period reports half gain.
    const ProcessResult r = run("master-limiter", cases[2].input);
    const Stereo out = output();
    EXPECT_NEAR(out.left[1000], 0.98f, 1e-6f);
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    // The number after "gr": in the first report is that period's gain. To bring 1.96 down to 0.98
    // the gain must be 0.98 / 1.96 = 0.5.
    const double gr = std::stod(lines[0].substr(lines[0].find("\"gr\":") + 5));
    EXPECT_NEAR(gr, 0.5, 1e-6);
}

TEST_F(Processor, limiter_report_lines) {
    // A quiet signal is never limited: every period reports a gain of exactly 1.
    const ProcessResult r = run("master-limiter", constant(9600, 0.1f));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string line = R"({"t":"lim","which":"master","gr":1.0})";
    EXPECT_TRUE(testsupport::lines_equal(r.out, {line, line, line}));
}

TEST_F(Processor, limiter_simple_law_and_off_stay_at_or_below_one) {
    // Square waves switch every 50 samples: ±4 on the left and ±1 on the right. Each knob set must
    // keep both peaks at or below 1, not the 0.98 ceiling of the default setting.
    Stereo square;
    for (std::size_t i = 0; i < 9600; ++i) {
        const float s = (i / 50) % 2 == 0 ? 4.0f : -4.0f;
        square.left.push_back(s);
        square.right.push_back(s * 0.25f);
    }
    for (const char* knobs : {R"({"law":1})", R"({"law":1,"model":1})", R"({"on":0})"}) {
        SCOPED_TRACE(knobs);
        // The knob object is spliced into a one-event list at frame 0, so it applies before the
        // first block.
        const ProcessResult r = run("master-limiter", square, std::string(R"([{"frame":0,"params":)") + knobs + "}]");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Stereo out = output();
        EXPECT_LE(peak(out.left), 1.0f);
        EXPECT_LE(peak(out.right), 1.0f);
    }
}

// ---- the isolator through the program --------------------------------------------------------

// A 0.25 sine at hz, and its fitted amplitude from `from` on.
std::vector<float> tone(double hz, std::size_t frames) { return testsupport::sine(frames, hz, 48000.0, 0.25); }

double amplitude(const std::vector<float>& v, double hz, std::size_t from) {
    return testsupport::fit_sine(v, hz, 48000.0, from).amplitude;
}

TEST_F(Processor, isolator_levels) {
    struct Case { const char* name; const char* knobs; std::vector<double> hz; double want_db; double tolerance_db; };
    const Case cases[] = {
        {"crossover, knobs at centre", R"({"on":1,"model":4})",
         {30, 60, 120, 226.3, 500, 1000, 2828.4, 5000, 10000, 15000, 20000}, 0.0, 0.01},
        {"crossover, equal gains sum flat", R"({"on":1,"model":4,"lo":0.6,"mid":0.6,"hi":0.6})",
         {30, 60, 120, 226.3, 500, 1000, 2828.4, 5000, 10000, 15000, 20000}, 2.0, 0.01},
        {"equaliser eqHf 1 at its corner", R"({"model":3,"eqOn":1,"eqHf":1})", {8900}, 3.0, 0.02},
        {"sweep 0.25 at its corner", R"({"filterMode":1,"filter":0.25})", {632}, -3.10, 0.02},
    };
    // Amplitudes are fitted only from frame 12000 of the 24000-frame tone, leaving the filters'
    // start-up out of the measurement.
    const std::size_t settle = 12000, frames = 24000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (double hz : c.hz) {
            SCOPED_TRACE(hz);
            const std::vector<float> in = tone(hz, frames);
            const ProcessResult r = run("master-iso", {in, in}, std::string(R"([{"frame":0,"params":)") + c.knobs + "}]");
            ASSERT_EQ(r.exit_code, 0) << r.err;
            // This unit prints nothing on stdout, unlike the limiter and channel-strip reports.
            EXPECT_EQ(r.out, "");
            const Stereo out = output();
            // The gain in dB is 20·log10 of the output amplitude over the input amplitude at the
            // same frequency. The right channel must match the left to 1e-9 dB because both inputs
            // are the same tone.
            const double db = 20.0 * std::log10(amplitude(out.left, hz, settle) / amplitude(in, hz, settle));
            EXPECT_NEAR(db, c.want_db, c.tolerance_db);
            EXPECT_NEAR(20.0 * std::log10(amplitude(out.right, hz, settle) / amplitude(in, hz, settle)), db, 1e-9);
        }
    }
}

TEST_F(Processor, isolator_defaults_are_bit_exact_transparent) {
    Stereo in = testsupport::stereo_noise(4000, 5, 2.0);
    // Every third right sample is replaced by denorm_min × i: zero at i = 0, subnormal otherwise.
    // So the pass-through must keep subnormals as well as ordinary values.
    for (std::size_t i = 0; i < 4000; i += 3) { in.right[i] = std::numeric_limits<float>::denorm_min() * static_cast<float>(i); }
    // With no events the isolator's starting knob has it off, so the output must equal the input
    // bit for bit.
    const ProcessResult r = run("master-iso", in);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Stereo out = output();
    EXPECT_EQ(out.left, in.left);
    EXPECT_EQ(out.right, in.right);
}

// ---- the channel strip through the program ----------------------------------------------------

TEST_F(Processor, channel_strip_post_pre_and_meters) {
    // At its starting knobs the fader is down: the post output is silent while the pre output
    // (taken before the fader) carries the signal. 26 blocks at 48 kHz hold two meter periods.
    const std::vector<float> in = tone(1000, 26 * 128);
    struct Case { const char* name; const char* events; bool post_silent; };
    const Case cases[] = {{"fader down", "[]", true}, {"fader up", R"([{"frame":0,"params":{"fader":1}}])", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run("channel-strip", {in, in}, c.events);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Stereo post = output();
        // The pre-fader file's name is the output path with .pre.f32 appended.
        const Stereo pre = output("out.f32.pre.f32");
        ASSERT_EQ(post.left.size(), in.size());
        ASSERT_EQ(pre.left.size(), in.size());
        // A peak of exactly zero marks the silent post output; the fader-up case must not be
        // silent.
        EXPECT_EQ(peak(post.left) == 0.0f, c.post_silent);
        EXPECT_NEAR(peak(pre.left), 0.25f, 0.01f);
        const auto lines = lines_of(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        for (const auto& line : lines) {
            EXPECT_EQ(line.rfind(R"({"t":"meter","channel":0,"peak":)", 0), 0u) << line;
            // Each meter line shows the fader state: "fade":0.0 with the fader down, 1.0 after the
            // event raises it.
            EXPECT_NE(line.find(c.post_silent ? R"("fade":0.0,)" : R"("fade":1.0,)"), std::string::npos) << line;
        }
    }
}

// ---- files and blocks ----------------------------------------------------------------------------

TEST_F(Processor, output_size_and_pre_file_by_processor) {
    struct Case { const char* processor; bool pre; };
    const Case cases[] = {{"channel-strip", true}, {"send-fx", false}, {"beat-fx", false}, {"linetime", false},
                          {"skybig", false}, {"master-iso", false}, {"master-limiter", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.processor);
        // The pre file is removed before each unit runs. For units without a pre output a planted
        // file must then survive untouched, showing that such units neither create nor truncate
        // it.
        std::filesystem::remove(dir.file("out.f32.pre.f32"));
        if (!c.pre) { dir.write("out.f32.pre.f32", "keep me"); }
        const ProcessResult r = run(c.processor, constant(300, 0.25f));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        // 300 frames × 2 channels × 4-byte floats = 2400 bytes.
        EXPECT_EQ(std::filesystem::file_size(dir.file("out.f32")), 2400u);
        if (c.pre) {
            EXPECT_EQ(std::filesystem::file_size(dir.file("out.f32.pre.f32")), 2400u);
        } else {
            EXPECT_EQ(TempDir::read(dir.file("out.f32.pre.f32")), "keep me");
        }
    }
}

TEST_F(Processor, files_are_created_with_mode_0666_less_the_mask) {
    // A mask of 022 strips group and other write from 0666, leaving 0644. The old mask is restored
    // before any ASSERT can return early, so a failure cannot leave it set for later tests.
    const mode_t old = ::umask(022);
    const ProcessResult r = run("channel-strip", constant(10, 0.0f));
    ::umask(old);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    for (const char* name : {"out.f32", "out.f32.pre.f32"}) {
        struct stat info {};
        ASSERT_EQ(::stat(dir.file(name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0644u) << name;
    }
}

TEST_F(Processor, existing_output_is_truncated) {
    // The run must shrink this 100000-byte file to its own 2400 bytes instead of writing over the
    // front and keeping the old tail.
    dir.write("out.f32", std::string(100000, 'x'));
    const ProcessResult r = run("master-limiter", constant(300, 0.1f));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(dir.file("out.f32")), 2400u);
}

TEST_F(Processor, zero_frames) {
    // No block runs: even a name that is none of the processors succeeds, with empty files.
    dir.write("in.f32", "");
    for (const char* processor : {"channel-strip", "nothing-like-it"}) {
        SCOPED_TRACE(processor);
        const ProcessResult r = run_script(std::string(R"({"processor":")") + processor +
                                           R"(","rate":48000,"frames":0,"input":")" + dir.file("in.f32") +
                                           R"(","events":[{"frame":0,"params":{"bogus":1}}]})");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::filesystem::file_size(dir.file("out.f32")), 0u);
    }
    // Only the channel-strip run has a pre output, and it is empty because no block ran.
    EXPECT_EQ(std::filesystem::file_size(dir.file("out.f32.pre.f32")), 0u);
}

TEST_F(Processor, input_length_rules) {
    // 32000 zero bytes, cut to each case's length.
    const std::string half_second(4000 * 8, '\0');
    struct Case { const char* name; std::size_t bytes; bool ok; };
    // 300 frames need 300 × 8 = 2400 bytes. One byte less is refused with both counts in the
    // message. A longer file is accepted, and the output still holds only 300 frames.
    const Case cases[] = {{"exact", 2400, true}, {"one byte short", 2399, false}, {"longer", 2401 + 4000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = dir.write("in.f32", half_second.substr(0, c.bytes));
        const ProcessResult r = run_script(R"({"processor":"master-limiter","rate":48000,"frames":300,"input":")" +
                                           input + R"(","events":[]})");
        if (c.ok) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(std::filesystem::file_size(dir.file("out.f32")), 2400u);
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.err, "processor: pcm " + input + ": 2399 bytes, need 2400\n");
        }
    }
}

TEST_F(Processor, input_from_a_pipe) {
    // A fifo is not a regular file: read to its end.
    const std::string fifo = dir.file("in.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Stereo in = constant(300, 0.0f);
    for (std::size_t i = 0; i < 300; ++i) {
        in.left[i] = static_cast<float>(i) / 1000.0f;
        in.right[i] = -static_cast<float>(i) / 1000.0f;
    }
    const std::string script = dir.write(
        "script.json", R"({"processor":"master-limiter","rate":48000,"frames":300,"input":")" + fifo + R"(","events":[]})");
    // The program is started before the writer opens the fifo, because opening a fifo for writing
    // blocks until a reader opens it.
    testsupport::Child child({testsupport::built("bin/auralith"), "--processor", script, dir.file("out.f32")});
    {
        FILE* writer = std::fopen(fifo.c_str(), "wb");
        ASSERT_NE(writer, nullptr);
        // Four bytes past the 2400 needed must be read and ignored. Closing the writer gives the
        // program its end of file.
        const std::string bytes = testsupport::planar_bytes(in) + "tail";
        std::fwrite(bytes.data(), 1, bytes.size(), writer);
        std::fclose(writer);
    }
    const ProcessResult r = child.wait();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Stereo out = output();
    EXPECT_EQ(out.left, in.left);
    EXPECT_EQ(out.right, in.right);
}

// ---- events ----------------------------------------------------------------------------------------

TEST_F(Processor, events_apply_at_block_starts_in_list_order) {
    // A constant 1.5 with the limiter off comes out at exactly 1 (the knee); limiting brings it
    // to 0.98. Which blocks are limited shows when each event took effect.
    struct Case {
        const char* name;
        std::string events;
        std::size_t first_limited;  // frame from which the output is 0.98
    };
    // Blocks are 128 frames long. Before each block the events are taken in list order, and taking
    // stops at the first event whose frame is still ahead. In the list-order case the event at 600
    // waits for the block at 640 (5 × 128), and the event at 200, queued behind it, applies in
    // that same step.
    const Case cases[] = {
        {"frame 0 before the first block", R"([{"frame":0,"params":{"on":1}}])", 0},
        {"frame 100 waits for the block at 128", R"([{"frame":0,"params":{"on":0}},{"frame":100,"params":{"on":1}}])", 128},
        {"frame 128 applies before that block", R"([{"frame":0,"params":{"on":0}},{"frame":128,"params":{"on":1}}])", 128},
        // Not sorted: the event for 200 waits behind the one for 600 until the block at 640.
        {"list order", R"([{"frame":0,"params":{"on":0}},{"frame":600,"params":{"model":0}},{"frame":200,"params":{"on":1}}])", 640},
        {"at or after the end never applies", R"([{"frame":0,"params":{"on":0}},{"frame":1024,"params":{"on":1}}])", 1024},
        // Values are rounded to single precision: 0.4999999999 becomes 0.5, which turns it on.
        {"single precision", R"([{"frame":0,"params":{"on":0}},{"frame":256,"params":{"on":0.4999999999}}])", 256},
        {"array form", R"([[0,{"on":0}],[384,{"on":1},null]])", 384},
        // Beyond the single-precision range a value becomes infinite: still "on".
        {"huge value", R"([{"frame":0,"params":{"on":0}},{"frame":512,"params":{"on":1e300}}])", 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessResult r = run("master-limiter", constant(1024, 1.5f), c.events);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        const Stereo out = output();
        ASSERT_EQ(out.left.size(), 1024u);
        for (std::size_t i = 0; i < 1024; ++i) {
            // Frames before first_limited must sit exactly at the 1.0 knee and the rest at 0.98. A
            // first_limited of 1024 means no frame is limited.
            const float want = i < c.first_limited ? 1.0f : 0.98f;
            ASSERT_NEAR(out.left[i], want, 1e-6) << "frame " << i;
        }
    }
}

TEST_F(Processor, knob_names_by_processor) {
    struct Case { const char* processor; const char* name; bool accepted; };
    // Knob names match case-sensitively and whole. Time, times and xtime are refused for send-fx,
    // and for linetime d+3 and d03 pass while d8 and a bare d do not.
    const Case cases[] = {
        {"send-fx", "time", true},      {"send-fx", "Time", false},     {"send-fx", "times", false},
        {"send-fx", "xtime", false},    {"master-limiter", "law", true}, {"master-limiter", "Law", false},
        {"linetime", "d+3", true},      {"linetime", "d03", true},      {"linetime", "d8", false},
        {"linetime", "d", false},       {"skybig", "decay", true},      {"skybig", "mix", true},
        {"channel-strip", "fader", true}, {"channel-strip", "Fader", false}, {"beat-fx", "pad", true},
        {"beat-fx", "gain", false},     {"master-iso", "eqHf", true},   {"master-iso", "eqhf", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.processor) + " " + c.name);
        const ProcessResult r = run(c.processor, constant(200, 0.1f),
                                    std::string(R"([{"frame":0,"params":{")") + c.name + R"(":0.1}}])");
        if (c.accepted) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
        } else {
            EXPECT_EQ(r.exit_code, 1);
            // The refusal names the unit and the knob exactly as written.
            EXPECT_EQ(r.err, std::string("processor: ") + c.processor + " has no parameter " + c.name + "\n");
            // The output file was created before the run stopped.
            EXPECT_EQ(std::filesystem::file_size(dir.file("out.f32")), 0u);
        }
    }
}

TEST(ProcessorRig, grid_reaches_the_beat_effect_and_both_pedals) {
    Rig rig(48000.0);
    // From the values {0.1, 0.25, 3.5}, both pedal slots get bps 0.1 and the beat effect gets 0.2,
    // twice as much. All three take phase 0.25 and anchor 3.5, and the beat effect marks its grid
    // as known.
    rig.set_grid({0.1, 0.25, 3.5});
    EXPECT_EQ(rig.beat.tempo.bps, 0.2);
    EXPECT_TRUE(rig.beat.grid_known);
    EXPECT_EQ(rig.linetime.tempo.bps, 0.1);
    EXPECT_EQ(rig.skybig.tempo.bps, 0.1);
    for (const Tempo& t : {rig.beat.tempo, rig.linetime.tempo, rig.skybig.tempo}) {
        EXPECT_EQ(t.phase, 0.25);
        EXPECT_EQ(t.anchor, 3.5);
    }
}

TEST(ProcessorRig, pedal_slots_run_their_own_pedal_on_the_grid) {
    Rig rig(44100.0);
    // The linetime slot holds a delay pedal and the skybig slot holds one that is not a delay,
    // built at the rig's 44100 Hz. set_grid must reach each pedal's own tempo as well as the
    // slot's.
    EXPECT_TRUE(rig.linetime.unit.is_delay());
    EXPECT_FALSE(rig.skybig.unit.is_delay());
    EXPECT_EQ(rig.skybig.unit.sample_rate(), 44100.0);
    rig.set_grid({0.1, 0.25, 3.5});
    for (const pedals::Pedal* p : {&rig.linetime.unit, &rig.skybig.unit}) {
        EXPECT_EQ(p->tempo.bps, 0.1);
        EXPECT_EQ(p->tempo.phase, 0.25);
        EXPECT_EQ(p->tempo.anchor, 3.5);
    }
}

TEST(ProcessorRig, starting_knobs) {
    Rig rig(48000.0);
    // These starting knobs explain the program runs above: the limiter starts on and limits
    // without events, the isolator starts off and passes input through, and the strip's fader
    // starts down.
    EXPECT_EQ(rig.linetime_knobs.div, 2.0);
    EXPECT_EQ(rig.skybig_knobs.div, 0.0);
    EXPECT_EQ(rig.skybig_knobs.decay, 0.75);
    EXPECT_EQ(rig.skybig_knobs.param1, 0.7);
    EXPECT_EQ(rig.limiter_knobs.on, 1.0);
    EXPECT_EQ(rig.iso_knobs.on, 0.0);
    EXPECT_EQ(rig.send_knobs.type, -1.0);
    EXPECT_EQ(rig.beat_knobs.fx, 1.0);
    EXPECT_EQ(rig.strip_knobs.pFreq, -1.0);
}

// ---- failures ------------------------------------------------------------------------------------

TEST_F(Processor, failure_texts) {
    const std::string in = dir.write("in.f32", std::string(2400, '\0'));
    // Builds a valid 48 kHz script. Its input defaults to the 2400-byte file, which is exactly
    // enough for the default 300 frames.
    const auto script = [&](const std::string& processor, const std::string& events = "[]",
                            const std::string& frames = "300", const std::string& input = "") {
        return R"({"processor":")" + processor + R"(","rate":48000,"frames":)" + frames + R"(,"input":")" +
               (input.empty() ? in : input) + R"(","events":)" + events + "}";
    };
    std::filesystem::create_directory(dir.file("pre-blocked"));
    // A folder standing where the pre file would go makes creating the pre output fail after
    // out.f32 already exists.
    std::filesystem::create_directory(dir.file("pre-blocked/out.f32.pre.f32"));
    struct Case {
        const char* name;
        std::string script;    // empty: the script file is not written
        std::string out_path;  // relative to the folder
        std::string err;
        // Faults found while reading the script or the input come before the main output is
        // created. Faults from pre creation, knob names or the processor name come after it.
        bool out_created;
    };
    const std::string missing_in = dir.file("missing.f32");
    // 301 frames need 301 × 8 = 2408 bytes. 4611686018427387904 is 2^62, and 2^62 × 8 = 2^65 does
    // not fit in 64 bits. With an event present, the misspelled Master-Iso fails on its first
    // knob, so the message is the no-parameter one rather than unknown processor.
    const Case cases[] = {
        {"script cannot be read", "", "out.f32", "processor: script: No such file or directory\n", false},
        {"script not UTF-8", "{\"processor\":\"caf\xe9\"}", "out.f32",
         "processor: script: stream did not contain valid UTF-8\n", false},
        {"script not a ProcScript", R"({"processor":"master-iso"})", "out.f32",
         "processor: script: missing field `rate` at line 1 column 26\n", false},
        {"input missing", script("master-iso", "[]", "300", missing_in), "out.f32",
         "processor: pcm " + missing_in + ": No such file or directory\n", false},
        {"input too short", script("master-iso", "[]", "301"), "out.f32",
         "processor: pcm " + in + ": 2400 bytes, need 2408\n", false},
        {"input is a folder", script("master-iso", "[]", "300", dir.path().string()), "out.f32",
         "processor: pcm " + dir.path().string() + ": Is a directory\n", false},
        {"out cannot be created", script("master-iso"), "no/such/folder/out.f32",
         "processor: out: No such file or directory\n", false},
        {"pre cannot be created", script("channel-strip"), "pre-blocked/out.f32", "processor: pre: Is a directory\n", true},
        {"parameter not accepted", script("master-iso", R"([{"frame":0,"params":{"filtermode":1}}])"), "out.f32",
         "processor: master-iso has no parameter filtermode\n", true},
        {"unknown processor", script("master-isolator"), "out.f32", "processor: unknown processor master-isolator\n", true},
        {"unknown processor with a parameter", script("Master-Iso", R"([{"frame":0,"params":{"on":1}}])"), "out.f32",
         "processor: Master-Iso has no parameter on\n", true},
        // A sample rate no unit can be built for, and a frame count whose byte size cannot be
        // held in 64 bits.
        {"rate zero", R"({"processor":"master-iso","rate":0,"frames":1,"input":"x","events":[]})", "out.f32",
         "processor: script: rate 0 Hz is not usable (it must lie between 1 and 768000)\n", false},
        {"rate absurd", R"({"processor":"master-iso","rate":1e300,"frames":1,"input":"x","events":[]})", "out.f32",
         "processor: script: rate 1.0000000000000001e+300 Hz is not usable (it must lie between 1 and 768000)\n", false},
        {"frames absurd", script("master-iso", "[]", "4611686018427387904"), "out.f32",
         "processor: pcm " + in + ": frames 4611686018427387904 is too large (frames x 8 bytes does not fit in 64 bits)\n",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("script.json"));
        // Both files are removed before each case, so exists reflects only this run and an
        // unwritten script stays absent.
        std::filesystem::remove(dir.file("out.f32"));
        // An empty script field leaves script.json unwritten, which produces the read fault.
        const std::string script_path = c.script.empty() ? dir.file("script.json") : dir.write("script.json", c.script);
        const ProcessResult r = run_args({script_path, dir.file(c.out_path)});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::filesystem::exists(dir.file(c.out_path)), c.out_created);
    }
}

TEST_F(Processor, write_failures_keep_their_own_texts) {
    if (!std::filesystem::exists("/dev/full")) { GTEST_SKIP() << "no /dev/full"; }
    std::filesystem::create_directory(dir.file("full"));
    // Only the pre path links to /dev/full, so the main output goes to a real file and only pre
    // writes fail.
    std::filesystem::create_symlink("/dev/full", dir.file("full/out.f32.pre.f32"));
    // 2000 frames × 8 = 16000 bytes of zero input.
    const std::string in = dir.write("in.f32", std::string(2000 * 8, '\0'));
    struct Case { const char* name; const char* processor; int frames; std::string out; std::string err; };
    const Case cases[] = {
        // More than one write buffer: the failure comes while blocks are written.
        {"write", "master-limiter", 2000, "/dev/full", "processor: write: No space left on device\n"},
        // Less than one buffer: it comes at the final write-out.
        {"flush", "master-limiter", 300, "/dev/full", "processor: flush: No space left on device\n"},
        {"write pre", "channel-strip", 2000, dir.file("full/out.f32"), "processor: write pre: No space left on device\n"},
        {"flush pre", "channel-strip", 300, dir.file("full/out.f32"), "processor: flush pre: No space left on device\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script_path = dir.write(
            "script.json", std::string(R"({"processor":")") + c.processor + R"(","rate":48000,"frames":)" +
                               std::to_string(c.frames) + R"(,"input":")" + in + R"(","events":[]})");
        const ProcessResult r = run_args({script_path, c.out});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, c.err);
    }
    // The main output of the failed pre runs kept every finished block.
    EXPECT_EQ(std::filesystem::file_size(dir.file("full/out.f32")), 2400u);
}

TEST(ProcessorEntry, a_mode_word_without_its_paths_is_a_usage_error) {
    struct Case { std::vector<std::string> args; std::string err; std::string out; };
    // Live mode without an audio service: no output device, exit 2 after error and bye.
    const std::string no_device =
        "{\"t\":\"error\",\"what\":\"no output device: audio service unreachable: Connection refused\"}\n"
                                  "{\"t\":\"bye\",\"why\":\"device: none\"}\n";
    const Case cases[] = {
        // A mode word without its two paths is a usage error, never live mode.
        {{"--offline", "script.json"}, "usage: auralith --offline <script> <out>\n", ""},
        {{"--processor", "script.json"}, "usage: auralith --processor <script> <out>\n", ""},
        {{"--offline"}, "usage: auralith --offline <script> <out>\n", ""},
        {{"--processor"}, "usage: auralith --processor <script> <out>\n", ""},
        {{}, "", no_device},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv{testsupport::built("bin/auralith")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ProcessResult r = testsupport::run_process(argv, {}, std::chrono::seconds(60),
                                                         {{"PULSE_SERVER", "unix:/nonexistent/auralith-test"}});
        // Every case exits with 2. A usage error prints only the usage line on stderr, while live
        // mode with no device prints its error and bye lines on stdout.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Processor, extra_arguments_after_the_output_are_ignored) {
    // 800 bytes is 100 frames × 8, so the output is also 800 bytes even though extra words follow
    // the output path.
    const std::string in = dir.write("in.f32", std::string(800, '\0'));
    const std::string script = dir.write(
        "script.json", R"({"processor":"master-limiter","rate":48000,"frames":100,"input":")" + in + R"(","events":[]})");
    const ProcessResult r = run_args({script, dir.file("out.f32"), "--device", "x"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(std::filesystem::file_size(dir.file("out.f32")), 800u);
}

TEST_F(Processor, subnormals_are_computed_as_such) {
    // No flush-to-zero: a subnormal input passes the limiter at unity gain bit for bit.
    const float tiny = std::numeric_limits<float>::denorm_min() * 5.0f;
    // denorm_min × 5 stays subnormal. 256 frames run as two full 128-frame blocks, and every
    // output sample must equal the input exactly.
    const ProcessResult r = run("master-limiter", constant(256, tiny));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Stereo out = output();
    for (float x : out.left) { ASSERT_EQ(x, tiny); }
}

}  // namespace
}  // namespace auralith::main
