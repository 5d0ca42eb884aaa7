// What the camera head's packets count in: the one place that the camera
// layer, which turns seconds into packets, and the simulated camera head,
// which turns packets into time, both take it from.
#pragma once

#include <chrono>

namespace corva {

// Every span of time the camera layer takes or gives: seconds, as a
// std::chrono duration, so that std::chrono::milliseconds(500) or 2.5s
// convert to it with no cast and no unit to remember.
using Seconds = std::chrono::duration<double>;

// The start packet's exposure time counts in hundredths of a second (24 bits
// for the imaging CCD, 16 for the tracking CCD).
inline constexpr std::chrono::milliseconds kExposureTimeUnit{10};
// The relay packet's closing times count in hundredths of a second (times 16
// with the packet's scale flag), 255 of them at most.
inline constexpr std::chrono::milliseconds kRelayTimeUnit{10};

// The dual-CCD heads' shutter codes, bits 2 and 3 of the start packet's code
// byte: codes 0 and 1 open the shutter for the exposure (with code 1 the
// driver takes 11 units off the time it sends), codes 2 and 3 keep it closed,
// so the CCD collects its dark current alone.
inline constexpr int kShutterOpen = 0;
inline constexpr int kShutterOpenShortened = 1;
inline constexpr int kShutterClosed = 2;
constexpr bool ShutterKeptClosed(int code) { return (code & 2) != 0; }

}  // namespace corva
