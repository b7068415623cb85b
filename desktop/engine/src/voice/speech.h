#pragma once
// The speech processor of the voice path: high-pass filter, echo canceller and noise
// suppressor over 10 ms frames at 48000 Hz (480 samples), fed with the played stereo as the
// echo reference and the microphone as mono. speech.cpp is the only file that sees the speech
// library; everything else uses this interface.
//
// One Speech belongs to one voice processor thread; create() may run on any thread before it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace auralith::voice {

inline constexpr std::uint32_t speech_rate = 48000;
inline constexpr std::size_t speech_frame = 480;  // 10 ms at speech_rate

// The canceller's own figures; each absent until it has measured it.
struct SpeechFigures {
    bool has_erl = false;
    bool has_erle = false;
    bool has_delay = false;
    double erl_db = 0.0;
    double erle_db = 0.0;
    double delay_ms = 0.0;  // from a reference frame to its echo in the capture frames
};

// The speech library's error code as the text of its kind ("Bad sample rate", ...).
[[nodiscard]] std::string_view speech_error_kind(int code) noexcept;

class Speech {
public:
    struct Made;
    // A processor with the noise suppressor at level (0 low, 1 moderate, 2 high, 3 very high;
    // 4 turns it off), or "WebRTC AudioProcessing error: " and the kind of the failure.
    [[nodiscard]] static Made create(std::uint8_t level);

    ~Speech();
    Speech(const Speech&) = delete;
    Speech& operator=(const Speech&) = delete;

    // One render frame (speech_frame samples a side), the echo reference. The frames may be
    // changed.
    void render(float* left, float* right) noexcept;
    // One capture frame of speech_frame mono samples, processed in place.
    void capture(float* frame) noexcept;
    [[nodiscard]] SpeechFigures figures() noexcept;

    // The noise suppressor as configured, for tests and diagnostics.
    [[nodiscard]] bool noise_suppression_on() const noexcept;
    [[nodiscard]] int noise_suppression_level() const noexcept;

private:
    struct Library;
    explicit Speech(std::unique_ptr<Library> library) noexcept;
    std::unique_ptr<Library> library_;
};

struct Speech::Made {
    std::unique_ptr<Speech> speech;
    std::string error;
};

}  // namespace auralith::voice
