/*
 * Turns ReportSink reports into one JSON event line each on standard output, flushing after every
 * line so a reader sees it at once. Numbers go through put_number: non-finite values become null,
 * and the others use the shortest round-trip form of to_chars.
 */
#include "main/processor_report_lines.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

namespace auralith::main {

namespace {

// ".0" is appended when the text has no '.', 'e' or 'E', so 2.0 becomes "2.0" rather than "2".
// Text with an exponent such as "1e+20" is left as written.
void put_number(std::string& line, double value) {
    if (!std::isfinite(value)) {
        line += "null";
        return;
    }
    char text[64];
    const auto done = std::to_chars(text, text + sizeof text, value);
    const std::string_view written(text, static_cast<std::size_t>(done.ptr - text));
    line += written;
    if (written.find_first_of(".eE") == std::string_view::npos) { line += ".0"; }
}

void emit(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

void LineReports::meter(std::uint64_t channel, double peak, double fade, double bite) {
    std::string line = "{\"t\":\"meter\",\"channel\":" + std::to_string(channel) + ",\"peak\":";
    put_number(line, peak);
    line += ",\"fade\":";
    put_number(line, fade);
    line += ",\"bite\":";
    put_number(line, bite);
    line += "}\n";
    emit(line);
}

void LineReports::limiter_gain(double gr) {
    std::string line = "{\"t\":\"lim\",\"which\":\"master\",\"gr\":";
    put_number(line, gr);
    line += "}\n";
    emit(line);
}

}  // namespace auralith::main
