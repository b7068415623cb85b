#pragma once
// The live render callback as live mode builds it for a stereo device, with the rings it reads
// and writes, for the benches that time it. Commands go in through `commands.producer`; the
// caller empties the taps and the report ring between calls, as the writer threads and the
// reports thread do.

#include <memory>

#include "engine/engine.h"
#include "live/render_callback.h"

namespace auralith::bench {

struct RenderRig {
    explicit RenderRig(double rate, bool mic_on = false,
                       deck::stretch::VocoderThread vocoder_thread = deck::stretch::VocoderThread::caller) {
        live::RenderParts p;
        p.engine = engine::make_engine(rate, vocoder_thread);
        p.commands = std::move(commands.consumer);
        p.reports = std::move(reports.writer);
        p.tap = std::move(tap.producer);
        p.render_tap = std::move(render_tap.producer);
        p.start_ns = clock.now_ns();
        p.rate = rate;
        p.channels = 2;
        p.shared.mic_on->store(mic_on);
        state = std::make_unique<live::RenderState>(std::move(p), clock);
    }

    // The sample readers keep up, as the sample writer thread does.
    void drain_taps() {
        tap.consumer.discard();
        render_tap.consumer.discard();
    }

    platform::clock::SystemClock clock;
    command::CmdRing commands = command::make_cmd_ring();
    engine::ReportEnds reports = engine::make_report_ring();
    rt::SampleEnds tap = rt::make_sample_ring(48000 * 8);
    rt::SampleEnds render_tap = rt::make_sample_ring(48000 * 4);
    std::unique_ptr<live::RenderState> state;
};

}  // namespace auralith::bench
