// Any bytes as a processor script give a script or a described fault, never a crash, a hang or
// runaway recursion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "processor/processor_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)auralith::main::valid_utf8(text);
    const auralith::main::ScriptRead read = auralith::main::read_proc_script(text);
    if (!read.ok() && read.error.find(" at line ") == std::string_view::npos) { std::abort(); }
    if (!read.ok() && !read.script.events.empty()) { std::abort(); }
    return 0;
}
