#include "testsupport/xvfb.h"

#include <csignal>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

Xvfb::Xvfb(int width, int height) {
    if (!have_program("Xvfb")) { return; }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    try {
        // -displayfd 1: the server picks a free display and says its number on our pipe once
        // it accepts connections.
        server_ = std::make_unique<Child>(std::vector<std::string>{
            "/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp",
            "-noreset"});
    } catch (const std::runtime_error&) {
        return;
    }
    if (auto line = server_->read_line(std::chrono::seconds(20)); line && !line->empty()) {
        display_ = ":" + *line;
    }
}

Xvfb::~Xvfb() {
    // Asked to end, the server removes its socket and lock file, so display numbers stay free.
    if (server_) {
        server_->signal(SIGTERM);
        server_->wait(std::chrono::seconds(5), true);
    }
}

void Xvfb::use_here() const { ::setenv("DISPLAY", display_.c_str(), 1); }

}  // namespace testsupport
