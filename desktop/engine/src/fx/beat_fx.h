#pragma once
// The mixer's tempo-synced beat effect: 17 effect types (echoes, loops, pitch, brake, reverbs,
// modulation, filter sweeps, gate, riser) that take their time from the tempo grid, with a
// three-band split that lets chosen bands pass by the effect unchanged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dsp/dsp.h"
#include "fx/plate.h"
#include "params/params.h"

namespace auralith::fx {

// The effect types, by the number the "fx" knob selects (truncated towards zero); any other
// number passes the signal through.
enum class BeatType : std::int64_t {
    echo = 0,
    damped_echo = 1,     // the repeats pass a strong low-pass
    ping_pong_echo = 2,  // left at the time, right at half of it
    bright_echo = 3,     // the repeats lose their lows
    rising_stutter = 4,
    plate_reverb = 5,
    shimmer_reverb = 6,
    flanger = 7,
    phaser = 8,
    low_pass_sweep = 9,
    gate = 10,
    beat_roll = 11,
    pitch_shifter = 12,
    tape_brake = 13,
    triplet_sweep = 14,  // the low-pass sweep over two thirds of the period
    triplet_roll = 15,
    endless_riser = 16,
};
inline constexpr std::int64_t beat_type_count = 17;
static_assert(static_cast<std::int64_t>(BeatType::endless_riser) == beat_type_count - 1);

// The type an "fx" number selects; none outside 0..16.
[[nodiscard]] constexpr std::optional<BeatType> beat_type_of(std::int64_t number) noexcept {
    if (number < 0 || number >= beat_type_count) {
        return std::nullopt;
    }
    return static_cast<BeatType>(number);
}

// Built on the control thread (it allocates every ring); process() runs on the rendering thread
// and never allocates, frees or locks. set_grid() is called between blocks on that same thread.
class BeatFx {
public:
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
    // The "fx" number the last block ran (outside 0..16 for a block passed through), and its on
    // envelope (0 off .. 1 fully engaged).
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
    struct Pair {
        double l;
        double r;
    };
    // What a block hands every sample.
    struct Block {
        std::int64_t number;             // the "fx" knob truncated
        std::optional<BeatType> type;    // none: the block passes the signal through
        bool on;
        bool desk;
        double depth;
        double delay;         // R, samples
        double delay_frames;  // S = R rounded, samples
        double period_beats;  // M
        double pad;
        double beats_sign;
        double feedback;      // echoes: of the repeats; rising stutter: its overdub share
        bool pad_on;          // plate reverb: the pad filter runs, as a low-pass or a high-pass
        double pad_cut;
        bool pad_low;
        double shifted_feedback;  // shimmer reverb: of the octave-up sound
        double comb_feedback;     // shimmer reverb
        double shimmer_out;       // shimmer reverb: output factor
        double open_share;        // gate: share of each period left open
        std::int64_t semitones;   // pitch shifter
        double ratio;             // pitch shifter: 2^(semitones/12)
        double loop_frames;       // U' of the desk stutter
    };
    // Which bands of the split go through the effect.
    struct Bands {
        bool all;
        bool on[3];  // low, mid, high
    };

    // Each type's own state. What reset() leaves alone is said per field.
    // The echoes' delay reader: the delay now, and the one a 30 ms crossfade leaves.
    struct DelayReader {
        double cur = -1;   // samples; -1 is unset, taken from the first sample's time
        double prev = 0;   // kept by reset(): read only while a crossfade runs, which sets it
        double xfade = 1;  // 1 is no crossfade running
        void reset() noexcept {
            cur = -1;
            xfade = 1;
        }
    };
    struct DampedEcho {
        double lp[2] = {0, 0};  // the low-pass of the repeats
    };
    struct BrightEcho {
        double lp[2] = {0, 0};  // taken from the repeats: a high-pass
    };
    // The capture rings of the loop types, indexed from `start`, as long as the main rings.
    struct Capture {
        std::array<std::vector<float>, 2> rings;
        std::size_t start = 0;
        // The pair n samples past the start, and its keeping there.
        [[nodiscard]] Pair read(std::uint64_t n) const noexcept {
            const std::size_t at = (start + n) % rings[0].size();
            return {rings[0][at], rings[1][at]};
        }
        void put(std::uint64_t n, Pair e) noexcept {
            const std::size_t at = (start + n) % rings[0].size();
            rings[0][at] = static_cast<float>(e.l);
            rings[1][at] = static_cast<float>(e.r);
        }
    };
    struct RisingStutter {
        std::uint64_t len = 0;       // the captured loop; 0 while none plays
        std::uint64_t captured = 0;  // samples captured so far
        double pos = 0;              // read position in the loop
        double speed = 1;            // playback rate, a whole tone up each pass
    };
    // Beat roll and triplet roll.
    struct Roll {
        std::uint64_t counter = 0;   // samples read since the engage
        std::uint64_t len = 0;       // loop length; 0 before the first engage
        std::uint64_t captured = 0;  // samples captured so far
    };
    struct PlateReverb {
        PlateVerb verb;
        // Size and decay of the last "timeMul" seen; kept by reset().
        double key = -1;
        double size = 1;
        double decay = 0.7;
    };
    struct Comb {
        dsp::Ring ring;
        double lp = 0;  // damping low-pass in the comb's feedback
    };
    struct ShimmerReverb {
        std::array<std::array<Comb, 4>, 2> combs;
        std::array<std::array<dsp::Ring, 2>, 2> allpasses;
        std::array<dsp::Ring, 2> grain;  // the octave-up shifter's rings, advancing together
        std::size_t grain_ctr = 0;       // window position
        double grain_dc[2] = {0, 0};     // low-frequency remover of the shifted sound
        void prepare(double sample_rate_hz);
        void reset() noexcept;  // comb and all-pass rings keep their positions
    };
    struct Phaser {
        float stages[2][4][2] = {};  // channel, stage, {previous input, previous output}
        double feedback[2] = {0, 0};  // last output
    };
    struct Gate {
        double level = 1;  // kept by reset(): it follows the grid, not the sound
    };
    struct PitchShifter {
        double pos = 0;  // head position in the window
    };
    struct TapeBrake {
        double speed = 1;
        double offset = 0;  // read distance; kept by reset(): set at the engage and while off
    };
    struct EndlessRiser {
        double osc_phase[6] = {0, 0, 0, 0, 0, 0};
        double lp_hi = 0;  // 5 kHz low-pass
        double lp_lo = 0;  // 40 Hz low-pass
        double last = -1;  // last position within the octave; -1 before the first sample
    };

    // The steps of process.
    [[nodiscard]] static Block read_knobs(const params::BeatParams& knobs) noexcept;
    [[nodiscard]] std::uint64_t samples_since_beat(double on_knob, double t0_s) const noexcept;
    void switch_type(std::int64_t number) noexcept;
    void set_time(Block& blk, const params::BeatParams& knobs) const noexcept;
    void set_up_type(Block& blk, const params::BeatParams& knobs, bool engage) noexcept;
    void run_samples(const Block& blk, const Bands& bands, const float* in_l, const float* in_r, float* out_l,
                     float* out_r, std::size_t frames, double t0_s) noexcept;
    // A NaN in the block silences it and forgets the sound; true when it did.
    bool drop_bad_block(float* out_l, float* out_r, std::size_t frames) noexcept;

    // The block set-up of each type.
    void set_up_echo(Block& blk) const noexcept;
    void set_up_stutter(Block& blk, bool engage) noexcept;
    void set_up_plate(Block& blk, const params::BeatParams& knobs) noexcept;
    static void set_up_shimmer(Block& blk, const params::BeatParams& knobs) noexcept;
    static void set_up_gate(Block& blk) noexcept;
    void set_up_roll(const Block& blk, bool engage) noexcept;
    static void set_up_pitch(Block& blk, const params::BeatParams& knobs) noexcept;
    void set_up_brake(bool engage) noexcept;
    // On an engage: the capture starts engage_back() samples behind the write index, at most
    // `back_limit`, with those samples copied from the main rings; returns how far back.
    std::int64_t start_capture(std::int64_t back_limit) noexcept;

    [[nodiscard]] double read_main(int ch, double distance) const noexcept;
    [[nodiscard]] double rd_d(int ch, double m) const noexcept;
    void follow_delay(const Block& blk) noexcept;
    void copy_to_capture(std::int64_t count) noexcept;
    // True when this block of an off echo may be answered without running (see set_idle_skip).
    [[nodiscard]] bool echo_at_rest(const Block& blk, bool all_bands, const float* in_l, const float* in_r,
                                    std::size_t frames) noexcept;
    // The block an echo at rest gives: the input (+0 for its zeros), +0 written into the rings.
    void rest_block(const float* in_l, const float* in_r, float* out_l, float* out_r, std::size_t frames) noexcept;
    // After a run block: how many of the newest slots of both main rings hold +0.
    void count_quiet_slots(std::size_t frames) noexcept;

    Pair run_type(const Block& blk, BeatType type, Pair e, double w, double beat) noexcept;
    Pair run_echo(const Block& blk, BeatType type, Pair e, double w) noexcept;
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

    double sample_rate_;
    std::size_t ring_len_;
    std::array<dsp::Ring, 2> main_;
    std::array<dsp::StripSvf, 2> svf_{};  // the plate reverb's pad filter and the sweeps
    std::array<dsp::Biquad, 4> split_{};  // 250 Hz left, right; 3500 Hz left, right
    double anchor_ = 0;
    double phase_ = 0;
    double bps_ = 2.0;
    bool grid_valid_ = false;
    bool type_known_ = false;  // false until the first block: it always clears
    std::int64_t cur_type_ = 0;
    double on_env_ = 0;
    bool was_on_ = false;
    std::uint64_t engage_back_ = 0;

    DelayReader delay_;
    DampedEcho damped_;
    BrightEcho bright_;
    Capture capture_;
    RisingStutter stutter_;
    Roll roll_;
    PlateReverb plate_;
    ShimmerReverb shimmer_;
    Phaser phaser_;
    Gate gate_;
    PitchShifter pitch_;
    TapeBrake brake_;
    EndlessRiser riser_;

    // The newest slots of both main rings that hold +0, at most the ring length (all of it).
    std::size_t quiet_slots_;
    bool idle_skip_ = true;
    std::uint64_t skipped_blocks_ = 0;
    // Block-independent coefficients, computed once for the sample rate.
    double xfade_step_;  // a 30 ms crossfade
    double on_coef_;
    double gate_coef_;
    double glide_coef_;
    double riser_hi_coef_;
    double riser_lo_coef_;
};

}  // namespace auralith::fx
