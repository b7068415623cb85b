/*
 * Builds every node map of a ParamBank and its flat array of gain parameters at their defaults,
 * ties them all to one shared EventPool, and resolves a "param" command's node and name to one
 * Param. resolve sends the name "gain" to resolve_gain and any other name through resolve_map to
 * that map's own lookup. prune walks every map and gain. The order in which the constructor fills
 * gains_ must match the offsets the accessors in bank.h compute, because resolve_gain returns
 * through those accessors.
 */
#include "params/bank.h"

#include "params/decimal.h"

namespace auralith::params {
namespace {

// Order must match StripGain: resolve_gain casts index k to StripGain, and the constructor fills
// gains_ kind by kind in this order.
constexpr KnobDefault strip_gain_entries[] = {
    {"chanGain", 1}, {"dry", 1},      {"fxSend", 0},    {"sendPost", 1},
    {"sendPre", 0},  {"sendGain", 0}, {"send2Gain", 0}, {"cue", 0},
};

// Order must match SingleGain, since resolve_gain casts index i to SingleGain and the constructor
// fills the tail of gains_ in this order.
constexpr KnobDefault single_gain_entries[] = {
    {"masterDry", 1},
    {"masterFxSend", 0},
    {"masterSend", 0},
    {"sendReturn", 0.5},
    {"sendMasterGate", 1},
    {"sendReturn2", 0.5},
    {"returnCue0", 0},
    {"returnCue1", 0},
    {"masterCue", 0},
    {"monitorGain", 1},
    {"talkOver", 1},
    {"mainOut", 1},
    {"mainMonGain", 0.7804304073383297},
    {"phonesCueBlend", 0.6252426563357052},
    {"phonesMasterBlend", 0.7804304073383297},
    {"phones", 1},
    {"cueMonLevel", 1},
    {"hold", 1},
    {"mcMainSend", 0},
    {"mcSubSend", 0},
    {"mcLtThru", 0},
    {"mcSbThru", 0},
    {"mcPhonesPre", 0},
    {"mcSplitCue", 0},
    {"mcSplitMain", 0},
    {"mcSplitMon", 0},
};
// Ties the table lengths to the counts that size gains_ and drive the loops, so an entry added
// without updating its count fails to compile.
static_assert(std::size(single_gain_entries) == single_gain_count);
static_assert(std::size(strip_gain_entries) == strip_gain_kinds);

}  // namespace

const std::span<const KnobDefault> strip_gain_table{strip_gain_entries};
const std::span<const KnobDefault> single_gain_table{single_gain_entries};

// pool_ is made in the initializer list, so it exists before any map or gain is built or bound to
// it.
ParamBank::ParamBank() : pool_(std::make_unique<EventPool>(pool_blocks, pool_large_blocks)) {
    for (NodeMap& m : strip) {
        m = params_of(strip_table);
        m.bind_slots<StripParams>();
    }
    iso = params_of(iso_table);
    iso.bind_slots<IsoParams>();
    limiter = params_of(limiter_table);
    dac_limiter = params_of(limiter_table);
    phones_limiter = params_of(limiter_table);
    fx = params_of(beat_table);
    fx.bind_slots<BeatParams>();
    send_fx = params_of(send_table);
    send_fx2 = params_of(send_table);
    linetime = pedal_params(delay_pedal_table);
    linetime.bind_slots<PedalKnobs>();
    skybig = pedal_params(reverb_pedal_table);
    skybig.bind_slots<PedalKnobs>();

    // g runs through gains_ in accessor order. For example, sendPre (kind 4) of strip 2 lands at
    // deck_count + 4 * 6 + 2, where strip_gain computes it.
    std::size_t g = 0;
    for (std::size_t d = 0; d < deck_count; ++d) gains_[g++] = Param(1.0);
    for (const KnobDefault& kind : strip_gain_entries) {
        for (std::size_t s = 0; s < strip_count; ++s) gains_[g++] = Param(kind.value);
    }
    for (std::size_t i = 0; i < return_count; ++i) gains_[g++] = Param(1.0);
    for (std::size_t i = 0; i < sub_count; ++i) gains_[g++] = Param(0.0);
    for (const KnobDefault& single_gain : single_gain_entries) gains_[g++] = Param(single_gain.value);

    // Every map and every gain draws spare event blocks from this one pool.
    EventPool* pool = pool_.get();
    for (NodeMap& m : strip) m.use_pool(pool);
    for (NodeMap* m : {&iso, &limiter, &dac_limiter, &phones_limiter, &fx, &send_fx, &send_fx2,
                       &linetime, &skybig}) {
        m->use_pool(pool);
    }
    for (Param& p : gains_) p.use_pool(pool);
}

// The name "gain" always goes to gain resolution, never to a knob of that name in a node map.
Param* ParamBank::resolve(std::string_view node, std::string_view name) noexcept {
    if (name == "gain") {
        return resolve_gain(node);
    }
    NodeMap* map = resolve_map(node);
    return map != nullptr ? map->find(name) : nullptr;
}

// Prefixes are tried in a fixed order, and the first that claims the node decides. "mcSubSend" is
// passed on by the mcSub prefix, because its rest is not a number, and is then found among the
// single gains.
Param* ParamBank::resolve_gain(std::string_view node) noexcept {
    // A prefix that owns its node decides alone: a bad or out-of-range index resolves nothing.
    if (node.starts_with("deckGain")) {
        // 8 is the length of "deckGain"; the same holds for "returnIn" below.
        const auto n = parse_decimal(node.substr(8));
        return n && *n < deck_count ? &deck_gain(*n) : nullptr;
    }
    // The per-strip prefixes pass a node whose rest is not a number on ("cueMonLevel" is not
    // a cue gain); a number of 6 or more resolves nothing.
    for (std::size_t k = 0; k < strip_gain_kinds; ++k) {
        if (const auto n = suffix_index(node, strip_gain_entries[k].name)) {
            return *n < strip_count ? &strip_gain(static_cast<StripGain>(k), *n) : nullptr;
        }
    }
    if (node.starts_with("returnIn")) {
        const auto n = parse_decimal(node.substr(8));
        return n && *n < return_count ? &return_in(*n) : nullptr;
    }
    if (const auto n = suffix_index(node, "mcSub")) {
        return *n < sub_count ? &mc_sub(*n) : nullptr;
    }
    for (std::size_t i = 0; i < single_gain_count; ++i) {
        if (node == single_gain_entries[i].name) {
            return &single(static_cast<SingleGain>(i));
        }
    }
    return nullptr;
}

// "strip" owns any node that starts with it, so "strip6" resolves to nothing. Every other node
// needs an exact name match.
NodeMap* ParamBank::resolve_map(std::string_view node) noexcept {
    if (node.starts_with("strip")) {
        const auto n = parse_decimal(node.substr(5));
        return n && *n < strip_count ? &strip[*n] : nullptr;
    }
    if (node == "iso") return &iso;
    if (node == "limiter") return &limiter;
    if (node == "dacLimiter") return &dac_limiter;
    if (node == "phonesLimiter") return &phones_limiter;
    if (node == "fx") return &fx;
    if (node == "sendFx") return &send_fx;
    if (node == "sendFx2") return &send_fx2;
    if (node == "linetime") return &linetime;
    if (node == "skybig") return &skybig;
    return nullptr;
}

// Prunes each map and every gain at t, without allocating.
void ParamBank::prune(double t) noexcept {
    for (NodeMap& m : strip) m.prune(t);
    iso.prune(t);
    limiter.prune(t);
    dac_limiter.prune(t);
    phones_limiter.prune(t);
    fx.prune(t);
    send_fx.prune(t);
    send_fx2.prune(t);
    linetime.prune(t);
    skybig.prune(t);
    for (Param& p : gains_) p.prune(t);
}

}  // namespace auralith::params
