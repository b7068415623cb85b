#pragma once
// The mixer's tempo-synced beat effect: 17 effect types (echoes, loops, pitch, brake, reverbs,
// modulation, filter sweeps, gate, riser) that take their time from the tempo grid, with a
// three-band split that lets chosen bands pass by the effect unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/dsp.h"
#include "fx/plate.h"
#include "params/params.h"

namespace auralith::fx {

// Built on the control thread (it allocates every ring); process() runs on the rendering thread
// and never allocates, frees or locks. set_grid() is called between blocks on that same thread.
class BeatFx {
public:
    static constexpr int type_count = 17;
    // Main and capture rings hold 4 s plus 8 samples: that bounds every time and loop.
    static constexpr double ring_seconds = 4.0;
    static constexpr std::size_t grain_len = 4096;

    explicit BeatFx(double sample_rate_hz);

    // Audio thread. in_l/in_r may both be null (an absent input gives silence). All four slices
    // hold `frames` >= 1 samples; in == out is allowed. t0_s is the engine time of the block's
    // first frame.
    void process(const float* in_l, const float* in_r, float* out_l, float* out_r,
                 std::size_t frames, const params::BeatParams& knobs, double t0_s) noexcept;

    // Tempo grid: the beat position at engine time t is (t - anchor)·bps + phase. Beats per
    // second are kept at 0.2 or above (a NaN counts as 0.2).
    void set_grid(double anchor_s, double phase_beats, double beats_per_second) noexcept;
    [[nodiscard]] double beats_per_second() const noexcept { return bps_; }
    [[nodiscard]] bool grid_valid() const noexcept { return grid_valid_; }

    // Forgets the sound of every type (rings, filters, loops); keeps the grid, the capture
    // rings and the on envelope. Runs on every type change and after a NaN block.
    void reset() noexcept;

    // Samples between the last beat and the latest engage (0 when the engage is not quantised).
    [[nodiscard]] std::uint64_t engage_back() const noexcept { return engage_back_; }
    // The type the last block ran, and its on envelope (0 off .. 1 fully engaged).
    [[nodiscard]] std::int64_t current_type() const noexcept { return cur_type_; }
    [[nodiscard]] double on_level() const noexcept { return on_env_; }

    // An echo at rest skips its work. Once the effect is off and every slot its repeats read
    // holds +0, with the envelope, the delay glide and the damping filters at a fixed point,
    // a block of finite input (of zeros while the envelope is not exactly 0) gives the input
    // itself (+0 for its zeros) and writes +0 into the rings: that is what running it gives, so
    // the block is answered without running. Engaging, a knob or grid change that moves any of
    // that state, or a sample the envelope would let into the rings, runs the block again.
    // Tests switch skipping off to compare against the running effect.
    void set_idle_skip(bool on) noexcept { idle_skip_ = on; }
    [[nodiscard]] std::uint64_t skipped_blocks() const noexcept { return skipped_blocks_; }

private:
    struct Comb {
        dsp::Ring ring;
        double lp = 0;  // damping low-pass in the comb's feedback
    };
    struct Pair {
        double l;
        double r;
    };
    // What a block hands every sample.
    struct Block {
        std::int64_t type;
        bool on;
        bool desk;
        double depth;
        double delay;         // R, samples
        double delay_frames;  // S = R rounded, samples
        double period_beats;  // M
        double t0_s;
        double pad;
        double beats_sign;
        // Per-type constants.
        double feedback;
        double a, b, c;  // type-specific block values
        bool pad_on;
        double pad_cut;
        bool pad_low;
        std::int64_t semitones;
        double ratio;
        double loop_frames;  // U' of the desk stutter
    };

    [[nodiscard]] double read_main(int ch, double distance) const noexcept;
    [[nodiscard]] double rd_d(int ch, double m) const noexcept;
    void follow_delay(const Block& blk) noexcept;
    void set_up_block(Block& blk, const params::BeatParams& knobs) noexcept;
    void set_up_capture(const Block& blk, bool engage) noexcept;
    void copy_to_capture(std::int64_t count) noexcept;
    // True when this block of an off echo may be answered without running (see set_idle_skip).
    [[nodiscard]] bool echo_at_rest(const Block& blk, bool all_bands, const float* in_l, const float* in_r,
                                    std::size_t frames) noexcept;
    // The block an echo at rest gives: the input (+0 for its zeros), +0 written into the rings.
    void rest_block(const float* in_l, const float* in_r, float* out_l, float* out_r, std::size_t frames) noexcept;
    // After a run block: how many of the newest slots of both main rings hold +0.
    void count_quiet_slots(std::size_t frames) noexcept;

    Pair run_type(const Block& blk, Pair e, double w, double beat) noexcept;
    Pair run_echo(const Block& blk, Pair e, double w) noexcept;
    Pair run_roll(const Block& blk, Pair e, double w) noexcept;
    Pair run_stutter(const Block& blk, Pair e, double w) noexcept;
    Pair run_pitch(const Block& blk, Pair e, double w) noexcept;
    Pair run_brake(const Block& blk, Pair e, double w) noexcept;
    Pair run_plate(const Block& blk, Pair e, double w) noexcept;
    Pair run_shimmer(const Block& blk, Pair e, double w) noexcept;
    Pair run_flanger(const Block& blk, Pair e, double w, double z) noexcept;
    Pair run_phaser(const Block& blk, Pair e, double w, double z) noexcept;
    Pair run_sweep(const Block& blk, Pair e, double w, double z) noexcept;
    Pair run_gate(const Block& blk, Pair e, double w, double z) noexcept;
    Pair run_riser(const Block& blk, Pair e, double w, double beat) noexcept;

    // The write index of the main rings (both advance together).
    [[nodiscard]] std::size_t write_pos() const noexcept { return main_[0].pos(); }

    std::array<dsp::StripSvf, 2> svf_{};
    std::array<dsp::Ring, 2> main_;
    // Capture rings: indexed from cap_start_, the same length as the main rings.
    std::array<std::vector<float>, 2> capture_;
    std::array<std::array<Comb, 4>, 2> combs_;
    std::array<std::array<dsp::Ring, 2>, 2> allpasses_;
    PlateVerb plate_;
    std::array<dsp::Ring, 2> grain_;  // type 6 pitch-shift rings, advancing together
    double sample_rate_;
    std::size_t ring_len_;
    double anchor_ = 0;
    double phase_ = 0;
    double bps_ = 2.0;
    std::array<dsp::Biquad, 4> split_{};  // 250 Hz left, right; 3500 Hz left, right
    bool type_known_ = false;             // false until the first block: it always clears
    std::int64_t cur_type_ = 0;
    double on_env_ = 0;
    double gate_ = 1;
    double t1_lp_[2] = {0, 0};
    double t3_lp_[2] = {0, 0};
    float ph_state_[2][4][2] = {};  // channel, stage, {previous input, previous output}
    double ph_fb_[2] = {0, 0};
    double t5_key_ = -1;
    double t5_size_ = 1;
    double t5_decay_ = 0.7;
    std::size_t cap_start_ = 0;
    std::uint64_t roll_ctr_ = 0;
    std::uint64_t loop_len_ = 0;
    std::uint64_t cap_count_ = 0;
    bool was_on_ = false;
    std::uint64_t t4_len_ = 0;
    std::uint64_t t4_count_ = 0;
    double t4_pos_ = 0;
    double t4_speed_ = 1;
    std::size_t grain_ctr_ = 0;
    double grain_dc_[2] = {0, 0};
    double pitch_pos_ = 0;
    double t13_speed_ = 1;
    double t13_offset_ = 0;
    double cur_delay_ = -1;
    double prev_delay_ = 0;
    double xfade_ = 1;
    double xfade_step_;
    std::uint64_t engage_back_ = 0;
    double osc_phase_[6] = {0, 0, 0, 0, 0, 0};
    double t16_lp_hi_ = 0;
    double t16_lp_lo_ = 0;
    double t16_last_ = -1;
    bool grid_valid_ = false;
    // The newest slots of both main rings that hold +0, at most the ring length (all of it).
    std::size_t quiet_slots_;
    bool idle_skip_ = true;
    std::uint64_t skipped_blocks_ = 0;
    // Block-independent coefficients, computed once for the sample rate.
    double on_coef_;
    double gate_coef_;
    double glide_coef_;
    double riser_hi_coef_;
    double riser_lo_coef_;
};

}  // namespace auralith::fx
