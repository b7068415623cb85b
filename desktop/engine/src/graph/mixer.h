#pragma once
// The mix graph: every mixing unit, bus and parameter of the engine, and the per-block process
// that turns the four decks' output into the device buffer.
//
// One block, in this order: input buses (the decks, and in pedal mode the pedals' returns of
// the previous block); the six channel strips in index order with their dry, beat-effect, send
// and cue sends and the sub mix; the dry bus; the beat effect; the sends in pedal, chained or
// plain mode; the master isolator; the master limiter, the master meter and the level-dip
// detector; the cue, phones and monitor mixes, the layout's other limiters and the device
// buffer; then every parameter is pruned.
//
// Threads: construction on the control thread (it allocates every bus, unit and parameter);
// then only the rendering thread touches the mixer: the engine writes parameters and route
// fields between blocks, calls process() once per block and drains the block's reports, reads
// `limited_master` (the tap) and `cue_device_out` after it. process() never allocates, frees,
// locks or blocks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/dsp.h"
#include "fx/beat_fx.h"
#include "fx/send_fx.h"
#include "graph/report.h"
#include "graph/route.h"
#include "master/isolator.h"
#include "master/limiter.h"
#include "params/params.h"
#include "pedals/pedal.h"
#include "strip/strip.h"

namespace auralith::graph {

class Mixer {
public:
    static constexpr std::size_t block_frames = dsp::quantum_frames;
    static constexpr std::size_t strip_count = 6;
    static constexpr std::size_t deck_count = dsp::deck_count;
    // Reports one block can produce: six strip meters, three per pedal, master limiter, dip,
    // master meter, converter or phones limiter. The list never grows.
    static constexpr std::size_t report_room = strip_count + 2 * 3 + 4;

    // Control thread: builds every parameter at its default, the units for the rate and every
    // bus at 128 zeroed frames.
    explicit Mixer(double rate_hz);
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    // Rendering thread. One block: n = floor(out.size() / channels) frames, at most 128 (a
    // longer buffer gets 128 frames and zeros after them). Every sample of `out` is written.
    // t0 is the engine time of the block's first frame, in seconds. Reports of the previous
    // block that were not drained are dropped.
    void process(const std::array<dsp::Stereo, dsp::deck_count>& decks, std::span<float> out, std::uint64_t channels,
                double t0) noexcept;

    // Rendering thread: the last process's reports, oldest first; false when none is left.
    bool pop_report(MixReport& report) noexcept;

    params::ParamBank params;
    // Written whole or field by field by the engine between blocks.
    Route route = initial_route;
    // A cue output device is linked: the phones go to cue_device_out. Set by the cue link, not
    // by a route command.
    bool cue_linked = false;
    // Voice input of the block, written by the engine before each process (zeros when none).
    dsp::Stereo voices_in;
    // The linked cue device's block (while cue_linked is set; silence in the two-channel
    // layout).
    dsp::Stereo cue_device_out;
    // The master limiter's output of the block: the engine's tap.
    dsp::Stereo limited_master;

    fx::BeatFx beat;
    fx::SendFx send_fx;
    fx::SendFx send_fx2;
    pedals::Pedal delay_pedal;
    pedals::Pedal reverb_pedal;

    // Read-only views of the units the graph owns, for checks from the rendering thread's side
    // (benchmarks and tests that must know a unit really ran).
    [[nodiscard]] const strip::ChannelStrip& strip(std::size_t s) const noexcept { return strips_[s]; }
    [[nodiscard]] const master::MasterIso& iso() const noexcept { return iso_; }

    [[nodiscard]] double rate() const noexcept { return rate_; }
    // Dip detector and meter state, for diagnostics and tests.
    [[nodiscard]] bool dipped() const noexcept { return dip_on_; }
    [[nodiscard]] double env_fast() const noexcept { return env_fast_; }
    [[nodiscard]] double env_slow() const noexcept { return env_slow_; }
    // Reports a block could not queue (never expected: report_room covers the most a block
    // makes).
    [[nodiscard]] std::uint64_t reports_dropped() const noexcept { return reports_dropped_; }

private:
    enum Limiter : std::size_t { master_lim, dac_lim, mains_voices_lim, phones_lim };

    void push(const MixReport& report) noexcept;
    void take_pedal_reports(pedals::Pedal& pedal, std::uint64_t word) noexcept;
    // Fills gain_block_ (first n) from p at t0; returns the block.
    const float* fill(params::Param& p, float* block) noexcept;
    // dst += src × p, sample by sample.
    void add(dsp::Stereo& dst, const dsp::Stereo& src, params::Param& p) noexcept;
    // dst = src × p.
    void scale(dsp::Stereo& dst, const dsp::Stereo& src, params::Param& p) noexcept;
    // dst += src × p unless p is exactly 0 over the block.
    void add_unless_zero(dsp::Stereo& dst, const dsp::Stereo& src, params::Param& p) noexcept;
    void run_pedal(pedals::Pedal& pedal, const params::NodeMap& map, const dsp::Stereo& in,
                   dsp::Stereo& out, std::uint64_t word) noexcept;
    void input_buses(const std::array<dsp::Stereo, dsp::deck_count>& decks) noexcept;
    void strips() noexcept;
    void dry_bus() noexcept;
    void beat_effect() noexcept;
    void sends() noexcept;
    void master_chain() noexcept;
    void output_buses() noexcept;
    void device_output(std::span<float> out, std::uint64_t channels) noexcept;
    void write_pair(std::span<float> out, std::uint64_t channels, std::uint64_t pair, const dsp::Stereo& src,
                    const dsp::Stereo* voices, float voice_share) noexcept;
    [[nodiscard]] params::Param& single(params::SingleGain g) noexcept { return params.single(g); }
    [[nodiscard]] params::Param& strip_gain(params::StripGain k, std::size_t s) noexcept {
        return params.strip_gain(k, s);
    }

    double rate_;
    std::array<strip::ChannelStrip, strip_count> strips_;
    master::MasterIso iso_;
    std::array<master::MasterLimiter, 4> limiters_;

    // Buses and scratch, 128 frames each.
    std::array<dsp::Stereo, 2> returns_;
    std::array<dsp::Stereo, 2> pedal_out_;
    std::vector<float> gain_block_;
    std::vector<float> gain_block2_;
    std::vector<float> hold_block_;
    std::array<dsp::Stereo, strip_count> inputs_;
    std::array<dsp::Stereo, strip_count> post_bus_;
    std::array<dsp::Stereo, strip_count> pre_bus_;
    dsp::Stereo chan_, dry_, cue_, fx_, send_, send2_;
    dsp::Stereo master_, iso_out_, main_out_, phones_, phones_out_, mon_;
    std::array<dsp::Stereo, dsp::deck_count> work_;
    dsp::Stereo fx_out_;
    std::array<dsp::Stereo, 2> send_out_;

    // Block state.
    std::size_t n_ = 0;
    double t0_ = 0.0;

    std::array<MixReport, report_room> reports_;
    std::size_t report_count_ = 0;
    std::size_t report_next_ = 0;
    std::uint64_t reports_dropped_ = 0;

    // Master meter and dip detector.
    double main_law_ = 0.0;
    double peak_l_ = 0.0;
    double peak_r_ = 0.0;
    double sum_sq_ = 0.0;
    std::uint64_t counted_ = 0;
    double env_fast_ = 0.0;
    double env_slow_ = 0.0;
    std::uint64_t dip_cooldown_ = 0;
    bool dip_on_ = false;
};

}  // namespace auralith::graph
