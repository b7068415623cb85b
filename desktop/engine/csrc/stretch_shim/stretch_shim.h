#pragma once
// C interface to the deck time stretcher (a phase vocoder, two channels of 32-bit float).
//
// A handle is an opaque stretcher. Construction, configuration and reset run off the rendering
// thread (they allocate and warm the vocoder up); ss_seek, ss_process, ss_set_transpose_semitones
// and the latency queries run on the rendering thread and never allocate, free or lock.
//
// The stretcher streams: it cannot jump. ss_seek therefore takes the window of input that ends at
// the wanted position, finds how far that position moved since the last call (by the caller's
// own velocity model, checked against the audio it already has) and feeds only the new part,
// interpolated at the fractional cursor; a window that does not continue the last one (a jump or
// a loop wrap) re-places the cursor with a short cross-fade of the input. The latencies are fixed
// at configuration (measured at ratio 1) and a slow servo on the time ratio keeps the output in
// step with them at other ratios.
//
// Every function that can fail returns an int: 0 for success, a negative SsError otherwise (the
// latency queries return the latency, or a negative SsError). No C++ exception leaves them.
//
// Split computation (configured on): ss_seek and a feeding ss_process only hand their input to
// the vocoder, which runs it behind them, and the output latency includes one interval so that
// the output a call takes was computed at least an interval earlier. The vocoder runs either at
// once in the feeding call (the default: the output depends on the input alone) or on a worker
// thread of the stretcher's own (ss_set_split_worker), so that its hops never land on the
// rendering thread. A worker on time gives the very output the inline computation gives; one
// that falls behind costs the caller output (silence, counted in ss_underruns) or input (the
// next seek re-places the cursor), never a wait.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SsStretcher SsStretcher;

enum SsError {
    SS_OK = 0,
    SS_ERR_NULL_HANDLE = -1,
    SS_ERR_NOT_CONFIGURED = -2,
    SS_ERR_BAD_ARGUMENT = -3,
    SS_ERR_TOO_LARGE = -4,
    SS_ERR_INTERNAL = -5
};

// Largest channel count and largest sample count of one ss_seek window or one ss_process call.
enum { SS_MAX_CHANNELS = 2, SS_MAX_SAMPLES = 65536 };

// A new unconfigured stretcher. Never null: allocation failure ends the process.
SsStretcher* ss_new(void);
// Destroys the stretcher; nothing for null.
void ss_free(SsStretcher* handle);

// Builds the vocoder for 1..2 channels. The sample rate is taken from the block length (block
// samples = 0.12 s); the vocoder chooses its own hop, and intervalSamples is the room split
// computation gives it (see above). Off the rendering thread.
int ss_configure(SsStretcher* handle, int channels, int blockSamples, int intervalSamples,
                 int splitComputation);

// Latencies in samples at the stretcher's rate; their sum is the seek window length the caller
// should pass. Constant from configuration on; the output latency includes one interval with
// split computation.
int ss_input_latency(const SsStretcher* handle);
int ss_output_latency(const SsStretcher* handle);

// Clears all analysis and synthesis state and warms the vocoder up on silence. Off the
// rendering thread.
int ss_reset(SsStretcher* handle);

// Transposition in semitones (-24..24). The tonality limit (fraction of the sample rate) is
// checked but this vocoder has no such control.
int ss_set_transpose_semitones(SsStretcher* handle, float semitones, float tonalityLimit);

// Positions the stretcher at the end of inputs[c][0..inputSamples) (one pointer per channel),
// moving at playbackRate input samples per output sample.
int ss_seek(SsStretcher* handle, const float* const* inputs, int inputSamples,
            double playbackRate);

// The lowest window index that the next ss_seek with this window length and rate can read
// (0..inputSamples-1), or a negative SsError. The samples before it may be left as they are:
// the seek does not look at them. Rendering thread; never allocates.
int ss_seek_first_read(const SsStretcher* handle, int inputSamples, double playbackRate);

// Feeds inputSamples of input (may be 0 after a seek) and writes outputSamples of output.
int ss_process(SsStretcher* handle, const float* const* inputs, int inputSamples,
               float* const* outputs, int outputSamples);

// Output samples that had to be filled with silence because the vocoder fell behind, since the
// last reset (a health figure; 0 in normal use).
long long ss_underruns(const SsStretcher* handle);
// Seeks that did not continue the previous window (jumps, wraps, the first seek after a reset or
// after streamed input, input the vocoder had no room for), since the last reset.
long long ss_recursors(const SsStretcher* handle);

// Whether stretchers configured with split computation from now on run their vocoder on a
// worker thread (non-zero) or inline (0, the default). Process-wide; set before configuring.
void ss_set_split_worker(int on);
// 1 when the stretcher's vocoder runs on its worker, 0 when inline, or a negative SsError.
int ss_split_worker_running(const SsStretcher* handle);
// Off the rendering thread: returns once the vocoder has run all the input handed to it.
int ss_wait_worker(SsStretcher* handle);
// Tests: holds the worker (non-zero) so that it runs nothing, or lets it go again. Refused
// (SS_ERR_BAD_ARGUMENT) for a stretcher without a worker.
int ss_hold_worker(SsStretcher* handle, int hold);

#ifdef __cplusplus
}
#endif
