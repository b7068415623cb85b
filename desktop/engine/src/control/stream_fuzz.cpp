// Any bytes on the command stream give commands, patches, counted samples or error lines, and
// the reader ends with the end-of-input message; never a crash.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>

#include "control/reader.h"

using namespace auralith::pipe;
using namespace auralith::control;
namespace rt = auralith::rt;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = memfd_create("stream", 0);
    if (fd < 0) { return 0; }
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    lseek(fd, 0, SEEK_SET);
    static const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    static LineSink sink(null_fd);

    Channel channel = make_channel();
    auto voices = rt::make_sample_ring(64);
    auto page = rt::make_sample_ring(64);
    auto stats = std::make_shared<auralith::voice::VoiceStats>();
    auto slot = std::make_shared<PageSlot>();
    slot->feed = PageFeed{std::move(page.producer), stats};
    // Samples are held only up to what a short input can carry.
    ReaderPorts ports{channel.sender, std::move(voices.producer), stats, slot, &sink, 1 << 16};
    channel.sender = Sender();
    run_command_reader(fd, std::move(ports));
    close(fd);

    std::optional<Msg> msg;
    bool ended = false;
    while (channel.receiver.receive(msg, std::chrono::milliseconds(0)) == Recv::message) {
        if (ended) { std::abort(); }  // nothing may follow the end-of-input message
        if (!msg) { ended = true; }
    }
    if (!ended) { std::abort(); }
    return 0;
}
