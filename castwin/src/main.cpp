// castwin: publishes one window of the desktop and the host's sound as a landscape and a
// portrait H.264 stream with AAC sound. The host drives it through its command line, binary
// frames on standard input and JSON event lines on standard output.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "channel/channel.h"
#include "options.h"
#include "probe.h"
#include "platform/queue/queue.h"
#include "sender.h"

int main(int argc, char** argv) {
    using namespace castwin;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // SIGTERM is read from a signalfd on the queue: blocked here, before any thread exists.
    platform::queue::block_signal(SIGTERM);
    auto parsed = readOptions(argc, argv);
    if (auto* usage = std::get_if<UsageError>(&parsed)) {
        channel::failUsage(usage->message);
        channel::exitProcess(channel::exitUsage);
    }
    // Everything below lives until the process exits; nothing is torn down under live threads.
    const auto* options = new Options(std::get<Options>(std::move(parsed)));
    channel::emit(channel::Event("hello").number("host_ns", channel::hostNowNs()));

    std::string why;
    platform::queue::Queue* q = platform::queue::Queue::start("castwin", why).release();
    if (q == nullptr) {
        channel::fail("the sender would not start", false);
        channel::exitProcess(channel::exitNoStart);
    }
    const PublisherShape shape{static_cast<std::uint32_t>(options->rate), static_cast<std::uint32_t>(options->audioKbps),
                               1920, 1080, static_cast<std::uint32_t>(options->fps), static_cast<std::uint32_t>(options->wideKbps),
                               1080, 1920, static_cast<std::uint32_t>(options->fps), static_cast<std::uint32_t>(options->tallKbps)};
    auto* sender = new Sender(*options, openPubwire(shape), realCapture(), *q);
    // The probe neither starts the sender nor reads standard input.
    if (options->args.contains("scaleprobe")) channel::exitProcess(runScaleProbe(*options));

    // The start goes first on the queue: its checks (access, sound encoder, window) run before any
    // frame, also when standard input is already closed.
    q->post([sender] { sender->start(); });
    q->watch_signal(SIGTERM, [sender] { sender->stop(); });
    channel::startReader(
        "castwin", 0,
        [q, sender](channel::Frame&& frame) {
            if (const auto* ping = std::get_if<channel::PingFrame>(&frame)) {
                channel::emit(channel::Event("time").integer("id", ping->id).number("host_ns", channel::hostNowNs()));
                return;
            }
            q->post([sender, f = std::move(frame)]() mutable { sender->act(std::move(f)); });
        },
        [q, sender] { q->post([sender] { sender->stop(); }); });
    for (;;) ::pause();
}
