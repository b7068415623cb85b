#pragma once
// The file loader: decodes a whole audio file into a deck Record on its own thread, off every
// time-critical thread, and the control loop's side of a "load" (queueing the job, taking the
// finished record, the figures of its "loaded" line).
//
// Only the local file that the "load" line names is ever read: the loader opens it itself and
// hands the decoder nothing but its bytes, so a path such as "http://...", "concat:..." or a
// playlist can neither fetch anything nor open another file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "deck/record.h"
#include "pipe/out.h"

namespace auralith::loader {

// Longest record the loader makes: three hours at 48 kHz, the same limit as "alloc". Two planes
// of it hold 4147200000 bytes.
inline constexpr std::uint64_t max_record_frames = 518400000;

// Why a file gave no record. Each kind has its own prefix in the error line.
enum class Failure : std::uint8_t {
    none,
    open,            // "open: {}"   the file cannot be opened, or is not a regular file
    probe,           // "probe: {}"  no container recognised, or not one that we read
    no_audio_track,  // "no audio track"
    no_sample_rate,  // "no sample rate"
    codec,           // "codec: {}"  no decoder for the track's codec, or it cannot start
    packet,          // "packet: {}" reading the container failed other than by an I/O error
    decode,          // "decode: {}" decoding failed other than on malformed data
    no_samples,      // "no samples"
    too_long,        // "too long: {}" more than the frame limit
    cancelled,       // "cancelled" the loader is stopping; nothing is said
};

struct DecodeOptions {
    std::uint64_t max_frames = max_record_frames;
    // Checked between packets: once set, decoding stops with Failure::cancelled.
    const std::atomic<bool>* cancel = nullptr;
};

// A decoded record, or the failure and its display text.
struct Decoded {
    deck::RecordBox record;
    Failure failure = Failure::none;
    std::string detail;  // the system's or the decoder's text inside the reason

    // The reason as it stands after "load deck {}: ", e.g. "open: No such file or directory".
    [[nodiscard]] std::string reason() const;
};

// Decodes the whole file at `path` into a record with two planes (left, right) at the file's
// own sample rate, `filled` = [(0, frames)] and the given id. Mono is duplicated onto both
// planes; channels past the second are dropped. Encoder delay and end padding stay in the
// record as the codec decodes them. A malformed packet is skipped; an I/O error ends the file.
// Never throws.
[[nodiscard]] Decoded decode_file(const std::string& path, std::uint64_t id,
                                  const DecodeOptions& options = {});

// The probe hint: the extension of the path's last component (the text after its last dot,
// when that dot is not the component's first character and the component is not ".."), when
// it is valid UTF-8; empty otherwise.
[[nodiscard]] std::string file_hint(std::string_view path);

// Says one error line; "what" is the whole text, e.g. "load deck 2: open: ...".
using ErrorSink = std::function<void(const std::string& what)>;

// An ErrorSink that says "error" event lines on the given sink (standard output in the engine).
[[nodiscard]] ErrorSink error_lines(pipe::LineSink& sink);
// Decodes one job; decode_file unless a caller supplies another.
using Decoder = std::function<Decoded(const deck::LoadJob& job)>;

// A loader lane's body: takes jobs one at a time in the order queued (only those for `only_deck`
// when one is given) and appends one LoadResult per decoded file to the done queue, or says
// one error line "load deck {}: {}" and appends nothing. Holds the job-queue lock only to take
// one job and the done-queue lock only to append one result, never while decoding. Sleeps 5 ms
// when there is no job. Returns once `stop` is set; the default decoder (decode_file) also
// stops a decode in progress then, dropping its job without a line. A queue whose lock fails
// ends the process.
void run_loader(deck::LoaderQueue& jobs, deck::DoneQueue& done, const std::atomic<bool>& stop,
                const ErrorSink& say_error, const Decoder& decode, std::optional<std::uint64_t> only_deck = {});

// Decks the loader serves, one lane each.
inline constexpr std::uint64_t loader_lanes = 4;

// The loader: one lane (thread) per deck, started with default priority, so that a long or
// stubborn file on one deck never holds up a load on another; the loads of one deck finish in
// the order queued. Stops and joins in its destructor; a decode in progress with the default
// decoder is cut short, so the engine never waits for a long file to finish decoding when it
// ends.
class LoaderThread {
public:
    LoaderThread(deck::LoadQueues queues, ErrorSink say_error, Decoder decode = {});
    ~LoaderThread();
    LoaderThread(const LoaderThread&) = delete;
    LoaderThread& operator=(const LoaderThread&) = delete;

private:
    deck::LoadQueues queues_;
    ErrorSink say_error_;
    Decoder decode_;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> lanes_;
};

// Control loop, for a "load" line: queues the job when deck < 4 and the path is not empty;
// otherwise returns the error text "load deck {}: no path".
[[nodiscard]] std::optional<std::string> queue_load(deck::LoaderQueue& jobs, std::uint64_t deck,
                                                    std::uint64_t id, std::string path);

// Control loop: the next finished load, without waiting for the done queue's lock. None when
// the queue is empty or the loader is appending at this moment (the next pass takes it).
[[nodiscard]] std::optional<deck::LoadResult> take_loaded(deck::DoneQueue& done);

// Control loop, once per pass: hands every finished load on, in the order the loader finished
// them. `install` queues the install command for (deck, record) and returns true, taking the
// record; or returns false when the command backlog refuses it, and the record is released
// here. An accepted install says the "loaded" line, a refused one says "command backlog full".
// The done queue's lock is only tried: while the loader holds it, the rest waits for the next
// pass. Returns the number of results taken.
using Install = std::function<bool(std::uint64_t deck, deck::RecordBox& record)>;
std::size_t hand_on_loaded(deck::DoneQueue& done, const Install& install, pipe::LineSink& sink);

// The "loaded" line of a finished load: deck, the record's id, frames and rate, seconds =
// frames / rate, and the loader's decode time. Made before the record is handed on, and said
// only once the install command is accepted.
[[nodiscard]] pipe::Out::Loaded loaded_of(const deck::LoadResult& result);

}  // namespace auralith::loader
