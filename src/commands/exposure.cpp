// Exposure control: start (command 1), end (command 2) and the status query
// (command 12). The camera times the exposure; the driver keeps each CCD's
// state (idle, exposing, complete) for the readout and dump commands, which
// refuse a CCD that is not idle.
#include <cstring>

#include "caller_records.h"
#include "camera_kinds.h"
#include "camera_link.h"
#include "camera_port.h"
#include "clears_offsets.h"
#include "clock_sequences.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "handlers.h"
#include "timebase.h"

namespace corva {

namespace {

constexpr std::int32_t kIdle = 0;
constexpr std::int32_t kExposing = 2;
constexpr std::int32_t kComplete = 3;

constexpr std::uint32_t kDeferBit = 0x80000000u;
constexpr std::uint16_t kSkipEndDelay = 0x8000;
// Tracking starts that follow each other this closely clear in one pass.
constexpr std::uint32_t kQuickRestartTicks = 6;

// Settling after the imaging CCD's vertical phases drop, and after the
// outputs at the end of an exposure (shorter with shutter code 1).
constexpr std::uint32_t kVerticalSettleMicroseconds = 10000;
constexpr std::uint32_t kShortEndMicroseconds = 300000;
constexpr std::uint32_t kLongEndMicroseconds = 423500;

const CameraKind& Linked() { return KindOf(driverState.camera.cameraKind); }

bool CcdValid(unsigned ccd) {
  return static_cast<std::int64_t>(ccd) <= driverState.camera.maxCcd && ccd < 2;
}

void RecomposeExposureStatus() {
  unsigned word = static_cast<unsigned>(driverState.exposure.ccdState[1] * 4 +
                                        driverState.exposure.ccdState[0]);
  if (driverState.exposure.deferredStart != 0) {
    word |= 0x8000;
  }
  driverState.exposure.commandStatus[CmdStartExposure] = static_cast<std::int16_t>(word);
}

std::int16_t SendOutputs() {
  return CameraTransaction(PktControlOutputs, driverState.camera.cameraKind,
                           &driverState.exposure.outputs, nullptr);
}

std::int16_t AskStatus(StatusReply& reply) {
  return CameraTransaction(PktStatus, driverState.camera.cameraKind, nullptr, &reply);
}

// The camera's status byte after a start: 7 to 11 while all is well.
std::int16_t StatusCheck() {
  StatusReply reply{};
  const std::int16_t result = AskStatus(reply);
  if (result != ResOk) {
    return result;
  }
  return reply.statusByte < 7 || reply.statusByte > 11 ? std::int16_t{ResFirmwareState}
                                                       : std::int16_t{ResOk};
}

// Empties the CCD (dual-CCD cameras, after the outputs show which CCD
// exposes) or calibrates the offset (single-CCD cameras).
std::int16_t Prepare(const StartParams& p) {
  if (Linked().link->dualCcd) {
    driverState.exposure.outputs.shutter = 0;
    driverState.exposure.outputs.led = p.ccd == 0 ? 2 : 3;
    const std::int16_t result = SendOutputs();
    if (result != ResOk) {
      return result;
    }
    driverState.exposure.shutterFlag = p.shutterCode == 1 ? 1 : 0;
    if (p.ccd == 0) {
      const CcdGeometry& g = driverState.camera.ccdGeometry[0];
      return ClearImagingCcd(g.totalLines, g.totalPixels, 4, g.leadingPixels);
    }
    const CcdGeometry& g = driverState.camera.ccdGeometry[1];
    const std::int16_t passes =
        TickNow() - driverState.exposure.lastTrackingStart <= kQuickRestartTicks ? 1 : 4;
    const std::int16_t cleared = ClearTrackingCcd(g.totalLines, passes, g.leadingPixels);
    driverState.exposure.lastTrackingStart = TickNow();
    return cleared;
  }
  // Over the line of the CCD being started: a camera of another kind may
  // start its second CCD here too.
  const std::int16_t pixels = driverState.camera.ccdGeometry[p.ccd].totalPixels;
  return Linked().calibrateOffset(pixels);
}

// The exposure status of command 12: completes exposures the camera reports
// ended, or fires a deferred start once the camera's hold flag is clear.
std::int16_t ExposureStatus() {
  StatusReply reply{};
  std::int16_t result = AskStatus(reply);
  if (result == ResOk) {
    if (driverState.exposure.deferredStart == 1) {
      // Keep the waiting CCD from filling with dark charge: one line per
      // query. The query reports the camera's status, not this dump: a dump
      // that timed out leaves the start waiting all the same. The start was
      // deferred on a dual-CCD head, so the line is dumped as that head's CCD
      // is clocked, whatever camera has been linked since.
      const int ccd = driverState.exposure.deferredCcd;
      const std::int16_t pixels = driverState.camera.ccdGeometry[ccd].totalPixels;
      static_cast<void>(ccd == 0 ? DumpImagingLines(pixels, 1, 1)
                                 : DumpTrackingLines(pixels, 1, 1));
      if (reply.holdFlag == 0) {
        driverState.exposure.deferredStart = 0;
        result = CameraTransaction(PktStartExposure, driverState.camera.cameraKind,
                                   &driverState.exposure.deferredParams, nullptr);
        if (result == ResOk) {
          driverState.exposure.ccdState[driverState.exposure.deferredCcd] = kExposing;
          result = StatusCheck();
        }
      }
    } else {
      if (driverState.exposure.ccdState[0] == kExposing && reply.imagingState == 0) {
        driverState.exposure.ccdState[0] = kComplete;
      }
      if (driverState.exposure.ccdState[1] == kExposing && reply.trackingState == 0) {
        driverState.exposure.ccdState[1] = kComplete;
      }
    }
  }
  RecomposeExposureStatus();
  return result;
}

// The status words of commands 7, 8, 13 and 22, from one status reply.
std::int16_t ComposeStatusWord(int command, const StatusReply& r) {
  unsigned word = 0;
  switch (command) {
    case CmdActivateRelays:
      word = (r.relay0 != 0 ? 8u : 0u) | (r.relay1 != 0 ? 4u : 0u) | (r.relay2 != 0 ? 2u : 0u) |
             (r.relay3 != 0 ? 1u : 0u);
      break;
    case CmdPulses:
      word = (r.pulseFlag != 0 ? 1u : 0u) + 2u * r.pulseCode + (r.holdFlag != 0 ? 0x8000u : 0u);
      break;
    case CmdControlOutputs:
      word =
          r.statusByte + (r.fanOn != 0 ? 0x100u : 0u) + (r.shutterState << 9) + (r.ledState << 11);
      break;
    default:  // CmdAuxMode: the accessory is free
      word = r.holdFlag == 0 ? 1u : 0u;
      break;
  }
  return static_cast<std::int16_t>(word);
}

}  // namespace

std::int16_t StartExposureCommand(void* parameters) {
  const auto p = LoadRecord<StartParams>(parameters);
  const int kind = driverState.camera.cameraKind;
  driverState.camera.maxCcd = Linked().maxCcd;
  if (!CcdValid(p.ccd)) {
    return ResBadParameter;
  }
  // A new start drops any start still waiting. A deferred one is armed only
  // once its CCD has been prepared: a start that failed must not fire later.
  const bool defer = driverState.camera.maxCcd == 1 && (p.exposureTime & kDeferBit) != 0;
  driverState.exposure.deferredStart = 0;
  std::memcpy(&driverState.exposure.deferredParams, parameters,
              sizeof driverState.exposure.deferredParams);

  std::int16_t result = Prepare(p);
  if (result == ResOk) {
    if (defer) {
      driverState.exposure.deferredStart = 1;
      driverState.exposure.deferredCcd = p.ccd;
    } else {
      if (Linked().link->singleCcd) {
        CameraLatchWrite(latch::kClock, 4);
      }
      result = CameraTransaction(PktStartExposure, kind, &p, nullptr);
      if (result == ResOk) {
        driverState.exposure.ccdState[p.ccd] = kExposing;
        if (Linked().link->dualCcd) {
          result = StatusCheck();
        }
      }
    }
  }
  RecomposeExposureStatus();
  return result;
}

std::int16_t EndExposureCommand(void* parameters) {
  const auto end = LoadRecord<EndParams>(parameters);
  const auto word = end.endWord;
  const unsigned ccd = word & 0x7FFFu;
  if (!CcdValid(ccd)) {
    return ResBadParameter;
  }
  std::int16_t result =
      CameraTransaction(PktEndExposure, driverState.camera.cameraKind, &end, nullptr);
  if (result != ResOk) {
    return result;
  }
  const CcdGeometry& g = driverState.camera.ccdGeometry[ccd];
  if (Linked().link->dualCcd) {
    if (ccd == 0) {
      CameraLatchWrite(latch::kVertical, 0);
      DelayMicroseconds(kVerticalSettleMicroseconds);
    }
    driverState.exposure.outputs.shutter = 0;
    driverState.exposure.outputs.led = 1;
    result = SendOutputs();
    if (result != ResOk) {
      return result;
    }
    if ((word & kSkipEndDelay) == 0) {
      DelayMicroseconds(driverState.exposure.shutterFlag == 1 ? kShortEndMicroseconds
                                                              : kLongEndMicroseconds);
    }
    result = Linked().ccds[ccd].dumpLines(g.totalPixels, g.topLines, 1);
  } else {
    result = DumpSingleLines(g.totalPixels, g.topLines, 1);
  }
  driverState.exposure.ccdState[ccd] = kIdle;
  RecomposeExposureStatus();
  return result;
}

std::int16_t QueryStatusCommand(void* parameters, void* results) {
  const int command = LoadRecord<QueryParams>(parameters).command;
  if (command < 0 || command >= kCommandStatusCount) {
    return ResBadParameter;
  }
  auto* out = static_cast<QueryResult*>(results);
  out->status = 0;
  std::int16_t result = ResOk;
  switch (command) {
    case CmdStartExposure:
      result = ExposureStatus();
      break;
    case CmdActivateRelays:
    case CmdPulses:
    case CmdControlOutputs:
    case CmdAuxMode: {
      StatusReply reply{};
      result = AskStatus(reply);
      if (result == ResOk) {
        driverState.exposure.commandStatus[command] = ComposeStatusWord(command, reply);
      }
      break;
    }
    default:
      break;
  }
  out->status = static_cast<std::uint16_t>(driverState.exposure.commandStatus[command]);
  return result;
}

}  // namespace corva
