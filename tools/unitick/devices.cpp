/*
 * Presents the audio host's devices as entries with small numeric ids. Each device's input and
 * output halves are merged into one entry, and halves that belong to an aggregate are folded under
 * the aggregate's uid and name. Every query takes a fresh snapshot(), so results follow the host's
 * current list, while ids_ keeps each uid's id fixed across snapshots. Lookups by id go through
 * entry(), and channel counts come from each half's default stream configuration. find() resolves
 * a name through the members of the AGG_UID aggregate or by matching normalized names.
 */
#include "unitick/devices.h"

#include <algorithm>

#include "unitick/text.h"

namespace unitick {

namespace audio = platform::audio;

namespace {
constexpr int status_no_entity = 5;  // PA_ERR_NOENTITY
}

// mic is the first listed uid other than main; clock is main, or the last listed uid when main is
// empty. Example: list {a,b} with main a gives mic b, clock a; with main empty, mic a, clock b; an
// empty list leaves both unset.
Members membersOf(const std::vector<std::string>& list, const std::string& main) {
    Members m;
    for (const std::string& uid : list) {
        if (uid != main) {
            m.mic = uid;
            break;
        }
    }
    if (!main.empty()) {
        m.clock = main;
    } else if (!list.empty()) {
        m.clock = list.back();
    }
    return m;
}

bool Devices::reachable() { return host_.devices().has_value(); }

std::uint32_t Devices::idOf(const std::string& uid) {
    // A uid seen for the first time gets the next number from 1 up; try_emplace leaves an existing
    // mapping alone, so ids never change and are never 0.
    const auto [it, added] = ids_.try_emplace(uid, static_cast<std::uint32_t>(ids_.size() + 1));
    return it->second;
}

std::vector<Devices::Entry> Devices::snapshot() {
    std::vector<Entry> entries;
    const audio::Result<std::vector<audio::DeviceInfo>> list = host_.devices();
    // A host that cannot list devices gives an empty snapshot, the same as having none.
    if (!list.has_value()) { return entries; }
    const std::vector<audio::Aggregate> aggregates = host_.aggregates();
    for (const audio::DeviceInfo& info : *list.value) {
        const audio::Aggregate* agg = nullptr;
        // If several aggregates claim the device, the last one in the list wins.
        for (const audio::Aggregate& a : aggregates) {
            if ((a.output.has_value() && a.output->id == info.id) || (a.input.has_value() && a.input->id == info.id)) {
                agg = &a;
            }
        }
        const std::string uid = agg != nullptr ? agg->uid : info.id;
        // Halves sharing a uid, such as both directions of one device or the members of one
        // aggregate, share one entry; a later half of the same direction replaces an earlier one.
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.dev.uid == uid; });
        if (it == entries.end()) {
            Entry e;
            e.dev = Dev{idOf(uid), uid, agg != nullptr ? agg->name : info.name};
            if (agg != nullptr) { e.aggregate = *agg; }
            entries.push_back(std::move(e));
            it = entries.end() - 1;
        }
        if (info.output) { it->out = info; }
        if (info.input) { it->in = info; }
    }
    return entries;
}

std::optional<Devices::Entry> Devices::entry(std::uint32_t id) {
    // A fresh snapshot each call, so an id whose device has gone gives nullopt.
    for (Entry& e : snapshot()) {
        if (e.dev.id == id) { return std::move(e); }
    }
    return std::nullopt;
}

std::vector<Dev> Devices::devices() {
    std::vector<Dev> out;
    for (const Entry& e : snapshot()) { out.push_back(e.dev); }
    return out;
}

int Devices::channels(std::uint32_t id, bool input) {
    const std::optional<Entry> e = entry(id);
    return e.has_value() ? channelsOf(*e, input) : 0;
}

std::vector<Devices::Counted> Devices::counted() {
    std::vector<Counted> out;
    for (const Entry& e : snapshot()) { out.push_back(Counted{e.dev, channelsOf(e, true), channelsOf(e, false)}); }
    return out;
}

int Devices::channelsOf(const Entry& e, bool input) {
    const std::optional<audio::DeviceInfo>& half = input ? e.in : e.out;
    if (!half.has_value()) { return 0; }
    const audio::Result<audio::StreamConfig> config =
        input ? host_.default_input_config(*half) : host_.default_output_config(*half);
    // A half whose default configuration cannot be read counts as 0 channels, like a missing half.
    return config.has_value() ? config.value->channels : 0;
}

std::uint32_t Devices::getDefault(bool input) {
    const std::optional<audio::DeviceInfo> d = input ? host_.default_input() : host_.default_output();
    // 0 stands for no default or no matching entry; idOf never hands it out.
    if (!d.has_value()) { return 0; }
    for (const Entry& e : snapshot()) {
        const std::optional<audio::DeviceInfo>& half = input ? e.in : e.out;
        if (half.has_value() && half->id == d->id) { return e.dev.id; }
    }
    return 0;
}

int Devices::setDefault(bool input, std::uint32_t id) {
    const std::optional<Entry> e = entry(id);
    const std::optional<audio::DeviceInfo> half = e.has_value() ? (input ? e->in : e->out) : std::nullopt;
    // An unknown id, or one without that direction, gives status_no_entity.
    if (!half.has_value()) { return status_no_entity; }
    return input ? host_.set_default_input(*half) : host_.set_default_output(*half);
}

std::vector<std::string> Devices::aggSubDevices(std::uint32_t id) {
    const std::optional<Entry> e = entry(id);
    return e.has_value() && e->aggregate.has_value() ? e->aggregate->members : std::vector<std::string>{};
}

std::string Devices::aggMain(std::uint32_t id) {
    const std::optional<Entry> e = entry(id);
    return e.has_value() && e->aggregate.has_value() ? e->aggregate->clock : std::string();
}

std::optional<Dev> Devices::theAggregate() { return byUid(AGG_UID); }

std::optional<Dev> Devices::byUid(const std::string& uid) {
    for (const Entry& e : snapshot()) {
        if (e.dev.uid == uid) { return e.dev; }
    }
    return std::nullopt;
}

std::optional<Dev> Devices::find(const std::string& name, bool input) {
    const std::string n = norm(name);
    if (n.empty()) { return std::nullopt; }
    // The aggregate's own name stands for its microphone member on input and its clock member on
    // output. When no aggregate exists, matching falls through to ordinary names.
    if (n == norm(AGG_NAME)) {
        if (const std::optional<Dev> agg = theAggregate()) {
            const Members m = membersOf(aggSubDevices(agg->id), aggMain(agg->id));
            const std::optional<std::string>& member = input ? m.mic : m.clock;
            return member.has_value() ? byUid(*member) : std::nullopt;
        }
    }
    std::vector<std::pair<Dev, std::string>> candidates;
    for (const Dev& d : devices()) {
        // The aggregate itself never takes part in name matching.
        if (d.uid != AGG_UID) { candidates.emplace_back(d, norm(d.name)); }
    }
    // An exact match anywhere beats any partial match, and each match needs at least one channel
    // in the asked direction.
    for (const auto& [d, dn] : candidates) {
        if (dn == n && channels(d.id, input) > 0) { return d; }
    }
    for (const auto& [d, dn] : candidates) {
        // Either name containing the other counts; an empty device name is skipped, since it would
        // be contained in every name.
        const bool related = !dn.empty() && (dn.find(n) != std::string::npos || n.find(dn) != std::string::npos);
        if (related && channels(d.id, input) > 0) { return d; }
    }
    return std::nullopt;
}

bool Devices::sameDevice(const Dev& a, const Dev& b) {
    if (a.uid == b.uid) { return true; }
    const std::optional<Entry> ea = entry(a.id);
    const std::optional<Entry> eb = entry(b.id);
    if (!ea.has_value() || !eb.has_value()) { return false; }
    const auto card = [&](const Entry& e) {
        std::optional<std::uint32_t> c = e.in.has_value() ? host_.card(*e.in) : std::nullopt;
        // The card comes from the input half, or from the output half when the input gives none;
        // with neither, the result is nullopt.
        return c.has_value() || !e.out.has_value() ? c : host_.card(*e.out);
    };
    // Devices with different uids are the same only when both resolve to one known card; two with
    // no card are not.
    return card(*ea).has_value() && card(*ea) == card(*eb);
}

int Devices::createAggregate(const std::string& micUid, const std::string& outUid) {
    // The microphone records through its input, the interface plays through its output.
    std::string micId = micUid;
    std::string outId = outUid;
    // Each uid is replaced by the id of the matching half of its entry; a uid with no such half is
    // passed on unchanged.
    for (const Entry& e : snapshot()) {
        if (e.dev.uid == micUid && e.in.has_value()) { micId = e.in->id; }
        if (e.dev.uid == outUid && e.out.has_value()) { outId = e.out->id; }
    }
    return host_.create_aggregate(audio::AggregateSpec{AGG_UID, AGG_NAME, micId, outId});
}

int Devices::destroyAggregate() { return host_.destroy_aggregate(AGG_UID); }

}  // namespace unitick
