#include "graph/mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "testsupport/alloc_guard.h"
#include "testsupport/signals.h"

namespace auralith::graph {
namespace {

constexpr double rate = 48000.0;
constexpr std::size_t n = 128;

// A mixer with four deck blocks and a device buffer. `unity()` opens every fader and sets the
// monitor gain to 1: with small signals every strip, the isolator and the limiters then pass
// the signal through unchanged, so routes can be checked sample by sample.
struct Rig {
    explicit Rig(std::uint64_t channels = 2, double sample_rate = rate)
        : mixer(sample_rate), rate_hz(sample_rate), channels(channels), out(n * channels) {}

    void unity() {
        for (int s = 0; s < 6; ++s) knob("strip" + std::to_string(s), "fader", 1.0);
        gain("mainMonGain", 1.0);
    }
    void gain(const std::string& node, double v) {
        params::Param* p = mixer.params.resolve_gain(node);
        ASSERT_NE(p, nullptr) << node;
        p->assign(v, 0.0);
    }
    void knob(const std::string& node, const std::string& name, double v) {
        params::Param* p = mixer.params.resolve(node, name);
        ASSERT_NE(p, nullptr) << node << " " << name;
        p->assign(v, 0.0);
    }
    void deck_dc(std::size_t d, float left, float right) {
        std::fill(decks[d].left.begin(), decks[d].left.end(), left);
        std::fill(decks[d].right.begin(), decks[d].right.end(), right);
    }
    void silence() {
        for (auto& d : decks) d.clear();
    }
    // Renders the next block and collects its reports.
    std::vector<MixReport> block() {
        mixer.process(decks, out, channels, static_cast<double>(blocks) * n / rate_hz);
        ++blocks;
        std::vector<MixReport> reports;
        MixReport r{MixReport::Dip{}};
        while (mixer.pop_report(r)) reports.push_back(r);
        return reports;
    }
    [[nodiscard]] float at(std::size_t frame, std::size_t channel) const { return out[frame * channels + channel]; }

    Mixer mixer;
    double rate_hz;
    std::uint64_t channels;
    std::vector<float> out;
    std::array<dsp::Stereo, 4> decks{dsp::Stereo(n), dsp::Stereo(n), dsp::Stereo(n), dsp::Stereo(n)};
    std::uint64_t blocks = 0;
};

// --- Device buffer ------------------------------------------------------------------------------

TEST(Mixer, render_writes_every_sample_of_the_device_buffer) {
    Mixer mixer(rate);
    const std::array<dsp::Stereo, 4> decks{dsp::Stereo(n), dsp::Stereo(n), dsp::Stereo(n), dsp::Stereo(n)};
    for (std::uint64_t channels : {0u, 1u, 2u, 3u, 4u, 6u}) {
        std::vector<float> out(n * channels + 5, 7.0f);  // a ragged tail too
        mixer.process(decks, out, channels, 0.0);
        for (float x : out) ASSERT_EQ(x, 0.0f) << channels << " channels";
    }
    // A buffer longer than one block gets one block and zeros after it.
    Rig rig;
    rig.unity();
    rig.deck_dc(0, 0.25f, 0.25f);
    rig.out.assign(3 * n * 2, 7.0f);
    rig.block();
    EXPECT_EQ(rig.at(n - 1, 0), 0.25f);
    EXPECT_EQ(rig.at(n, 0), 0.0f);
    EXPECT_EQ(rig.at(3 * n - 1, 1), 0.0f);
}

TEST(Mixer, default_mix_is_the_faded_dry_bus_and_sends_add_nothing) {
    Rig rig;
    for (std::size_t d = 0; d < dsp::deck_count; ++d) rig.deck_dc(d, 0.01f * static_cast<float>(d + 1), -0.02f);
    // Faders closed by default: the decks reach nothing.
    rig.block();
    for (float x : rig.out) ASSERT_EQ(x, 0.0f);
    // Open faders, and every send at full: send effects are off (type -1), so only the dry bus
    // reaches the master (second block: the faders open over the first).
    rig.unity();
    for (int s = 0; s < 6; ++s) {
        rig.gain("sendGain" + std::to_string(s), 1.0);
        rig.gain("send2Gain" + std::to_string(s), 1.0);
    }
    rig.block();
    rig.block();
    EXPECT_FLOAT_EQ(rig.at(7, 0), 0.10f);
    EXPECT_FLOAT_EQ(rig.at(7, 1), -0.08f);
}

// --- Input buses and sub mix --------------------------------------------------------------------

TEST(Mixer, decks_reach_the_input_bus_their_route_names) {
    // Each strip's channel gain is a distinct power of two, so the output tells the buses apart:
    // out = sum over decks of deck value × deck gain × chanGain(bus).
    struct Case {
        std::array<std::uint64_t, 4> bus;
        float expected;
    };
    const float deck[4] = {1.0f / 64, 2.0f / 64, 4.0f / 64, 8.0f / 64};
    const float chan[6] = {1.0f, 0.5f, 0.25f, 0.125f, 0.0625f, 0.03125f};
    auto sum = [&](std::array<std::uint64_t, 4> b) {
        float s = 0;
        for (int d = 0; d < 4; ++d) s += deck[d] * chan[b[d]];
        return s;
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, sum({0, 1, 2, 3})},
        {{2, 1, 2, 3}, sum({2, 1, 2, 3})},  // decks 0 and 2 summed on bus 2
        {{5, 4, 4, 5}, sum({5, 4, 4, 5})},
        {{6, 1, 2, 3}, sum({0, 1, 2, 3})},  // 6 or more is bus 0
        {{0, ~0ull, 2, 3}, sum({0, 0, 2, 3})},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.unity();
        for (int s = 0; s < 6; ++s) rig.gain("chanGain" + std::to_string(s), chan[s]);
        for (int d = 0; d < 4; ++d) rig.deck_dc(d, deck[d], deck[d]);
        rig.mixer.route.deck_channel = c.bus;
        rig.block();
        EXPECT_FLOAT_EQ(rig.at(100, 0), c.expected) << c.bus[0] << c.bus[1] << c.bus[2] << c.bus[3];
        EXPECT_FLOAT_EQ(rig.at(100, 1), c.expected);
    }
    // Deck gains scale their deck before the bus.
    Rig rig;
    rig.unity();
    rig.deck_dc(3, 0.5f, 0.5f);
    rig.gain("deckGain3", 0.25);
    rig.block();
    EXPECT_EQ(rig.at(0, 0), 0.125f);
}

TEST(Mixer, sub_mix_feeds_strip_four_in_the_same_block) {
    struct Case {
        const char* gain;
        double value;
        float expected;  // strip 4's share, with deck 1 at 0.5 and strip 4's channel gain 0.5
    };
    const Case cases[] = {
        {"mcSub1", 1.0, 0.25f},
        {"mcSub1", 0.5, 0.125f},
        {"mcSub0", 1.0, 0.0f},  // deck 0 is silent
        {"mcSub1", 0.0, 0.0f},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.unity();
        rig.deck_dc(1, 0.5f, 0.5f);
        rig.gain("dry1", 0.0);  // strip 1 reaches the master only through strip 4
        rig.gain("chanGain4", 0.5);
        rig.gain(c.gain, c.value);
        rig.block();
        EXPECT_EQ(rig.at(0, 0), c.expected) << c.gain << " " << c.value;
        EXPECT_EQ(rig.at(n - 1, 1), c.expected) << c.gain << " " << c.value;
    }
}

// --- Send modes ---------------------------------------------------------------------------------

// Deck 0 plays on strip 1 with its dry path shut and both sends open; strip 0 (bus 0), strip 4
// and strip 5 carry whatever returns, each with its own channel gain.
struct SendRig : Rig {
    SendRig() {
        unity();
        mixer.route.deck_channel = {1, 0, 0, 0};  // decks 1-3 are silent anyway
        gain("dry1", 0.0);
        gain("sendGain1", 1.0);
        gain("chanGain4", 0.25);
        gain("chanGain5", 0.125);
        // Both pedals run a machine with mix 0, so each passes its input exactly (in·1 + wet·0).
        for (const char* pedal : {"linetime", "skybig"}) {
            knob(pedal, "type", 2.0);
            knob(pedal, "mix", 0.0);
        }
    }
    void click(float v) {
        silence();
        decks[0].left[10] = v;
        decks[0].right[10] = v;
    }
};

TEST(Mixer, pedal_mode_returns_come_back_one_block_late_on_their_bus) {
    struct Case {
        bool m1;
        const char* send;    // which send of strip 1 is open
        float return_gain;   // sendReturn or sendReturn2 (0.5 each by default)
        float bus_gain;      // channel gain of the strip the return lands on
    };
    const Case cases[] = {
        {false, "sendGain1", 0.5f, 1.0f},   // delay pedal -> bus 0
        {true, "sendGain1", 0.5f, 0.25f},   // with m1: -> bus 4
        {false, "send2Gain1", 0.5f, 0.125f},  // reverb pedal -> bus 5
    };
    for (const Case& c : cases) {
        SendRig rig;
        rig.gain("sendGain1", 0.0);
        rig.gain(c.send, 1.0);
        rig.gain("returnIn0", 1.0);
        rig.mixer.route.pedals = true;
        rig.mixer.route.m1 = c.m1;
        rig.click(0.5f);
        rig.block();
        for (float x : rig.out) ASSERT_EQ(x, 0.0f) << "nothing of the pedals reaches the master in their block";
        rig.silence();
        rig.block();
        for (std::size_t i = 0; i < n; ++i) {
            const float want = i == 10 ? 0.5f * c.return_gain * c.bus_gain : 0.0f;
            ASSERT_EQ(rig.at(i, 0), want) << c.send << " m1 " << c.m1 << " frame " << i;
            ASSERT_EQ(rig.at(i, 1), want);
        }
    }
}

TEST(Mixer, pedal_returns_wait_while_pedal_mode_is_off) {
    SendRig rig;
    rig.mixer.route.pedals = true;
    rig.click(0.5f);
    rig.block();  // the delay pedal's return of this block: 0.25 at frame 10
    rig.silence();
    rig.mixer.route.pedals = false;
    rig.block();
    EXPECT_EQ(rig.at(10, 0), 0.0f) << "clearing pedal mode stops the returns at once";
    rig.mixer.route.pedals = true;
    rig.block();
    EXPECT_EQ(rig.at(10, 0), 0.25f) << "the returns of the last pedal-mode block come back";
    EXPECT_EQ(rig.at(11, 0), 0.0f);
}

TEST(Mixer, chained_mode_runs_the_pedals_in_series_into_the_master) {
    // Pass-through pedals: the chain output is the send bus times (1 + mcLtThru) (1 + mcSbThru).
    struct Case {
        double lt, sb, gate;
        float factor;
    };
    const Case cases[] = {
        {0, 0, 1, 1},
        {1, 0, 1, 2},
        {0, 1, 1, 2},
        {1, 1, 1, 4},
        {1, 1, 0.5, 2},
    };
    for (const Case& c : cases) {
        SendRig rig;
        rig.mixer.route.a9 = true;
        rig.gain("mcLtThru", c.lt);
        rig.gain("mcSbThru", c.sb);
        rig.gain("sendMasterGate", c.gate);
        rig.gain("sendReturn", 0.25);
        rig.click(0.5f);
        rig.block();
        EXPECT_EQ(rig.at(10, 0), 0.5f * 0.25f * c.factor) << c.lt << " " << c.sb << " " << c.gate;
        EXPECT_EQ(rig.at(11, 0), 0.0f);
    }
}

TEST(Mixer, the_cue_hears_the_sends_in_pedal_mode_only) {
    // Four-channel layout: the phones pair carries the cue (phones pre-master part shut).
    struct Case {
        bool pedals, a9;
        float phones;
    };
    const Case cases[] = {{true, false, 0.5f}, {false, true, 0.0f}, {false, false, 0.0f}};
    for (const Case& c : cases) {
        SendRig rig;
        rig.channels = 4;
        rig.out.assign(n * 4, 0.0f);
        rig.mixer.route.out_channels = 4;
        rig.mixer.route.pedals = c.pedals;
        rig.mixer.route.a9 = c.a9;
        rig.gain("returnCue0", 1.0);
        rig.gain("phonesCueBlend", 1.0);
        rig.gain("phonesMasterBlend", 0.0);
        rig.click(0.5f);
        rig.block();
        EXPECT_EQ(rig.at(10, 2), c.phones) << c.pedals << c.a9;
        EXPECT_EQ(rig.at(10, 3), c.phones);
    }
}

TEST(Mixer, send_signal_mixes_post_and_pre_fader_and_send_two_takes_the_channel) {
    // Strip 1's fader at 0.5 (model 0, curve 0: gain 0.5^1.9); pre-fader signal = the deck.
    const float fader = static_cast<float>(std::pow(0.5, 1.9));
    struct Case {
        double post, pre;
        const char* send;
        float expected;  // what comes back one block later, before the 0.5 return gain
    };
    const Case cases[] = {
        {1, 0, "sendGain1", fader},
        {0, 1, "sendGain1", 1.0f},
        {1, 1, "sendGain1", fader + 1.0f},
        {0, 0, "sendGain1", 0.0f},
        {0, 0, "send2Gain1", fader},  // send bus 2 ignores sendPost and sendPre
        {0, 1, "send2Gain1", fader},
    };
    for (const Case& c : cases) {
        SendRig rig;
        rig.mixer.route.pedals = true;
        rig.knob("strip1", "fader", 0.5);
        rig.gain("sendGain1", 0.0);
        rig.gain(c.send, 1.0);
        rig.gain("sendPost1", c.post);
        rig.gain("sendPre1", c.pre);
        rig.gain("chanGain5", 1.0);
        rig.deck_dc(0, 0.25f, 0.25f);
        rig.block();
        rig.silence();
        rig.block();
        EXPECT_NEAR(rig.at(n - 1, 0), 0.25f * c.expected * 0.5f, 1e-6) << c.send << " " << c.post << " " << c.pre;
    }
}

TEST(Mixer, the_beat_effect_hears_its_bus_and_returns_into_the_master) {
    // A click on strip 0, the beat effect engaged: its tail after the click's block reaches the
    // device only when the effect bus is fed, by the strip's fxSend or by the dry bus.
    struct Case {
        double fx_send, master_fx_send;
        bool tail;
    };
    for (const Case c : {Case{0, 0, false}, Case{1, 0, true}, Case{0, 1, true}}) {
        Rig rig;
        rig.unity();
        rig.mixer.beat.set_grid(0.0, 0.0, 8.0);
        rig.knob("fx", "on", 1.0);
        rig.knob("fx", "fx", 0.0);  // echo
        rig.gain("fxSend0", c.fx_send);
        rig.gain("masterFxSend", c.master_fx_send);
        rig.deck_dc(0, 0.5f, 0.5f);
        rig.block();
        rig.silence();
        double tail = 0;
        for (int b = 0; b < 100; ++b) {
            rig.block();
            for (float x : rig.out) tail += std::fabs(x);
        }
        EXPECT_EQ(tail > 1e-3, c.tail) << c.fx_send << " " << c.master_fx_send << ": " << tail;
    }
}

// --- Reports ------------------------------------------------------------------------------------

// Position of a report kind in a block's order: strip meters, pedal events, master limiter,
// level dip, master meter, converter or phones limiter.
int rank(const MixReport& r) {
    switch (r.tag()) {
        case MixTag::meter: return 0;
        case MixTag::pedal_armed:
        case MixTag::pedal_engaged:
        case MixTag::pedal_guard: return 1;
        case MixTag::master_gain: return 2;
        case MixTag::dip: return 3;
        case MixTag::master_meter: return 4;
        default: return 5;
    }
}

TEST(Mixer, reports_come_in_block_order_at_their_cadence) {
    // At 48 kHz: strip meters and the master meter every 13 blocks, limiters every 25; block
    // 324 (0-based) ends all three periods at once.
    for (std::uint64_t layout : {2u, 4u}) {
        Rig rig(4);
        rig.unity();
        rig.mixer.route.out_channels = layout;
        std::vector<std::uint64_t> meter_blocks;
        for (std::uint64_t b = 0; b <= 324; ++b) {
            for (std::size_t i = 0; i < n; ++i) rig.decks[0].left[i] = 0.3f * std::sin(0.01f * (b * n + i));
            const auto reports = rig.block();
            for (std::size_t i = 1; i < reports.size(); ++i) {
                ASSERT_LE(rank(reports[i - 1]), rank(reports[i])) << "block " << b;
            }
            for (const auto& r : reports) {
                if (r.tag() == MixTag::master_meter) meter_blocks.push_back(b);
            }
            if (b == 324) {
                ASSERT_EQ(reports.size(), 9u);
                for (std::size_t s = 0; s < 6; ++s) {
                    const auto* m = std::get_if<MixReport::StripMeter>(&reports[s].report);
                    ASSERT_NE(m, nullptr);
                    EXPECT_EQ(m->channel, s);
                }
                EXPECT_EQ(reports[6].tag(), MixTag::master_gain);
                EXPECT_EQ(reports[7].tag(), MixTag::master_meter);
                EXPECT_EQ(reports[8].tag(), layout == 4 ? MixTag::phones_gain : MixTag::dac_gain);
            }
        }
        ASSERT_EQ(meter_blocks.size(), 25u);
        for (std::size_t k = 0; k < meter_blocks.size(); ++k) EXPECT_EQ(meter_blocks[k], 12 + 13 * k);
    }
}

TEST(Mixer, master_meter_reports_peaks_and_rms_of_its_period) {
    struct Case {
        double rate;
        std::uint64_t period;  // blocks: the first multiple of 128 frames reaching rate / 30
    };
    for (const Case c : {Case{48000.0, 13}, Case{44100.0, 12}, Case{8000.0, 3}}) {
        Rig rig(2, c.rate);
        rig.unity();
        rig.deck_dc(0, 0.5f, -0.25f);
        std::vector<MixReport::MasterMeter> meters;
        for (std::uint64_t b = 0; b < 3 * c.period; ++b) {
            if (b == c.period + 1) rig.deck_dc(0, 0.125f, 0.0625f);
            for (const auto& r : rig.block()) {
                if (const auto* m = std::get_if<MixReport::MasterMeter>(&r.report)) {
                    EXPECT_EQ((b + 1) % c.period, 0u) << c.rate;
                    meters.push_back(*m);
                }
            }
        }
        ASSERT_EQ(meters.size(), 3u) << c.rate;
        EXPECT_EQ(meters[0].peakL, 0.5);
        EXPECT_EQ(meters[0].peakR, 0.25);
        EXPECT_DOUBLE_EQ(meters[0].rms, std::sqrt((0.25 + 0.0625) / 2));
        // A new period starts from zero: the second one saw one block of the louder signal.
        EXPECT_EQ(meters[1].peakL, 0.5);
        EXPECT_EQ(meters[2].peakL, 0.125);
        EXPECT_EQ(meters[2].peakR, 0.0625);
    }
}

TEST(Mixer, a_sudden_silence_gives_one_dip_then_a_cooldown_of_a_second) {
    Rig rig;
    rig.unity();
    auto play = [&](bool on) {
        for (std::size_t i = 0; i < n; ++i) {
            const float x = on ? 0.8f * std::sin(0.05f * static_cast<float>(rig.blocks * n + i)) : 0.0f;
            rig.decks[0].left[i] = x;
            rig.decks[0].right[i] = x;
        }
        std::vector<MixReport::Dip> dips;
        for (const auto& r : rig.block()) {
            if (const auto* d = std::get_if<MixReport::Dip>(&r.report)) dips.push_back(*d);
        }
        return dips;
    };
    for (int b = 0; b < 400; ++b) ASSERT_TRUE(play(true).empty());
    // Silence: exactly one dip, in the block where the fast envelope falls below 1/8 of the slow.
    int dip_block = -1;
    for (int b = 0; b < 100; ++b) {
        const double fast_before = rig.mixer.env_fast();
        const double slow_before = rig.mixer.env_slow();
        const auto dips = play(false);
        if (dips.empty()) continue;
        ASSERT_EQ(dip_block, -1) << "a second dip while dipped";
        dip_block = b;
        EXPECT_GE(fast_before, slow_before * 0.125);
        EXPECT_LT(dips[0].fast, dips[0].slow * 0.125);
        EXPECT_GT(dips[0].slow, 0.02);
        EXPECT_EQ(dips[0].fast, rig.mixer.env_fast());
    }
    ASSERT_GE(dip_block, 0);
    EXPECT_TRUE(rig.mixer.dipped());
    // The signal returns: the dip clears once the fast envelope passes half the slow one, and
    // then detection sleeps floor(48000 / 128) = 375 blocks even if the signal drops again.
    int blocks_to_clear = 0;
    while (rig.mixer.dipped()) {
        ASSERT_TRUE(play(true).empty());
        ASSERT_LT(++blocks_to_clear, 100);
    }
    for (int b = 0; b < 375; ++b) ASSERT_TRUE(play(false).empty()) << "cooling down, block " << b;
    EXPECT_EQ(play(false).size(), 1u) << "detection resumes right after the cooldown";
}

TEST(Mixer, a_silent_mix_never_dips) {
    Rig rig;
    for (int b = 0; b < 200; ++b) {
        for (const auto& r : rig.block()) ASSERT_NE(r.tag(), MixTag::dip);
    }
    EXPECT_EQ(rig.mixer.env_slow(), 0.0);
}

// --- Output layouts -----------------------------------------------------------------------------

// Deck 0 plays (0.25, -0.125) on the mains; the phones carry the master at 0.5 (cue blend 0,
// master blend 0.5); the voices are (0.0625, 0.03125).
struct LayoutCase {
    const char* name;
    std::uint64_t channels, layout, mains, phones;
    bool cue_device, voices_main, voices_both;
    // Expected value of every device channel (frame 50), and of the cue link.
    std::vector<float> device;
    std::array<float, 2> cue_link;
};

TEST(Mixer, output_layouts_write_the_pairs_that_fit) {
    constexpr float ml = 0.25f, mr = -0.125f;  // mains
    constexpr float pl = 0.125f, pr = -0.0625f;  // phones (master × 0.5)
    constexpr float vl = 0.0625f, vr = 0.03125f;  // voices
    const LayoutCase cases[] = {
        // Two-channel layout: the monitor (mains + phones + voices) through the converter
        // limiter to the mains pair; phones and voices only inside it.
        {"2ch mains 0", 2, 2, 0, 1, false, false, false, {ml + vl, mr + vr}, {0, 0}},
        {"2ch mono device", 1, 2, 0, 1, false, false, false, {ml + vl}, {0, 0}},
        {"2ch mains 1 does not fit", 2, 2, 1, 0, false, false, false, {0, 0}, {0, 0}},
        {"2ch mains 1 of 4", 4, 2, 1, 0, false, false, false, {0, 0, ml + vl, mr + vr}, {0, 0}},
        {"2ch linked cue gets silence", 2, 2, 0, 1, true, false, false, {ml + vl, mr + vr}, {0, 0}},
        // Four-channel layout: mains and phones (with the voices) on their own pairs.
        {"4ch", 4, 4, 0, 1, false, false, false, {ml, mr, pl + vl, pr + vr}, {0, 0}},
        {"4ch swapped", 4, 4, 1, 0, false, false, false, {pl + vl, pr + vr, ml, mr}, {0, 0}},
        {"4ch phones to cue device", 4, 4, 0, 1, true, false, false, {ml, mr, 0, 0}, {pl + vl, pr + vr}},
        {"4ch voices to mains", 4, 4, 0, 1, false, true, false, {ml + vl, mr + vr, pl, pr}, {0, 0}},
        {"4ch voices to both", 4, 4, 0, 1, false, true, true, {ml + vl, mr + vr, pl + vl, pr + vr}, {0, 0}},
        {"4ch phones do not fit", 3, 4, 0, 1, false, false, false, {ml, mr, 0}, {0, 0}},
        {"4ch same pair: no phones", 4, 4, 1, 1, false, false, false, {0, 0, ml, mr}, {0, 0}},
        {"4ch mains do not fit", 2, 4, 1, 0, false, true, false, {pl + vl, pr + vr}, {0, 0}},
        {"4ch mono device", 1, 4, 0, 1, false, true, false, {ml}, {0, 0}},
        {"4ch six channels", 6, 4, 2, 0, false, false, false, {pl + vl, pr + vr, 0, 0, ml, mr}, {0, 0}},
    };
    for (const LayoutCase& c : cases) {
        Rig rig(c.channels);
        rig.unity();
        rig.gain("phonesCueBlend", 0.0);
        rig.gain("phonesMasterBlend", 0.5);
        rig.gain("cueMonLevel", 0.0);  // two-channel layout: keep the phones out of the monitor
        auto& route = rig.mixer.route;
        route.out_channels = c.layout;
        route.mains_pair = c.mains;
        route.phones_pair = c.phones;
        rig.mixer.cue_linked = c.cue_device;
        route.voices_main = c.voices_main;
        route.voices_both = c.voices_both;
        rig.deck_dc(0, ml, mr);
        std::fill(rig.mixer.voices_in.left.begin(), rig.mixer.voices_in.left.end(), vl);
        std::fill(rig.mixer.voices_in.right.begin(), rig.mixer.voices_in.right.end(), vr);
        std::fill(rig.mixer.cue_device_out.left.begin(), rig.mixer.cue_device_out.left.end(), 9.0f);
        rig.block();
        ASSERT_EQ(c.device.size(), c.channels);
        for (std::size_t ch = 0; ch < c.channels; ++ch) {
            EXPECT_FLOAT_EQ(rig.at(50, ch), c.device[ch]) << c.name << ", channel " << ch;
        }
        if (c.cue_device) {
            EXPECT_FLOAT_EQ(rig.mixer.cue_device_out.left[50], c.cue_link[0]) << c.name;
            EXPECT_FLOAT_EQ(rig.mixer.cue_device_out.right[50], c.cue_link[1]) << c.name;
        }
        EXPECT_EQ(rig.mixer.limited_master.left[50], ml) << c.name;
    }
}

TEST(Mixer, hold_silences_the_device_and_cue_link_but_not_the_tap_or_meters) {
    for (std::uint64_t layout : {2u, 4u}) {
        Rig rig(4);
        rig.unity();
        rig.gain("hold", 0.0);
        rig.gain("masterCue", 1.0);
        rig.mixer.route.out_channels = layout;
        rig.mixer.cue_linked = true;
        rig.deck_dc(0, 0.5f, 0.5f);
        bool metered = false;
        for (int b = 0; b < 13; ++b) {
            for (const auto& r : rig.block()) {
                if (const auto* m = std::get_if<MixReport::MasterMeter>(&r.report)) metered = m->peakL == 0.5;
            }
            for (float x : rig.out) ASSERT_EQ(x, 0.0f);
            for (float x : rig.mixer.cue_device_out.left) ASSERT_EQ(x, 0.0f);
            ASSERT_EQ(rig.mixer.limited_master.left[0], 0.5f);
        }
        EXPECT_TRUE(metered) << layout;
    }
}

// --- Splits and the phones' master part ----------------------------------------------------------

TEST(Mixer, splits_fold_one_side_to_mono) {
    // Deck 0 plays (0.5, 0.25), mono sum 0.375.
    struct Case {
        const char* gain;
        std::uint64_t layout;
        std::size_t left_ch, right_ch;  // device channels of the split signal
        float left, right;
    };
    const Case cases[] = {
        // The cue (from masterCue) on the phones pair: left mono, right silent.
        {"mcSplitCue", 4, 2, 3, 0.375f, 0.0f},
        // The monitor on the mains (two-channel layout): left silent, right mono.
        {"mcSplitMon", 2, 0, 1, 0.0f, 0.375f},
        // The phones' master part: left silent, right mono.
        {"mcSplitMain", 4, 2, 3, 0.0f, 0.375f},
    };
    for (const Case& c : cases) {
        Rig rig(4);
        rig.unity();
        rig.mixer.route.out_channels = c.layout;
        const bool cue = std::string(c.gain) == "mcSplitCue";
        rig.gain("masterCue", cue ? 1.0 : 0.0);
        rig.gain("phonesCueBlend", cue ? 1.0 : 0.0);
        rig.gain("phonesMasterBlend", cue ? 0.0 : 1.0);
        rig.gain(c.gain, 1.0);
        rig.deck_dc(0, 0.5f, 0.25f);
        rig.block();
        EXPECT_FLOAT_EQ(rig.at(9, c.left_ch), c.left) << c.gain;
        EXPECT_FLOAT_EQ(rig.at(9, c.right_ch), c.right) << c.gain;
    }
}

TEST(Mixer, phones_pre_takes_the_master_before_the_isolator) {
    for (double pre : {0.0, 1.0}) {
        Rig rig(4);
        rig.unity();
        rig.mixer.route.out_channels = 4;
        rig.gain("phonesCueBlend", 0.0);
        rig.gain("phonesMasterBlend", 1.0);
        rig.gain("mcPhonesPre", pre);
        // The isolator with every band shut: its output is (close to) silence.
        rig.knob("iso", "on", 1.0);
        rig.knob("iso", "lo", 0.0);
        rig.knob("iso", "mid", 0.0);
        rig.knob("iso", "hi", 0.0);
        rig.deck_dc(0, 0.25f, 0.25f);
        for (int b = 0; b < 40; ++b) rig.block();
        EXPECT_LT(std::fabs(rig.at(5, 0)), 0.01f) << "the mains come through the isolator";
        if (pre == 1.0) {
            EXPECT_EQ(rig.at(5, 2), 0.25f);
        } else {
            EXPECT_LT(std::fabs(rig.at(5, 2)), 0.01f);
        }
    }
}

// --- Parameters ---------------------------------------------------------------------------------

TEST(Mixer, gains_move_within_the_block_and_every_parameter_is_pruned) {
    Rig rig;
    rig.unity();
    rig.deck_dc(0, 0.5f, 0.5f);
    // masterDry ramps from 1 to 0 over the first block: the output falls sample by sample.
    params::Param& dry = *rig.mixer.params.resolve_gain("masterDry");
    dry.set_value_at(1.0, 0.0);
    dry.linear_ramp_to(0.0, static_cast<double>(n) / rate);
    rig.block();
    EXPECT_EQ(rig.at(0, 0), 0.5f);
    EXPECT_NEAR(rig.at(64, 0), 0.25f, 1e-6);
    EXPECT_GT(rig.at(126, 0), 0.0f);
    // A knob of a pedal that does not run in plain mode is pruned all the same.
    params::Param& mix = *rig.mixer.params.resolve("skybig", "mix");
    for (int k = 0; k < 6; ++k) mix.set_value_at(0.1 * k, 0.001 * k);
    rig.blocks = 100;
    rig.block();
    EXPECT_LE(mix.events().size(), 2u);
    EXPECT_EQ(mix.at(10.0), 0.5);
}

// --- Real time ----------------------------------------------------------------------------------

TEST(Mixer, render_allocates_nothing_in_any_mode_or_layout) {
    Rig rig(6);
    rig.unity();
    // Every path that is skipped at its default runs here.
    for (const char* g : {"mcSub0", "mcSub1", "mcSub2", "mcSub3", "mcSubSend", "mcMainSend", "mcLtThru",
                          "mcSbThru", "mcPhonesPre", "mcSplitCue", "mcSplitMain", "mcSplitMon", "masterCue",
                          "masterSend", "masterFxSend", "returnCue0", "returnCue1"}) {
        rig.gain(g, 0.5);
    }
    for (int s = 0; s < 6; ++s) {
        const std::string i = std::to_string(s);
        rig.gain("sendGain" + i, 0.5);
        rig.gain("send2Gain" + i, 0.5);
        rig.gain("fxSend" + i, 0.5);
        rig.gain("cue" + i, 0.5);
        rig.gain("sendPre" + i, 0.5);
        rig.knob("strip" + i, "model", static_cast<double>(s % 5));
    }
    rig.knob("fx", "on", 1.0);
    rig.knob("fx", "fx", 1.0);
    rig.knob("sendFx", "type", 0.0);
    rig.knob("sendFx2", "type", 3.0);
    rig.knob("iso", "on", 1.0);
    rig.knob("linetime", "type", 2.0);
    rig.knob("skybig", "type", 1.0);
    std::fill(rig.mixer.voices_in.left.begin(), rig.mixer.voices_in.left.end(), 0.1f);
    struct Mode {
        bool pedals, a9, cue_device, voices_main;
        std::uint64_t layout, channels;
    };
    const Mode modes[] = {
        {false, false, false, false, 2, 2}, {true, false, false, true, 4, 4}, {false, true, true, true, 4, 4},
        {true, true, true, false, 2, 1},    {false, false, false, true, 4, 6}, {true, false, false, false, 4, 3},
    };
    // Different noise for every deck in every block, made before the guard.
    const testsupport::Mono hiss = testsupport::noise(n * 60 * rig.decks.size(), 1, 0.5);
    testsupport::AllocGuard guard;
    for (const Mode& m : modes) {
        const float* next = hiss.data();
        auto& route = rig.mixer.route;
        route.pedals = m.pedals;
        route.a9 = m.a9;
        rig.mixer.cue_linked = m.cue_device;
        route.voices_main = m.voices_main;
        route.voices_both = m.voices_main;
        route.out_channels = m.layout;
        route.deck_channel = {0, 2, 4, 5};
        rig.channels = m.channels;
        for (int b = 0; b < 60; ++b) {
            for (auto& d : rig.decks) {
                for (std::size_t i = 0; i < n; ++i) {
                    d.left[i] = *next++;
                    d.right[i] = -d.left[i];
                }
            }
            // One gain ramp per block, scheduled between blocks as the engine does.
            const double t = static_cast<double>(rig.blocks) * n / rate;
            rig.mixer.params.resolve_gain("masterDry")->linear_ramp_to(b % 2 ? 1.0 : 0.5, t + 0.002);
            rig.mixer.process(rig.decks, std::span<float>(rig.out.data(), n * m.channels), m.channels, t);
            ++rig.blocks;
            MixReport r{MixReport::Dip{}};
            while (rig.mixer.pop_report(r)) {
            }
        }
    }
    EXPECT_EQ(guard.allocations(), 0u);
    EXPECT_EQ(rig.mixer.reports_dropped(), 0u);
}

}  // namespace
}  // namespace auralith::graph
