// Any bytes as an offline script give a script or a fault with its line and column, never a
// crash, a hang or runaway recursion; an accepted script is checked against the limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "offline/offline_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auralith::main::OfflineScriptRead read = auralith::main::read_offline_script(text);
    if (!read.ok()) {
        if (read.error.find(" at line ") == std::string_view::npos && read.error != "out of memory") { std::abort(); }
        return 0;
    }
    (void)auralith::main::check_offline_script(read.script);
    return 0;
}
