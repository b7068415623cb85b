/*
 * Starts the detached input and output threads through rt::spawn and turns a refused thread class
 * into a note line. start_io_threads first points every port set at one sink, then moves each port
 * set into its thread's lambda. Each thread reports its own class refusal before its loop begins.
 * raise_thread covers the control-loop thread, which no spawn started.
 */
#include "control/threads.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace auralith::control {

void start_io_threads(IoThreads threads) {
    pipe::LineSink* sink = threads.sink;
    // A chained assignment gives the reports, writer and reader ports the same sink.
    threads.reports.sink = threads.writer.sink = threads.reader.sink = sink;
    // Captures the sink pointer by value; a null sink falls back to standard output when the note
    // is said.
    const auto say_refusal = [sink](rt::ThreadClass cls, const rt::ThreadStart& start) {
        say_class_refusal(cls, start.class_refused, sink != nullptr ? *sink : pipe::standard_output());
    };
    rt::spawn(rt::thread_name::reports, rt::ThreadClass::reports,
              [ports = std::move(threads.reports), say_refusal](const rt::ThreadStart& start) mutable {
                  say_refusal(rt::ThreadClass::reports, start);
                  run_reports(std::move(ports));
              })
        .detach();
    rt::spawn(rt::thread_name::sample_writer, rt::ThreadClass::reports,
              [ports = std::move(threads.writer), finish = threads.writer_finish, drained = threads.writer_drained,
               say_refusal](const rt::ThreadStart& start) mutable {
                  say_refusal(rt::ThreadClass::reports, start);
                  run_sample_writer(std::move(ports), finish, drained);
              })
        .detach();
    // Taken before the reader has its ports: the lane shares its channel.
    Sender lane_sender = threads.bulk_fd >= 0 ? threads.reader.sender : Sender();
    // Copied out so the lambdas need nothing from threads after its parts are moved.
    const rt::ThreadClass input = threads.input_class;
    rt::spawn(rt::thread_name::command_reader, input,
              [ports = std::move(threads.reader), input, say_refusal](const rt::ThreadStart& start) mutable {
                  say_refusal(input, start);
                  run_command_reader(STDIN_FILENO, std::move(ports));
              })
        .detach();
    if (threads.bulk_fd >= 0) {
        rt::spawn(rt::thread_name::bulk_lane, input,
                  [fd = threads.bulk_fd, sender = std::move(lane_sender), input, sink,
                   say_refusal](const rt::ThreadStart& start) mutable {
                      say_refusal(input, start);
                      run_bulk_lane(fd, std::move(sender), sink);
                  })
            .detach();
    }
}

// A refusal code of 0 means the class was granted.
void say_class_refusal(rt::ThreadClass cls, int refused, pipe::LineSink& sink) {
    if (refused == 0) { return; }
    // snprintf cuts the note to 95 characters rather than overrunning the buffer.
    char what[96];
    std::snprintf(what, sizeof what, "threads: %s thread: QoS refused (%d)",
                  cls == rt::ThreadClass::commands ? "commands" : "reports", refused);
    pipe::say(sink, pipe::Out{pipe::Out::Note{what}});
}

void raise_thread(bool commands, pipe::LineSink& sink) {
    const rt::ThreadClass cls = commands ? rt::ThreadClass::commands : rt::ThreadClass::reports;
    // apply_class's result is the refusal code that the note reports.
    say_class_refusal(cls, rt::apply_class(cls), sink);
}

void raise_thread(bool commands) { raise_thread(commands, pipe::standard_output()); }

}  // namespace auralith::control
