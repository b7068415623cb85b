#pragma once
// unitick's view of the system's audio devices, over the audio device layer. Every device is one
// Dev; the aggregate's two halves (an output and an input of the layer) are one Dev with the
// aggregate's uid, found from either half. Ids are numbers that stay the same for one uid
// during one run (0 means none). Every call reads the system afresh; nothing is cached but the
// id numbers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio.h"

namespace unitick {

inline constexpr const char* AGG_UID = "skiv-unitick";
inline constexpr const char* AGG_NAME = "Skiv Unitick";

struct Dev {
    std::uint32_t id = 0;
    std::string uid;
    std::string name;
};

// The members of an aggregate: the microphone is the first member that is not the clock; the
// clock is the main member, or the last one when no main member is named.
struct Members {
    std::optional<std::string> mic;
    std::optional<std::string> clock;
};
Members membersOf(const std::vector<std::string>& list, const std::string& main);

class Devices {
public:
    explicit Devices(platform::audio::Host& host) : host_(host) {}

    // Whether the audio service answers at all.
    bool reachable();

    std::vector<Dev> devices();
    int channels(std::uint32_t id, bool input);

    // Every device with its channel counts, from one reading of the system (a whole list costs
    // one device query instead of one per count).
    struct Counted {
        Dev dev;
        int in = 0;
        int out = 0;
    };
    std::vector<Counted> counted();
    std::uint32_t getDefault(bool input);
    int setDefault(bool input, std::uint32_t id);  // a status, 0 when done
    std::vector<std::string> aggSubDevices(std::uint32_t id);
    std::string aggMain(std::uint32_t id);

    std::optional<Dev> theAggregate();
    std::optional<Dev> byUid(const std::string& uid);
    // The device a typed name means, for input (the microphone) or output (the interface).
    std::optional<Dev> find(const std::string& name, bool input);
    // Whether two devices are one physical device: the same uid, or the same sound card.
    bool sameDevice(const Dev& a, const Dev& b);

    int createAggregate(const std::string& micUid, const std::string& outUid);
    int destroyAggregate();

private:
    struct Entry {
        Dev dev;
        std::optional<platform::audio::DeviceInfo> out;
        std::optional<platform::audio::DeviceInfo> in;
        std::optional<platform::audio::Aggregate> aggregate;
    };
    std::vector<Entry> snapshot();
    std::optional<Entry> entry(std::uint32_t id);
    int channelsOf(const Entry& e, bool input);
    std::uint32_t idOf(const std::string& uid);

    platform::audio::Host& host_;
    std::map<std::string, std::uint32_t> ids_;
};

}  // namespace unitick
