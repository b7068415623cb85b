// Entry of auralith: picks the mode from the first argument.
//
//   --processor <script> <out>   one unit over a sample file (exit 0, or 1 with one line on
//                                standard error)
//   --mics                       the input devices with their configurations (exit 0; 2 with
//                                one line on standard error when the list cannot be read)
//   --pipe                       pipe mode: the engine without a device (exit 0)
//   --offline <script> <out>     a script rendered into a raw sample file, without a device
//                                (exit 0, or 1 with one line on standard error)
//   --help, -h                   the usage text on standard output (exit 0)
//   anything else                live mode on the main output device ("--device <name>" picks
//                                one); it ends with a bye line, status 0, or 2 when the device
//                                cannot be started.
// "--offline" or "--processor" followed by too few arguments is a usage error (exit 2 with one
// line on standard error), never live mode.

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/audio/audio.h"
#include "live/live.h"
#include "offline/offline.h"
#include "pipe_mode/pipe_mode.h"
#include "processor/processor.h"
#include "live/startup.h"

namespace {

// What a newcomer needs to start the engine; desktop/engine/HOST.md has the whole protocol.
constexpr const char* usage_text = R"(usage: auralith [--device <name>]             live mode on an audio output
       auralith --pipe                          no device: 48 kHz, output as "tap" blocks
       auralith --offline <script.json> <out>   render a script into raw float samples
       auralith --processor <script> <out>      one engine unit over a raw sample file
       auralith --mics                          list the input devices
       auralith --help                          this text

Live and pipe mode read one JSON command per line on standard input, such as
  {"t":"alloc","deck":0,"id":1,"frames":480000,"rate":48000}
and write one JSON event per line on standard output, starting with "hello"; "tap" and "mic"
header lines are followed by raw little-endian float samples. Standard input's end, or
{"t":"quit"}, ends the engine.

--device <name>   the output's name as "outputs" lists it (exact, else containing or
                  contained, any case); none or no match: the default output
--offline         the script is a JSON object:
                    {"rate":48000, "frames":96000, "block":0, "channels":2, "mixer":false,
                     "records":[{"id":1, "pcm":"a.f32", "channels":2, "rate":44100,
                                 "frames":88200}],
                     "events":[{"frame":0, "cmd":{"t":"load","deck":0,"id":1}},
                               {"frame":0, "cmd":{"t":"transport","deck":0,"pos":0,
                                                  "rate":1,"playing":true}}]}
                  "pcm" files hold planar little-endian 32-bit floats (all of channel 0,
                  then channel 1); "load" and "alloc" name a record by "id" and put a copy on
                  "deck"; each event's "cmd" is a command line as on standard input, applied
                  at the first 128-frame quantum at or after "frame". The output is
                  interleaved 32-bit floats, "channels" per frame.

Environment:
  AURALITH_BLOCK=<frames>   device buffer in live mode, 32 to 4096 (default 256)
  AURALITH_PRIO=off         leave every thread's scheduling class as it is

Exit status: 0 at a normal end; 1 when an offline or processor run fails (one line on
standard error); 2 for a usage error or when the live device cannot be started.
The host's reference, every command and event: desktop/engine/HOST.md.
)";

}  // namespace

int main(int argc, char** argv) {
    // A host that closes our standard output must not kill us in the middle of writing a file;
    // failed writes to it are ignored instead.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string_view first = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
    if (first == "--help" || first == "-h") {
        std::fputs(usage_text, stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if ((first == "--offline" || first == "--processor") && argc < 4) {
        std::fprintf(stderr, "usage: auralith %s <script> <out>\n", argv[1]);
        return 2;
    }
    if (argc >= 4 && first == "--offline") {
        // Denormal numbers in decaying tails would slow the render down; like the live render
        // thread, the offline render flushes them to zero.
        auralith::main::enable_flush_to_zero();
        const auto failure = auralith::main::offline_main(argv[2], argv[3]);
        if (failure) {
            std::fprintf(stderr, "offline: %s\n", failure->c_str());
            return 1;
        }
        return 0;
    }
    if (argc >= 4 && first == "--processor") {
        // Arguments are paths and are taken byte for byte, whatever their encoding.
        const auto failure = auralith::main::processor_offline(argv[2], argv[3]);
        if (failure) {
            std::fprintf(stderr, "processor: %s\n", failure->c_str());
            return 1;
        }
        return 0;
    }
    if (first == "--pipe") { auralith::pipe_mode::run(); }
    if (first == "--mics") {
        auralith::startup::install_panic_hook();
        const auto host = platform::audio::open_system_host();
        const auto listing = auralith::startup::list_inputs(*host);
        if (!listing.has_value()) {
            std::fprintf(stderr, "input devices: %s\n", listing.error.c_str());
            return 2;
        }
        std::fwrite(listing.value->data(), 1, listing.value->size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    auralith::live::run_live(argc, argv);
}
