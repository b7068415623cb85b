/*
 * Hands each mix report of the single-processor run straight to pipe::say_mix, with nothing kept
 * between calls.
 */
#include "processor/processor_report_lines.h"

#include "pipe/out.h"

namespace auralith::main {

void LineReports::report(const graph::MixReport& report) noexcept { pipe::say_mix(report); }

}  // namespace auralith::main
