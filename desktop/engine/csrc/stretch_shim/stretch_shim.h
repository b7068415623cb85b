#pragma once
// C interface to the phase vocoder under the deck's time stretcher (two channels of 32-bit
// float at most): make it, feed it, take what it produced, ask its latencies, reset it, and set
// its time ratio and transposition. Nothing else: the seek, the cursor model, the servo and the
// worker that drive it live in the engine (deck/stretch).
//
// ss_new and ss_reset run off the rendering thread (they allocate). The other calls may run on
// any one thread at a time and never allocate, free or lock, provided the vocoder was run once
// at every time ratio and transposition it will be given (it grows some buffers on first use)
// and no feed is longer than the max_feed_frames it was made with.
//
// Every function that can fail returns an int: 0 (or a count) for success, a negative SsError
// otherwise. No C++ exception leaves them.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SsVocoder SsVocoder;

enum SsError {
    SS_OK = 0,
    SS_ERR_NULL_HANDLE = -1,
    SS_ERR_BAD_ARGUMENT = -3,
    SS_ERR_INTERNAL = -5
};

// Largest channel count.
enum { SS_MAX_CHANNELS = 2 };

// A vocoder for 1..2 channels at sample_rate_hz (8000..384000), taking at most max_feed_frames
// (1..65536) per ss_feed, at time ratio 1 and no transposition. Null for refused arguments or
// when the library fails to build it. Off the rendering thread.
SsVocoder* ss_new(int channels, int sample_rate_hz, int max_feed_frames);
// Destroys the vocoder; nothing for null.
void ss_free(SsVocoder* vocoder);

// Forgets all input and output (settings stay). Off the rendering thread.
int ss_reset(SsVocoder* vocoder);

// Output frames per input frame from the next feed on (0.01..100). Pitch stays.
int ss_set_time_ratio(SsVocoder* vocoder, double output_per_input);
// Transposition in semitones from the next feed on (-48..48): a pitch scale of 2^(semitones/12).
int ss_set_transpose_semitones(SsVocoder* vocoder, double semitones);

// Runs frames (0..max_feed_frames) of input, one pointer per channel.
int ss_feed(SsVocoder* vocoder, const float* const* inputs, int frames);
// Output frames ready to take, or a negative SsError.
int ss_available(const SsVocoder* vocoder);
// Takes up to frames of output into outputs (one pointer per channel); returns the frames taken.
int ss_take(SsVocoder* vocoder, float* const* outputs, int frames);

// Output frames the vocoder delays its input by at time ratio 1 (its start delay).
int ss_start_delay(const SsVocoder* vocoder);
// Input frames the vocoder wants before it produces its next output.
int ss_samples_required(const SsVocoder* vocoder);

#ifdef __cplusplus
}
#endif
