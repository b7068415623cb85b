// Cost of the command and event protocol: reading a command line, saying an event line, and
// handing commands to the rendering thread.
//   build/release/bench/pipe_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "command/command.h"
#include "pipe/in.h"
#include "pipe/out.h"

using namespace auralith::command;
using namespace auralith::pipe;

namespace {

void read_transport_line(benchmark::State& state) {
    const std::string line =
        R"({"t":"transport","deck":2,"pos":12.345678,"rate":1.0125,"playing":true,"at_ns":123456789012,)"
        R"("immediate":false,"seamless":true,"ramp":false,"releaseJog":false})";
    for (auto _ : state) {
        InResult r = parse_line(line);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(read_transport_line);

void read_param_line(benchmark::State& state) {
    const std::string line = R"({"t":"param","node":"strip3","name":"eqMidHi","op":"target","value":0.62,"tau":0.015})";
    for (auto _ : state) {
        InResult r = parse_line(line);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(read_param_line);

void say_pos_line(benchmark::State& state) {
    const int null_fd = open("/dev/null", O_WRONLY);
    LineSink sink(null_fd);
    Out::Pos pos;
    pos.host_ns = 123456789012;
    pos.frame = 5925120;
    for (std::uint64_t d = 0; d < 4; ++d) { pos.decks[d] = {d, 40 + d, 61.2345 * static_cast<double>(d + 1), 1.0, d % 2 == 0}; }
    pos.load = 0.3125;
    const Out event{pos};
    for (auto _ : state) { sink.say(event); }
    close(null_fd);
}
BENCHMARK(say_pos_line);

void say_meter_line(benchmark::State& state) {
    const int null_fd = open("/dev/null", O_WRONLY);
    LineSink sink(null_fd);
    const Out event{Out::Meter{3, 0.7071067811865476, 0.25, 0.001953125}};
    for (auto _ : state) { sink.say(event); }
    close(null_fd);
}
BENCHMARK(say_meter_line);

// One command through the ring: push on one side, pop on the other (one thread, so this is the
// cost of the two operations without contention).
void command_ring_round_trip(benchmark::State& state) {
    auto ring = make_cmd_ring();
    CmdBacklog backlog;
    Cmd out;
    for (auto _ : state) {
        (void)send_cmd(ring.producer, backlog, Cmd{Cmd::Mute{true}});
        (void)ring.consumer.try_pop(out);
    }
    benchmark::DoNotOptimize(out);
}
BENCHMARK(command_ring_round_trip);

}  // namespace

BENCHMARK_MAIN();
