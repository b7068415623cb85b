/*
 * FileCapture owns an anonymous memfd file, and text() reads all of it back with pread from offset
 * 0, which leaves the write offset untouched. StderrCapture points descriptor 2 at such a file and
 * restores the saved descriptor on destruction.
 */
#include "testsupport/capture.h"

#include <sys/mman.h>
#include <unistd.h>

namespace testsupport {

FileCapture::FileCapture() : fd_(::memfd_create("lines", MFD_CLOEXEC)) {}

FileCapture::~FileCapture() {
    if (fd_ >= 0) { ::close(fd_); }
}

std::string FileCapture::text() const {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
        if (n <= 0) { break; }
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return out;
}

StderrCapture::StderrCapture() : saved_(::dup(2)) { ::dup2(file_.fd(), 2); }

StderrCapture::~StderrCapture() {
    if (saved_ >= 0) {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
}

}  // namespace testsupport
