#pragma once
// What the Sender uses of the window capture, so that tests can refuse access, hide the window
// or fail the start: the capture source shared with tapewin. The real one is platform/capture on
// the X display.

#include <memory>

#include "platform/capture/source.h"

namespace castwin {

using CaptureSeam = platform::capture::Source;

inline std::unique_ptr<CaptureSeam> realCapture() { return platform::capture::realSource(); }

}  // namespace castwin
