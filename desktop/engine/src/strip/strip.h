#pragma once
// One channel strip of the mixer: turns one stereo input bus into a post-fader and a pre-fader
// (cue) stereo signal, block by block, emulating one of five mixer models chosen per block by
// the `model` knob, and every thirtieth of a second hands back its meter values.
//
// Threads: construction on the control thread; process() and reset() on the rendering thread
// only. They never allocate, free, lock or block: the optional model states live inside the strip
// from construction and are brought to their starting state on their model's first block.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "strip/colour_section.h"
#include "strip/dynamics.h"
#include "strip/eq.h"
#include "params/params.h"
#include "strip/laws.h"
#include "strip/model3.h"
#include "strip/model4.h"
#include "strip/primitives.h"
#include "strip/smoothing.h"

namespace auralith::strip {

// Read-only stereo block (left, right), equal lengths.
struct StereoIn {
    std::span<const float> left;
    std::span<const float> right;
};

// Writable stereo block (left, right), equal lengths.
struct StereoOut {
    std::span<float> left;
    std::span<float> right;
};

// Meter values of the period since the last report.
struct StripMeter {
    double peak = 0.0;  // peak of the pre-fader signal over both channels
    double fade = 0.0;  // the block's fader gain
    double bite = 0.0;  // peak of the saturator input (models 1 and 3)
};

class ChannelStrip {
public:
    // Control thread: allocates the colour section's effects and the idle watch.
    explicit ChannelStrip(double sample_rate_hz);
    ~ChannelStrip();
    ChannelStrip(ChannelStrip&&) noexcept;
    ChannelStrip& operator=(ChannelStrip&&) noexcept;

    // Rendering thread. Processes one block: n = the common length of the slices (any longer
    // slice is written with zeros past n). Writes every sample of post and, when given, of pre.
    // An absent input gives silence and changes nothing; an empty block changes nothing. Input
    // and outputs may be the same buffers. Returns the meter values at most once per about
    // 1/30 s of processed audio.
    std::optional<StripMeter> process(const StereoIn* input, const StereoOut& post, const StereoOut* pre,
                                      const params::StripParams& params) noexcept;

    // Rendering thread. Forgets what the signal left in every model's chain (filters, envelopes,
    // the colour section's effects, the meter period's peaks); keeps what the knobs set (smoothed
    // knobs, gain ramps, filter mode and cue positions) and the meter's report clock.
    void reset() noexcept;

    // An idle strip skips its work: once a block of exact zeros (+0) with unchanged knobs has
    // left the whole state exactly as the previous such block left it, the next such blocks are
    // not run; they get that block's output, and the meter its values, which is what running
    // them would give. The colour section keeps the strip awake once present (its effects hold
    // tails outside the strip). Tests switch skipping off to compare against the running strip.
    void set_idle_skip(bool on) noexcept;
    [[nodiscard]] std::uint64_t skipped_blocks() const noexcept;

    // The channels run side by side where the chain allows it, with the output they give one
    // after the other. Tests switch pairing off to compare the two ways.
    void set_pairing(bool on) noexcept { pairing_ = on; }

    // Read access for tests and diagnostics.
    [[nodiscard]] const SmoothedKnobs& smoothed() const noexcept { return smoothed_; }
    [[nodiscard]] bool has_model3() const noexcept { return has_model3_; }
    [[nodiscard]] bool has_model4() const noexcept { return has_model4_; }
    [[nodiscard]] const McParts& model4_parts() const noexcept { return model4_; }
    [[nodiscard]] const ColourSection& colour() const noexcept { return colour_; }
    [[nodiscard]] double sample_rate() const noexcept { return sample_rate_; }

private:
    enum class Chain { model0, model1, model2, model3, other };

    struct Block;      // the block's constants, built once per block
    struct IdleWatch;  // the last idle block, kept apart so the strip's own bytes are its state
    struct Ran {
        std::size_t frames = 0;
        double fader = 0.0;
    };

    // One block through the chains; nothing when the block changes nothing (no input, no
    // frames). The block's own peaks are left in peak_ and bite_.
    std::optional<Ran> process_chains(const StereoIn* input, const StereoOut& post, const StereoOut* pre,
                                 const params::StripParams& params, std::size_t n) noexcept;
    // The idle path: true when the block was answered from the idle watch.
    bool skip_block(const StereoIn& input, const StereoOut& post, const StereoOut* pre,
                    const params::StripParams& params, std::size_t n, Ran& ran) noexcept;
    void watch_block(bool zero_in, const StereoOut& post, const StereoOut* pre, const params::StripParams& params,
                     const Ran& ran) noexcept;
    // Compares the strip's state with the watch's copy (the meter fields left out): true when
    // the same; or, with take_copy, copies it there.
    bool state_bytes(bool take_copy) noexcept;

    // A block's inputs and outputs per channel (0 left, 1 right); pre is null without a
    // pre-fader output.
    struct Channels {
        const float* in[2];
        float* post[2];
        float* pre[2];
    };
    // The steps of process_chains.
    void track_model4_entry(std::int64_t model) noexcept;
    void ramp_gains(const params::StripParams& p, Block& b) noexcept;
    void run_model4_block(const Channels& io, const params::StripParams& p, Block& b) noexcept;
    Chain prepare_chain_block(const params::StripParams& p, Block& b) noexcept;
    void run_chain_block(Chain chain, const Channels& io, Block& b) noexcept;

    void smooth(const params::StripParams& p, std::size_t frames) noexcept;
    void enter_model4() noexcept;
    void filter_mode_bookkeeping(std::int64_t mode) noexcept;
    void clear_channel(int ch) noexcept;
    // What both channels share (the colour section, model 3), forgotten.
    void forget_shared() noexcept;
    // Every channel's chain and what they share, forgotten.
    void forget_chains() noexcept;

    template <Chain chain>
    void run_channel(int ch, const float* in, float* post, float* pre, Block& b) noexcept;
    void run_model4_channel(int ch, const float* in, float* post, float* pre, const Block& b) noexcept;
    // A chain on both channels at once (see process_chains for when); each channel's peak is left in
    // peaks.
    template <bool with_filter>
    struct Model0Pair;
    struct Model3Stages;
    template <class Stages>
    void run_pair(const float* const (&in)[2], float* const (&post)[2], float* const (&pre)[2], Block& b,
                  Stages& stages, double (&peaks)[2]) noexcept;

    double sample_rate_;

    StripSvf filter_[2][2];  // [channel][stage]
    bool smoothed_ready_ = false;
    SmoothedKnobs smoothed_;
    bool iso_designed_ = false;
    A9Iso iso_[2];
    ColourSection colour_;
    Model3Parts model3_;
    bool has_model3_ = false;
    McParts model4_;
    bool has_model4_ = false;
    EqBank eq_;
    double peak_ = 0.0;
    std::size_t meter_count_ = 0;
    CrunchHistory crunch_[2];
    double bite_ = 0.0;
    double comp_env_[2] = {0.0, 0.0};
    double smooth_coef_ = 0.0;
    double trim_prev_ = -1.0;
    double fader_prev_ = -1.0;
    double last_out_[2] = {0.0, 0.0};
    std::int64_t mode_last_ = 0;
    std::int64_t mode_cur_ = 0;
    std::int64_t mode_prev_ = 0;
    double mode_fade_ = 1.0;
    double mode_step_;
    double cue_pos_ = 0.0;
    double cue_step_;
    bool model4_entered_ = false;
    bool peak_dropped_ = false;  // a NaN block threw away the period's peak
    bool pairing_ = true;
    std::unique_ptr<IdleWatch> idle_;
};

}  // namespace auralith::strip
