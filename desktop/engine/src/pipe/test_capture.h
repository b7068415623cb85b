#pragma once
// Test helper: a line sink over an in-memory file, read back as text.

#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "pipe/out.h"

namespace auralith::pipe {

class Capture {
public:
    Capture() : fd_(memfd_create("lines", 0)), sink_(fd_) {}
    ~Capture() { close(fd_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    LineSink& sink() { return sink_; }
    std::string text() const {
        std::string out;
        char buf[65536];
        off_t at = 0;
        for (;;) {
            const ssize_t n = pread(fd_, buf, sizeof buf, at);
            if (n <= 0) { break; }
            out.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }

private:
    int fd_;
    LineSink sink_;
};

}  // namespace auralith::pipe
