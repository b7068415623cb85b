#pragma once
// The single-processor mode's reports as event lines on standard output.

#include "processor/processor_units.h"

namespace auralith::main {

class LineReports final : public ReportSink {
public:
    void report(const graph::MixReport& report) noexcept override;
};

}  // namespace auralith::main
