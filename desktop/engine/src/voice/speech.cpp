// The speech processor over webrtc-audio-processing 0.3.
//
// 0.3 has the older echo canceller: it is made with the extended filter and delay-agnostic
// estimation, so the bulk delay of the room and the device buffers is found by the canceller
// itself (about 20 to 130 ms), and every capture frame is preceded by a stream delay of 0 ms:
// without it 0.3 refuses the frame ("Stream parameter not set") and passes the microphone
// through unprocessed. Its figures are whole dB with -100 for "not measured"; it has no
// residual-echo likelihood.
#include "voice/speech.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace auralith::voice {

std::string_view speech_error_kind(int code) noexcept {
    switch (code) {
        case -2: return "Initialization failed";
        case -3: return "Unsupported component";
        case -4: return "Unsupported function";
        case -5: return "Null pointer";
        case -6: return "Bad parameter";
        case -7: return "Bad sample rate";
        case -8: return "Invalid data length";
        case -9: return "Invalid number of channels";
        case -10: return "File error";
        case -11: return "Stream parameter not set";
        case -12: return "Feature not enabled";
        default: return "Unspecified error";
    }
}

struct Speech::Library {
    std::unique_ptr<webrtc::AudioProcessing> apm;
    webrtc::StreamConfig render_config{static_cast<int>(speech_rate), 2};
    webrtc::StreamConfig capture_config{static_cast<int>(speech_rate), 1};
};

namespace {

constexpr int absent_db = -100;  // 0.3's "not measured"
// 0.3's delay figure (the median of its delay estimator) reads 12 ms short of the lag between
// a reference frame and its echo in the capture, at every lag it can find (a sample-exact echo
// of 20 ms reads 8, of 100 ms 88): the far end it keeps queued in front of its filter is not
// counted.
constexpr double uncounted_delay_ms = 12.0;

std::string failure(int code) { return "WebRTC AudioProcessing error: " + std::string(speech_error_kind(code)); }

webrtc::NoiseSuppression::Level level_of(std::uint8_t level) {
    switch (level) {
        case 1: return webrtc::NoiseSuppression::kModerate;
        case 2: return webrtc::NoiseSuppression::kHigh;
        case 3: return webrtc::NoiseSuppression::kVeryHigh;
        default: return webrtc::NoiseSuppression::kLow;  // 0, and 4 where it is off
    }
}

}  // namespace

Speech::Made Speech::create(std::uint8_t level) {
    webrtc::Config config;
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    auto library = std::make_unique<Library>();
    library->apm.reset(webrtc::AudioProcessing::Create(config));
    if (!library->apm) { return Made{nullptr, failure(-5)}; }
    webrtc::AudioProcessing& apm = *library->apm;
    const int codes[] = {
        apm.echo_cancellation()->Enable(true),
        apm.echo_cancellation()->enable_metrics(true),
        apm.echo_cancellation()->enable_delay_logging(true),
        apm.high_pass_filter()->Enable(true),
        apm.noise_suppression()->set_level(level_of(level)),
        apm.noise_suppression()->Enable(level != 4),
    };
    for (const int code : codes) {
        if (code != webrtc::AudioProcessing::kNoError) { return Made{nullptr, failure(code)}; }
    }
    return Made{std::unique_ptr<Speech>(new Speech(std::move(library))), {}};
}

Speech::Speech(std::unique_ptr<Library> library) noexcept : library_(std::move(library)) {}

Speech::~Speech() = default;

void Speech::render(float* left, float* right) noexcept {
    float* const planes[2] = {left, right};
    (void)library_->apm->ProcessReverseStream(planes, library_->render_config, library_->render_config, planes);
}

void Speech::capture(float* frame) noexcept {
    float* const planes[1] = {frame};
    (void)library_->apm->set_stream_delay_ms(0);
    (void)library_->apm->ProcessStream(planes, library_->capture_config, library_->capture_config, planes);
}

SpeechFigures Speech::figures() noexcept {
    SpeechFigures f;
    webrtc::EchoCancellation* aec = library_->apm->echo_cancellation();
    webrtc::EchoCancellation::Metrics m;
    if (aec->GetMetrics(&m) == webrtc::AudioProcessing::kNoError) {
        f.has_erl = m.echo_return_loss.instant != absent_db;
        f.has_erle = m.echo_return_loss_enhancement.instant != absent_db;
        if (f.has_erl) { f.erl_db = m.echo_return_loss.instant; }
        if (f.has_erle) { f.erle_db = m.echo_return_loss_enhancement.instant; }
    }
    int median = -1;
    int spread = -1;
    float poor = 0.0f;
    if (aec->GetDelayMetrics(&median, &spread, &poor) == webrtc::AudioProcessing::kNoError && median >= 0) {
        f.has_delay = true;
        f.delay_ms = median + uncounted_delay_ms;
    }
    return f;
}

bool Speech::noise_suppression_on() const noexcept { return library_->apm->noise_suppression()->is_enabled(); }

int Speech::noise_suppression_level() const noexcept {
    return static_cast<int>(library_->apm->noise_suppression()->level());
}

}  // namespace auralith::voice
