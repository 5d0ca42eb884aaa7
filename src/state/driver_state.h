// The driver state: every piece of mutable state of the driver, in one
// process-wide record, grouped by the layer that owns each part. A layer
// writes only its own part; the layers above it may read it.
#pragma once

#include <cstdint>

#include "corvaa32.h"

namespace corva {

// One CCD's geometry and readout-mode table, filled by the link command.
struct CcdGeometry {
  std::int16_t width;           // image pixels per line
  std::int16_t height;          // image lines
  std::int16_t topLines;        // lines ahead of the first image line
  std::int16_t leadingPixels;   // pixels ahead of the first image pixel of a line
  std::int16_t bottomLines;     // lines after the last image line
  std::int16_t trailingPixels;  // pixels after the last image pixel of a line
  std::int16_t totalPixels;     // leadingPixels + trailingPixels + width
  std::int16_t totalLines;      // height + topLines + bottomLines
  std::int16_t binning[9];      // horizontal binning factor of readout modes 0 to 8
  std::int16_t gain;            // four decimal digits, one per nibble (0x0230 is 2.30)
};

constexpr int kCameraTxSize = 516;      // PktAuxBytes with 255 bytes fills it exactly
constexpr int kReplyBufferSize = 12;    // type, length and at most ten data nibbles
constexpr int kLineSumSize = 1530;      // the widest imaging line
constexpr int kSubtractLineSize = 660;  // the widest single-CCD line, with room
constexpr int kScopeTxSize = 1024;
constexpr int kAuxMessageSize = 16;  // the built accessory messages use at most 9 bytes
constexpr int kCommandStatusCount = 28;

// The accessory message being passed through the camera: exactly the
// auxiliary bytes record of the packet that carries it (a count, then the bytes).
#pragma pack(push, 1)
struct AuxRecord {
  std::uint16_t auxLength;
  std::uint8_t auxMessage[kAuxMessageSize];
};
#pragma pack(pop)

// Process and kernel objects: filled by process attach (frame).
struct ProcessFields {
  void* mappingHandle = nullptr;
  std::int32_t* attachCount = nullptr;
  void* mutexHandle = nullptr;
  void* processHandle = nullptr;
  void* threadHandle = nullptr;
  std::uint32_t savedPriorityClass = 0;
  std::int32_t savedThreadPriority = 0;
};

// The system millisecond counter extended past its 32-bit wrap (hw, through
// std::atomic_ref only).
struct ClockFields {
  alignas(8) std::uint64_t extendedMilliseconds = 0;
};

// Camera link and identification: the port, its control shadow and the
// packet buffers (camlink); the link, kind and geometry the link command
// finds, and the dispatcher's busy flag (commands).
struct CameraLinkFields {
  std::uint16_t busy = 0;  // test-and-set through std::atomic_ref only
  std::uint16_t linkUp = 0;
  std::uint16_t cameraPort = 0;
  std::int32_t cameraKind = 0;
  std::int32_t maxCcd = 0;
  std::uint8_t eeprom[32] = {};
  CcdGeometry ccdGeometry[2] = {};
  std::uint8_t cameraControlShadow = 0;
  std::uint8_t cameraTx[kCameraTxSize] = {};
  std::uint8_t replyBuffer[kReplyBufferSize] = {};
};

// Exposure control and outputs (commands).
struct ExposureFields {
  std::int32_t ccdState[2] = {0, 0};
  std::int16_t commandStatus[kCommandStatusCount] = {};
  std::uint16_t deferredStart = 0;
  std::int32_t deferredCcd = 0;
  StartParams deferredParams = {};
  std::uint32_t lastTrackingStart = 0;
  std::uint16_t shutterFlag = 0;
  OutputsParams outputs = {1, 0, 1};  // fan, shutter, led
  AuxRecord aux = {};
};

// Readout engine: the calibrated offsets and the line buffers (readout).
struct ReadoutFields {
  std::uint16_t offsetImaging = 0;
  std::uint16_t offsetKind8 = 0;
  std::uint16_t lineSum[kLineSumSize] = {};
  std::uint16_t subtractLine[kSubtractLineSize] = {};
  std::uint16_t prevSubtractLine[kSubtractLineSize] = {};
};

// Telescope link (scope).
struct ScopeLinkFields {
  std::uint16_t scopePort = 0;
  std::uint16_t scopeLinkUp = 0;
  std::uint8_t scopeControlShadow = 0;
  std::uint8_t scopeTx[kScopeTxSize] = {};
};

struct DriverState {
  ProcessFields process;
  ClockFields clock;
  CameraLinkFields camera;
  ExposureFields exposure;
  ReadoutFields readout;
  ScopeLinkFields scope;
};

extern DriverState driverState;

// Puts every field back to its value at load, except the process objects
// that process attach filled. For tests, which run many scenarios in one process.
void ResetDriverState();

}  // namespace corva
