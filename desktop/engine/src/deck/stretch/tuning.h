#pragma once
// The stretcher's tuning, shared by its source files (stretch.cpp, seek.cpp, worker.cpp); not
// part of its interface.

#include <cstdint>

#include "dsp/quantum.h"

namespace auralith::deck::stretch::tuning {

// The caller's block until its first output-only process call says otherwise: the engine's
// quantum.
inline constexpr int quantum = static_cast<int>(dsp::quantum_frames);
// Largest run handed to the vocoder in one call (four quanta); its buffers are sized for it at
// configuration so that feeding never allocates.
inline constexpr int run_frames = 4 * quantum;
// The caller's block length as a share of the rate: the configuration gives 0.12 s of it.
inline constexpr double block_s = 0.12;
// Sample rates the stretcher is configured for, through its block length (0.12 s of each).
inline constexpr int min_config_block_frames = 960;    // 8 kHz
inline constexpr int max_config_block_frames = 46080;  // 384 kHz

// Fed frames compared against a new window to tell a continuation from a jump.
inline constexpr int compare_frames = 32;
// A window whose overlap, at the best cursor found, differs from what was fed by more than this
// share of the overlap's energy is a jump. Unrelated audio gives about 1; interpolation error on
// bright material stays well under 0.02.
inline constexpr double jump_share = 0.05;
// A prediction this close needs no search (an eighth of a sample off on a 1 kHz tone is 3e-4).
inline constexpr double exact_share = 0.002;
// Keeps the mismatch of two silent stretches defined (0) without moving any audible one.
inline constexpr double energy_floor = 1e-12;
// Farthest (in input frames) the continuation is looked for around the predicted cursor.
inline constexpr int search_frames = 64;
// Frames searched beyond the model's own worst miss.
inline constexpr int search_margin = 4;
// The search refines the best whole-frame cursor by halves down to an eighth of a frame.
inline constexpr double refine_first_step = 0.5;
inline constexpr double refine_last_step = 0.125;
// Cubic interpolation reads one frame before and two after the cursor.
inline constexpr int guard_frames = 2;
// Slowest and fastest velocity the cursor model follows; beyond them every block re-cursors.
inline constexpr double min_speed = 1.0 / 8.0;
inline constexpr double max_speed = 8.0;

// Queue level servo: share of the level error corrected per block and the largest time-ratio
// change it may make (the vocoder keeps pitch when only the time ratio moves).
inline constexpr double servo_share = 0.01;
inline constexpr double servo_limit = 0.05;
inline constexpr double level_smoothing = 0.05;
// Queue headroom above the vocoder's own lag at ratio 1: one output burst plus one block at half
// speed, where the vocoder's pending input lasts twice as long in output frames.
inline constexpr double headroom_frames = 768.0;
// Widest transposition accepted (two octaves either way).
inline constexpr double max_semitones = 24.0;

// Warm-up at reset: blocks fed until the vocoder has filled its window (this many times the
// input it asks for, plus a margin) and reached its steady hop pattern, then blocks over which
// its lag is measured.
inline constexpr double settle_windows = 4.0;
inline constexpr int settle_margin_blocks = 32;
inline constexpr int measure_blocks = 64;
// Exercise at configuration: runs at each extreme, of a quiet sine (amplitude, radians per
// frame) so that every path of the vocoder is taken.
inline constexpr int exercise_runs = 6;
inline constexpr double exercise_amplitude = 0.25;
inline constexpr double exercise_step = 0.05;

// Longest job: a longer streamed feed is posted in parts.
inline constexpr std::uint32_t job_max_frames = 4096;

}  // namespace auralith::deck::stretch::tuning
