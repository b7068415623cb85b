// Entry of auralith: picks the mode from the first argument.
//
//   --processor <script> <out>   one unit over a sample file (exit 0, or 1 with one line on
//                                standard error)
//   --mics                       the input devices with their configurations (exit 0)
//   --pipe                       pipe mode: the engine without a device (exit 0)
//   --offline <script> <out>     a script rendered into a raw sample file, without a device
//                                (exit 0, or 1 with one line on standard error)
//   anything else                live mode on the main output device ("--device <name>" picks
//                                one); it ends with a bye line, status 0, or 2 when the device
//                                cannot be started.
// "--offline" or "--processor" followed by too few arguments is a usage error (exit 2 with one
// line on standard error), never live mode.

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "audio/audio.h"
#include "live/live.h"
#include "offline/offline.h"
#include "pipe_mode/pipe_mode.h"
#include "processor/processor.h"
#include "live/startup.h"

int main(int argc, char** argv) {
    // A host that closes our standard output must not kill us in the middle of writing a file;
    // failed writes to it are ignored instead.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string_view first = argc >= 2 ? std::string_view(argv[1]) : std::string_view();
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
        const std::string listing = auralith::startup::list_inputs(*host);
        std::fwrite(listing.data(), 1, listing.size(), stdout);
        std::fflush(stdout);
        return 0;
    }
    auralith::live::run_live(argc, argv);
}
