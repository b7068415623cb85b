#pragma once
// The single-processor mode's reports as event lines on standard output.

#include <cstdint>

#include "main/processor_units.h"

namespace auralith::main {

class LineReports final : public ReportSink {
public:
    void meter(std::uint64_t channel, double peak, double fade, double bite) override;
    void limiter_gain(double gr) override;
};

}  // namespace auralith::main
