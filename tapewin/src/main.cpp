// tapewin: records one window of the desktop and the host's sound into an MP4 file. The host
// drives it through its command line, binary frames on standard input and JSON event lines on
// standard output.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "channel/channel.h"
#include "options.h"
#include "platform/queue/queue.h"
#include "recorder.h"
#include "seams.h"

int main(int argc, char** argv) {
    using namespace tapewin;
    namespace channel = castwin::channel;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // SIGTERM is read from a signalfd on the queue: blocked here, before any thread exists. A
    // closed standard output must not end a recording before its file is finished.
    platform::queue::block_signal(SIGTERM);
    std::signal(SIGPIPE, SIG_IGN);
    auto parsed = readOptions(argc, argv);
    if (auto* usage = std::get_if<UsageError>(&parsed)) {
        channel::failUsage(usage->message);
        channel::exitProcess(channel::exitUsage);
    }
    // Everything below lives until the process exits; nothing is torn down under live threads.
    const auto* options = new Options(std::get<Options>(std::move(parsed)));
    channel::emit(channel::Event("hello").number("host_ns", channel::hostNowNs()));

    std::string why;
    platform::queue::Queue* q = platform::queue::Queue::start("tapewin", why).release();
    if (q == nullptr) {
        channel::diagnose("tapewin: the recorder's queue would not start: " + why);
        channel::exitProcess(channel::exitNoStart);
    }
    auto* rec = new Recorder(*options, *q, realSeams());
    // The start goes first on the queue: the access check and the window lookup run before any
    // frame, also when standard input is already closed.
    q->post([rec] { rec->start(); });
    channel::startReader(
        "tapewin", 0,
        [q, rec](channel::Frame&& frame) {
            if (const auto* ping = std::get_if<channel::PingFrame>(&frame)) {
                channel::emit(channel::Event("time").integer("id", ping->id).number("host_ns", channel::hostNowNs()));
                return;
            }
            q->post([rec, f = std::move(frame)]() mutable { rec->act(std::move(f)); });
        },
        [q, rec] { q->post([rec] { rec->stop(); }); });
    q->watch_signal(SIGTERM, [rec] { rec->stop(); });
    for (;;) ::pause();
}
