/*
 * Parses one command line, checks that the audio service answers, and hands list, status, create
 * or undo to a Command that works through Devices and writes either text lines or one JSON object
 * through Io. Create reuses the existing aggregate only when its members and clock already match.
 * Otherwise it tears the aggregate down and builds a new one, then, unless private, makes it the
 * default output and then the default input. Undo hands each default back to the aggregate's
 * members before removing it. Every failure is thrown as a Failure and turned into a single error
 * reply with exit code 1.
 */
#include "unitick/unitick.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "unitick/devices.h"
#include "unitick/text.h"

namespace unitick {
namespace {

// --json is recognised only as the first argument after the program path, and a bare --json with
// no command gets this text back as its failure.
const char* const usage = "usage: [--json] list | status | create [--private] <mic> <interface> | undo";
const char* const unreachable = "the audio service is not reachable";

// Waits that let the system settle after a change, in milliseconds.
constexpr int wait_after_destroy_ms = 300;
// A fresh public create waits this long after building and then wait_after_change_ms once after
// the defaults move, so its waits are 700 then 300.
constexpr int wait_after_create_ms = 700;
constexpr int wait_after_change_ms = 300;
constexpr int wait_before_remove_ms = 300;
constexpr int wait_after_remove_ms = 200;

// Adds no escaping, so a name that contains a quote appears in messages unchanged.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A failed run: what fail() writes, then exit code 1.
struct Failure {
    // Goes out as the "error" field of a JSON reply, or as one line on standard error in text
    // mode.
    std::string message;
};

// One run's device layer, output sink and reply mode. Each public method writes its whole reply
// itself and throws Failure instead of writing a partial one.
class Command {
public:
    // io_ is kept by reference, so the Io passed in must outlive the Command.
    Command(platform::audio::Host& host, const Io& io, bool json) : devs_(host), io_(io), json_(json) {}

    // Writes exactly one JSON object followed by a newline, which keeps a JSON reply to a single
    // line.
    void emit(const Json& reply) { io_.out(reply.dump() + "\n"); }
    void say(const std::string& line) { io_.out(line + "\n"); }

    // counted() pairs each device with its input and output channel counts. In text mode an empty
    // device list prints nothing, while JSON mode still answers with an empty "devices" array and
    // ok true.
    void list() {
        const std::vector<Devices::Counted> all = devs_.counted();
        if (json_) {
            Json arr = Json::array();
            for (const Devices::Counted& c : all) {
                arr.push(Json::object().set("name", c.dev.name).set("uid", c.dev.uid).set("in", c.in).set("out", c.out));
            }
            emit(Json::object().set("devices", std::move(arr)).set("ok", true));
            return;
        }
        for (const Devices::Counted& c : all) {
            say(c.dev.name + "\t in " + std::to_string(c.in) + " / out " + std::to_string(c.out) + "\t" + c.dev.uid);
        }
    }

    void status() {
        if (json_) {
            emit(statusObject());
        } else {
            for (const std::string& line : statusLines()) { say(line); }
        }
    }

    // find(name, true) searches inputs and find(name, false) searches outputs. Both look-ups and
    // the sameDevice check run before anything is changed, so these failures leave the system
    // untouched. changed records whether anything was built or any default moved, and it decides
    // the settle wait, the built/kept wording and the reopen hint.
    void create(const std::string& micName, const std::string& outName, bool priv) {
        const std::optional<Dev> mic = devs_.find(micName, true);
        if (!mic.has_value()) { throw Failure{"no microphone matches " + quoted(micName)}; }
        const std::optional<Dev> out = devs_.find(outName, false);
        if (!out.has_value()) { throw Failure{"no output matches " + quoted(outName)}; }
        if (devs_.sameDevice(*mic, *out)) { throw Failure{quoted(mic->name) + " is already one device for both"}; }

        bool changed = false;
        std::optional<Dev> agg = devs_.theAggregate();
        // A mismatched aggregate is torn down rather than edited. Its destroy status is ignored
        // because the create below reports any failure.
        if (agg.has_value() && !keepable(*agg, *mic, *out)) {
            (void)devs_.destroyAggregate();  // a rebuild follows whatever this says
            io_.sleep(wait_after_destroy_ms);
            agg.reset();
        }
        if (!agg.has_value()) {
            // A zero status is not enough on its own: the aggregate must also be found afterwards.
            // If it is not, the message carries the status, which can then be 0.
            const int status = devs_.createAggregate(mic->uid, out->uid);
            agg = status == 0 ? devs_.theAggregate() : std::nullopt;
            if (!agg.has_value()) {
                throw Failure{"AudioHardwareCreateAggregateDevice failed: " + std::to_string(status)};
            }
            io_.sleep(wait_after_create_ms);
            changed = true;
        }
        if (!priv) {
            // Output first: an application that follows the defaults then finds its clock in place
            // before its microphone moves.
            for (const bool input : {false, true}) {
                // A default that is already the aggregate is neither set again nor counted as a
                // change, so repeating the same create replies "kept" and waits never.
                if (devs_.getDefault(input) == agg->id) { continue; }
                const int status = devs_.setDefault(input, agg->id);
                // changed is set before the status check. When the output step fails, the throw
                // leaves the loop, so the input is never tried and the built aggregate stays.
                changed = true;
                if (status != 0) {
                    throw Failure{std::string("built ") + AGG_NAME + " but could not make it the default " +
                                  (input ? "input" : "output") + " (" + std::to_string(status) + ")"};
                }
            }
        }
        // One wait covers every change above. Channel counts are read only after it, once the
        // device has settled.
        if (changed) { io_.sleep(wait_after_change_ms); }

        const int inCh = devs_.channels(agg->id, true);
        const int outCh = devs_.channels(agg->id, false);
        if (json_) {
            emit(Json::object()
                     .set("changed", changed)
                     .set("clock", out->name)
                     .set("in", inCh)
                     .set("mic", mic->name)
                     .set("name", AGG_NAME)
                     .set("ok", true)
                     .set("out", outCh)
                     .set("private", priv)
                     .set("uid", AGG_UID));
            return;
        }
        say(std::string(changed ? "built" : "kept") + " " + AGG_NAME + ": mic " + quoted(mic->name) +
            " (drift-corrected, input 1) + " + quoted(out->name) + " (clock)");
        say("in " + std::to_string(inCh) + " / out " + std::to_string(outCh) + " channels; " +
            (priv ? "the system's defaults untouched" : "the default input and output"));
        // Applications that follow the defaults are told to reopen only when defaults were
        // actually moved.
        if (changed && !priv) { say("quit and reopen the app, then TALK."); }
    }

    // With no aggregate, undo succeeds with changed false. Otherwise membersOf splits the
    // sub-devices and main device into mic and clock. giveBack moves a default back only while
    // that default is still the aggregate and the member still exists, and records each move under
    // "restored", output first. Their statuses are ignored.
    void undo() {
        const std::optional<Dev> agg = devs_.theAggregate();
        if (!agg.has_value()) {
            if (json_) {
                emit(Json::object().set("changed", false).set("ok", true));
            } else {
                say(std::string("nothing to undo: ") + AGG_NAME + " is not built");
            }
            return;
        }
        const Members m = membersOf(devs_.aggSubDevices(agg->id), devs_.aggMain(agg->id));
        Json restored = Json::object();
        const auto giveBack = [&](const std::optional<std::string>& member, bool input) {
            const std::optional<Dev> d = member.has_value() ? devs_.byUid(*member) : std::nullopt;
            if (d.has_value() && devs_.getDefault(input) == agg->id) {
                (void)devs_.setDefault(input, d->id);  // removing the aggregate matters more
                restored.set(input ? "input" : "output", d->name);
            }
        };
        giveBack(m.clock, false);
        giveBack(m.mic, true);
        // Lets the moved defaults settle before the aggregate they left is removed.
        io_.sleep(wait_before_remove_ms);
        const int status = devs_.destroyAggregate();
        // By this point the defaults may already have been moved back, so a failed removal leaves
        // them pointing at the members.
        if (status != 0) { throw Failure{std::string("could not remove ") + AGG_NAME + ": " + std::to_string(status)}; }
        io_.sleep(wait_after_remove_ms);
        if (json_) {
            emit(Json::object().set("changed", true).set("ok", true).set("restored", std::move(restored)));
            return;
        }
        say(std::string("removed ") + AGG_NAME);
        for (const std::string& line : statusLines()) { say(line); }
    }

private:
    // The aggregate stays when both halves exist with exactly [mic, out] and out as the clock.
    bool keepable(const Dev& agg, const Dev& mic, const Dev& out) {
        // Order matters: members [duplex:a, duplex:b] do not equal a request for mic duplex:b with
        // output duplex:a, so swapping the roles forces a rebuild.
        const std::vector<std::string> members = devs_.aggSubDevices(agg.id);
        // Both directions must have at least one channel, so an aggregate that lost a half is
        // rebuilt even when its member list matches.
        const bool halves = devs_.channels(agg.id, true) > 0 && devs_.channels(agg.id, false) > 0;
        return halves && members == std::vector<std::string>{mic.uid, out.uid} && devs_.aggMain(agg.id) == out.uid;
    }

    // An absent device becomes JSON null, which is how a missing default shows in status.
    Json devJson(const std::optional<Dev>& d) {
        if (!d.has_value()) { return Json(); }
        return Json::object()
            .set("name", d->name)
            .set("uid", d->uid)
            .set("in", devs_.channels(d->id, true))
            .set("out", devs_.channels(d->id, false));
    }

    // Id 0 stands for "no default" and is reported as absent without a scan. The device list is
    // fetched once by the caller and shared by both look-ups.
    std::optional<Dev> byId(const std::vector<Dev>& all, std::uint32_t id) {
        if (id == 0) { return std::nullopt; }
        for (const Dev& d : all) {
            if (d.id == id) { return d; }
        }
        return std::nullopt;
    }

    // Always starts with the two default lines, which leave the name empty when there is no
    // default. The third line reports not built, in use, or the members in order joined by " + ",
    // with a gone member shown as MISSING and its uid, and the main one marked as the clock.
    std::vector<std::string> statusLines() {
        const std::uint32_t in = devs_.getDefault(true);
        const std::uint32_t out = devs_.getDefault(false);
        const std::optional<Dev> agg = devs_.theAggregate();
        const std::vector<Dev> all = devs_.devices();
        const std::optional<Dev> inDev = byId(all, in);
        const std::optional<Dev> outDev = byId(all, out);
        std::vector<std::string> lines{"default input : " + (inDev ? inDev->name : std::string()),
                                       "default output: " + (outDev ? outDev->name : std::string())};
        if (!agg.has_value()) {
            lines.push_back("unitick       : not built");
            return lines;
        }
        // Being the default in only one direction still counts as not in use.
        if (in == agg->id && out == agg->id) {
            lines.push_back("unitick       : built and in use");
            return lines;
        }
        const std::string main = devs_.aggMain(agg->id);
        std::string members;
        for (const std::string& uid : devs_.aggSubDevices(agg->id)) {
            if (!members.empty()) { members += " + "; }
            const std::optional<Dev> d = devs_.byUid(uid);
            members += d.has_value() ? d->name : "MISSING " + uid;
            if (uid == main) { members += " (clock)"; }
        }
        lines.push_back("unitick       : built, not the default -- " + members);
        return lines;
    }

    // A missing uid, or a uid whose device is gone, still yields an object with empty strings
    // where needed and present false.
    Json member(const std::optional<std::string>& uid) {
        const std::optional<Dev> d = uid.has_value() ? devs_.byUid(*uid) : std::nullopt;
        return Json::object()
            .set("uid", uid.value_or(""))
            .set("name", d.has_value() ? d->name : "")
            .set("present", d.has_value());
    }

    // inUse needs both defaults on the aggregate. "aggregate" is null when nothing is built.
    Json statusObject() {
        const std::uint32_t in = devs_.getDefault(true);
        const std::uint32_t out = devs_.getDefault(false);
        const std::optional<Dev> agg = devs_.theAggregate();
        const std::vector<Dev> all = devs_.devices();
        Json reply = Json::object()
                         .set("ok", true)
                         .set("supported", true)
                         .set("defaultInput", devJson(byId(all, in)))
                         .set("defaultOutput", devJson(byId(all, out)))
                         .set("built", agg.has_value())
                         .set("inUse", agg.has_value() && in == agg->id && out == agg->id);
        if (!agg.has_value()) { return reply.set("aggregate", Json()); }
        const Members m = membersOf(devs_.aggSubDevices(agg->id), devs_.aggMain(agg->id));
        return reply.set("aggregate", Json::object()
                                          .set("name", agg->name)
                                          .set("in", devs_.channels(agg->id, true))
                                          .set("out", devs_.channels(agg->id, false))
                                          .set("mic", member(m.mic))
                                          .set("clock", member(m.clock)));
    }

    Devices devs_;
    const Io& io_;
    const bool json_;
};

}  // namespace

// args[0] is the program path. The min() keeps the skip within args, so an empty or flag-only
// command line gives an empty argv instead of an iterator past the end.
int run(const std::vector<std::string>& args, platform::audio::Host& host, const Io& io) {
    const bool json = args.size() >= 2 && args[1] == "--json";
    const std::vector<std::string> argv(args.begin() + std::min<std::size_t>(args.size(), json ? 2 : 1), args.end());
    Command command(host, io, json);
    try {
        if (argv.empty()) { throw Failure{usage}; }
        const std::string& name = argv[0];
        if (name != "list" && name != "status" && name != "create" && name != "undo") {
            throw Failure{"unknown command " + quoted(name)};
        }
        bool priv = false;
        std::vector<std::string> names;
        if (name == "create") {
            // --private may appear anywhere after create. Names beyond the first two are ignored.
            for (std::size_t i = 1; i < argv.size(); ++i) {
                if (argv[i] == "--private") {
                    priv = true;
                } else {
                    names.push_back(argv[i]);
                }
            }
            if (names.size() < 2) { throw Failure{"create [--private] <mic name> <interface name>"}; }
        }
        // Without the service every answer would be a false one ("nothing to undo", an empty list).
        if (!Devices(host).reachable()) { throw Failure{unreachable}; }
        // Runs started together must each see what the others built: from its look-up to its
        // reply a create or undo holds the system's aggregates, so there is never a second one.
        const std::unique_ptr<platform::audio::AggregateHold> hold =
            name == "create" || name == "undo" ? host.hold_aggregates() : nullptr;
        // The hold is declared inside the try block, so it is released before a failure reply is
        // written, but it is still held while a successful create or undo writes its reply.
        if (name == "list") {
            command.list();
        } else if (name == "status") {
            command.status();
        } else if (name == "create") {
            command.create(names[0], names[1], priv);
        } else {
            command.undo();
        }
    } catch (const Failure& f) {
        // A JSON failure goes to standard output like any other reply, and nothing goes to
        // standard error.
        if (json) {
            command.emit(Json::object().set("error", f.message).set("ok", false));
        } else {
            io.err(f.message + "\n");
        }
        return 1;
    }
    return 0;
}

}  // namespace unitick
