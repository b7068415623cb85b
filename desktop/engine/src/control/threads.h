#pragma once
// The start of the input and output threads that both modes share, and the notes on the threads'
// classes. Threads start through rt::spawn (rt/threads.h lists them and their classes); a thread
// of the commands or reports class that the system refused says so here.

#include <atomic>

#include "control/reader.h"
#include "control/reports.h"
#include "pipe/out.h"
#include "rt/threads.h"

namespace auralith::control {

// What the four input and output threads of a mode are handed at its start-up.
struct IoThreads {
    ReportsPorts reports;
    WriterPorts writer;
    // Set by a mode that stops its writer (pipe mode, at its end); none: it writes until the
    // process ends.
    const std::atomic<bool>* writer_finish = nullptr;
    std::atomic<bool>* writer_drained = nullptr;
    ReaderPorts reader;  // its sender is the bulk lane's too
    int bulk_fd = -1;    // the bulk lane's listener; -1: no lane
    // The command reader's and bulk lane's class: commands in live mode; pipe mode's keep the
    // start-up thread's (normal).
    rt::ThreadClass input_class = rt::ThreadClass::commands;
    // Where every one of these threads writes its lines (it is set on the ports here); standard
    // output when null.
    pipe::LineSink* sink = nullptr;
};

// Starts, in this order and let go, the reports thread, the sample writer, the command reader
// on standard input and, when bulk_fd is open, the bulk lane; each says the note of a refused
// class as it starts. The control channel ends once the reader and the lane have gone, so the
// caller lets go of its own sender after this.
void start_io_threads(IoThreads threads);

// Says the note "threads: {commands|reports} thread: QoS refused ({errno})" for a refused class
// (commands says "commands", any other "reports"); nothing when refused is 0.
void say_class_refusal(rt::ThreadClass cls, int refused, pipe::LineSink& sink);

// For the thread that runs the control loop, which no spawn started: sets the calling thread's
// class (commands or reports, rt::apply_class) and says a refusal.
void raise_thread(bool commands, pipe::LineSink& sink);
void raise_thread(bool commands);

}  // namespace auralith::control
