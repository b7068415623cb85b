#pragma once
// Line capture: a writer under test writes to an in-memory file, the test reads it back as text.
// `Capture<Sink>` builds the writer's own sink type from the file's descriptor, so the code
// under test writes exactly as it does to standard output.

#include <string>

namespace testsupport {

// An anonymous in-memory file, open for writing and reading until destroyed.
class FileCapture {
public:
    FileCapture();
    ~FileCapture();
    FileCapture(const FileCapture&) = delete;
    FileCapture& operator=(const FileCapture&) = delete;

    [[nodiscard]] int fd() const { return fd_; }
    // Everything written so far.
    [[nodiscard]] std::string text() const;

private:
    int fd_ = -1;
};

// Standard error of this process into a FileCapture while the object lives.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    // Everything written to standard error so far.
    [[nodiscard]] std::string text() const { return file_.text(); }

private:
    FileCapture file_;
    int saved_ = -1;
};

// A sink of type Sink (constructible from a file descriptor) over a FileCapture.
template <class Sink>
class Capture {
public:
    Capture() = default;
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    Sink& sink() { return sink_; }
    [[nodiscard]] std::string text() const { return file_.text(); }

private:
    FileCapture file_;
    Sink sink_{file_.fd()};
};

}  // namespace testsupport
