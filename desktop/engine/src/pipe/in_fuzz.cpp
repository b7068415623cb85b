// Any bytes on a command line give a command or a reason, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pipe/in.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auralith::pipe::InResult r = auralith::pipe::parse_line(line);
    // Exactly one of the two is set.
    if (r.ok() == !r.error.empty()) { std::abort(); }
    return 0;
}
