#pragma once
// Every automatable parameter of the mixer: the node maps of its units and pedals, the 84 gain
// parameters of the mix graph, and the resolution of a "param" command's node and name to one
// `Param`.
//
// Thread: built on the control thread (with the engine; it allocates its maps and a shared pool
// of spare event storage) and then moved whole to the rendering thread, which resolves, schedules,
// reads and prunes without allocating. Resolution compares bytes only; every name it accepts is
// ASCII, so text that is not valid UTF-8 (or anything unknown, malformed or out of range)
// resolves to nothing, silently.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "params/knobs.h"
#include "params/node_map.h"
#include "params/param.h"
#include "dsp/dsp.h"

namespace auralith::params {

// The eight per-strip gains; node names are the prefix followed by the strip index 0..5.
enum class StripGain : std::size_t {
    chanGain,   // strip output level (default 1)
    dry,        // strip into the dry bus (1)
    fxSend,     // strip into the beat-effect bus (0)
    sendPost,   // post-fader part of the send signal (1)
    sendPre,    // pre-fader part of the send signal (0)
    sendGain,   // send signal into send bus 1 (0)
    send2Gain,  // strip into send bus 2 (0)
    cue,        // pre-fader signal into the cue bus (0)
};
inline constexpr std::size_t strip_gain_kinds = 8;

// The 26 single gains, in table order.
enum class SingleGain : std::size_t {
    masterDry, masterFxSend, masterSend, sendReturn, sendMasterGate, sendReturn2, returnCue0,
    returnCue1, masterCue, monitorGain, talkOver, mainOut, mainMonGain, phonesCueBlend,
    phonesMasterBlend, phones, cueMonLevel, hold, mcMainSend, mcSubSend, mcLtThru, mcSbThru,
    mcPhonesPre, mcSplitCue, mcSplitMain, mcSplitMon,
};
inline constexpr std::size_t single_gain_count = 26;

// Prefix and default of each per-strip gain, in StripGain order.
extern const std::span<const KnobDefault> strip_gain_table;
// Name and default of each single gain, in SingleGain order.
extern const std::span<const KnobDefault> single_gain_table;

class ParamBank {
    // First of all members, so destroyed last: every parameter below may still hold one of its
    // blocks, which goes back to the pool as the parameter is destroyed.
    std::unique_ptr<EventPool> pool_;

public:
    static constexpr std::size_t strip_count = 6;
    static constexpr std::size_t deck_count = dsp::deck_count;
    static constexpr std::size_t return_count = 2;
    static constexpr std::size_t sub_count = 4;
    static constexpr std::size_t gain_count =
        deck_count + strip_gain_kinds * strip_count + return_count + sub_count + single_gain_count;
    // Spare event blocks shared by all parameters (each holds 64 events), and large ones
    // (max_events each) for the few parameters a host automates far ahead.
    static constexpr std::size_t pool_blocks = 64;
    static constexpr std::size_t pool_large_blocks = 8;

    // Control thread: builds every map and gain at its default.
    ParamBank();
    ParamBank(ParamBank&&) noexcept = default;
    ParamBank& operator=(ParamBank&&) noexcept = default;

    // Node maps, by node name: "strip0".."strip5", "iso", "limiter", "dacLimiter",
    // "phonesLimiter", "fx", "sendFx", "sendFx2", "linetime", "skybig".
    std::array<NodeMap, strip_count> strip;
    NodeMap iso;
    NodeMap limiter;
    NodeMap dac_limiter;
    NodeMap phones_limiter;
    NodeMap fx;
    NodeMap send_fx;
    NodeMap send_fx2;
    NodeMap linetime;
    NodeMap skybig;

    // Gain parameters ("deckGain0".."deckGain3", the per-strip gains, "returnIn0"/"returnIn1",
    // "mcSub0".."mcSub3", the single gains).
    [[nodiscard]] Param& deck_gain(std::size_t deck) noexcept { return gains_[deck]; }
    [[nodiscard]] Param& strip_gain(StripGain kind, std::size_t strip_index) noexcept {
        return gains_[deck_count + static_cast<std::size_t>(kind) * strip_count + strip_index];
    }
    [[nodiscard]] Param& return_in(std::size_t i) noexcept {
        return gains_[deck_count + strip_gain_kinds * strip_count + i];
    }
    [[nodiscard]] Param& mc_sub(std::size_t i) noexcept {
        return gains_[deck_count + strip_gain_kinds * strip_count + return_count + i];
    }
    [[nodiscard]] Param& single(SingleGain g) noexcept {
        return gains_[gain_count - single_gain_count + static_cast<std::size_t>(g)];
    }
    // All 84, in the order deck gains, per-strip gains (kind by kind, strips 0..5 each),
    // return gains, sub-bus gains, single gains.
    [[nodiscard]] std::span<Param> gains() noexcept { return gains_; }

    // The Param that a "param" command's node and name address, or nullptr. Rendering thread;
    // never allocates.
    [[nodiscard]] Param* resolve(std::string_view node, std::string_view name) noexcept;
    // The gain parameter of a node (the rules for the knob name "gain"), or nullptr.
    [[nodiscard]] Param* resolve_gain(std::string_view node) noexcept;
    // The node map of a node, or nullptr.
    [[nodiscard]] NodeMap* resolve_map(std::string_view node) noexcept;

    // After every block: prunes every parameter of every map and every gain at t, the block's
    // start time.
    void prune(double t) noexcept;

    // Spare blocks left in the shared pool (for tests and diagnostics).
    [[nodiscard]] std::size_t spare_blocks() const noexcept { return pool_->available(); }

private:
    std::array<Param, gain_count> gains_;
};

}  // namespace auralith::params
