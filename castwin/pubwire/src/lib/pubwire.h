/* pubwire: publishes H.264 pictures (one or two variants) and AAC sound to any number of RTMP
 * and RTMPS destinations at once. One opaque handle, eleven functions; the library never calls
 * back: the caller polls a JSON status text. Every buffer is copied before a call returns. Any
 * thread may call any function, but nothing may overlap or follow so_stop, which frees the
 * handle. Variant 0 is the landscape picture, variant 1 the portrait one. */
#ifndef PUBWIRE_H
#define PUBWIRE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define SO_NOEXCEPT noexcept
extern "C" {
#else
#define SO_NOEXCEPT
#endif

typedef struct so_streamer so_streamer;

/* Never null. The second variant exists only when width1 is not 0. */
so_streamer* so_new(uint32_t audio_rate, uint32_t audio_kbps, uint32_t width0, uint32_t height0, uint32_t fps0,
                    uint32_t kbps0, uint32_t width1, uint32_t height1, uint32_t fps1, uint32_t kbps1) SO_NOEXCEPT;
/* 0 started or unchanged, 1 rejected (unusable URL or key, or no thread), 2 variant out of range. */
int32_t so_set_output(so_streamer* s, const char* id, const char* name, const char* url, const char* key,
                      uint32_t variant) SO_NOEXCEPT;
void so_remove_output(so_streamer* s, const char* id) SO_NOEXCEPT;
void so_video_config(so_streamer* s, uint32_t variant, const uint8_t* sps, size_t sps_len, const uint8_t* pps,
                     size_t pps_len) SO_NOEXCEPT;
/* data: an access unit of length-prefixed NAL units (4-byte big-endian lengths). */
void so_video(so_streamer* s, uint32_t variant, int64_t pts_ms, int64_t dts_ms, int32_t key, const uint8_t* data,
              size_t len) SO_NOEXCEPT;
void so_audio_config(so_streamer* s, const uint8_t* config, size_t len) SO_NOEXCEPT;
void so_audio_config_lc(so_streamer* s, uint32_t sample_rate, uint32_t channels) SO_NOEXCEPT;
/* data: one raw AAC frame (no ADTS header). */
void so_audio(so_streamer* s, int64_t ts_ms, const uint8_t* data, size_t len) SO_NOEXCEPT;
void so_set_cap(so_streamer* s, uint32_t kbps) SO_NOEXCEPT;
/* Writes the status text (cut to capacity - 1 bytes, then a NUL) and returns its full length. */
size_t so_poll(so_streamer* s, char* buf, size_t capacity) SO_NOEXCEPT;
/* Stops every destination (waiting at most about 2 s) and frees the handle. */
void so_stop(so_streamer* s) SO_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif
