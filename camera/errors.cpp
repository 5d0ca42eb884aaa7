// The driver's result codes and the layer's own conditions as error codes.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "corva/camera.h"
#include "corvaa32.h"
#include "driver_call.h"

namespace corva {
namespace {

// Turns the driver's result codes and the camera layer's own conditions into std::error_code
// values with readable messages, and puts the threads that call the driver in line. CameraCommand
// and ScopeCommand both go through Locked, which takes a DriverLock, calls the driver's entry
// point and passes its result to DriverError. Messages are built only when asked for: the driver's
// category looks its code up in a table, the camera's category uses a switch. All DriverLock
// objects share the one queue behind Turns(), so camera and telescope commands exclude each other
// too. A thread may hold a DriverLock around several commands to keep others out between them,
// because the lock nests.
struct ResultText {
  int code;
  std::string_view name;
  std::string_view advice;
};

constexpr std::array kResults{
    ResultText{ResOk, "ResOk", "nothing to do."},
    ResultText{ResNoCamera, "ResNoCamera",
               "no camera answered on the port: check that the camera is powered and cabled, "
               "and that the port address is right."},
    ResultText{ResExposing, "ResExposing",
               "the CCD is still exposing: end the exposure before reading it out."},
    ResultText{ResBadCommand, "ResBadCommand",
               "the driver does not know this command: the driver library may be older than "
               "this program."},
    ResultText{ResBadParameter, "ResBadParameter",
               "a value is outside what this camera accepts: check the CCD, readout mode, "
               "binning and subframe against the camera's modes (the CCD information)."},
    ResultText{ResTxTimeout, "ResTxTimeout",
               "the camera did not take data: check the cable and the camera's power, then "
               "try again."},
    ResultText{ResRxTimeout, "ResRxTimeout",
               "the camera did not answer: check the cable and the camera's power, then try "
               "again."},
    ResultText{ResNak, "ResNak",
               "the camera refused the request: try again; if it persists, power-cycle the "
               "camera."},
    ResultText{ResCan, "ResCan", "the camera cancelled the request: try again."},
    ResultText{ResBadReply, "ResBadReply",
               "the camera's reply made no sense: check for another program using the same "
               "port, then try again."},
    ResultText{ResBadLength, "ResBadLength",
               "the camera's reply had the wrong length: the camera's firmware may not match "
               "this driver."},
    ResultText{ResAdTimeout, "ResAdTimeout",
               "the camera's converter stayed busy: check the cable and the camera's power, "
               "then take the image again."},
    ResultText{ResChecksum, "ResChecksum",
               "the camera's EEPROM checksum is wrong: the camera runs on default settings."},
    ResultText{ResEepromInvalid, "ResEepromInvalid",
               "the camera's EEPROM contents are not usable: the camera runs on default "
               "settings."},
    ResultText{ResFirmwareState, "ResFirmwareState",
               "the camera reported an unexpected state after the exposure start: "
               "power-cycle the camera and try again."},
    ResultText{ResUnsupportedCamera, "ResUnsupportedCamera",
               "the camera is of a kind this driver does not support."},
    ResultText{ResBusy, "ResBusy",
               "another camera command is running in this program: wait for it to finish."},
    ResultText{ResNoScope, "ResNoScope", "no telescope accessory is linked."},
    ResultText{ResAuxMismatch, "ResAuxMismatch",
               "the accessory's echo did not match: check the accessory's cable."},
};

// Scans the table from the top, so the first entry would win if a code appeared twice. The pointer
// leads into a constant with static storage and stays valid; null means the code has no entry, and
// both callers check for it.
const ResultText* Find(int code) {
  for (const ResultText& r : kResults) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

class DriverErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corva driver"; }
  std::string message(int code) const override {
    // Both lookups have a fallback text, so a code without an entry still gives a full message,
    // starting "unknown result code: ".
    return std::string(ResultName(code)) + ": " + std::string(ResultAdvice(code));
  }
};

class CameraErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "corva camera"; }
  std::string message(int code) const override {
    // An error_code carries a plain int, so the value may match no enumerator. The switch has no
    // default; such a value drops out of it to the return at the end.
    switch (static_cast<Errc>(code)) {
      case Errc::kNoSuchCcd:
        return "the camera has no such CCD: a single-CCD camera has the imaging CCD only";
      case Errc::kNoSuchMode:
        return "the CCD offers no such readout mode, or the mode gives no image: see the "
               "CCD's list of modes";
      case Errc::kBadRowsPerLine:
        return "rows per line are chosen for the readout modes 3 to 5 only, 1 to 255";
      case Errc::kWindowOutside:
        return "the window does not fit the image of the readout mode";
      case Errc::kDarkMismatch:
        return "the dark frame does not match: it needs the readout's binning and must cover "
               "the window";
      // The limits in the text are 16777215 and 65535 hundredths of a second, the largest 24-bit
      // and 16-bit counts.
      case Errc::kExposureTooLong:
        return "the exposure is longer than the CCD's timer holds (167772.15 s, the tracking "
               "CCD 655.35 s)";
      case Errc::kValueOutOfRange:
        return "a value is outside what the camera accepts";
      case Errc::kNotExposing:
        return "the camera stopped exposing without completing: take the image again";
      case Errc::kExposureStalled:
        return "the camera still reports the CCD exposing well after the exposure should have "
               "ended: power-cycle the camera and try again";
      case Errc::kRelaysStalled:
        return "the camera still reports a relay on well after its time ran out: check the "
               "camera";
      case Errc::kCancelled:
        return "cancelled";
      case Errc::kNoCalibration:
        return "degrees Celsius need a temperature calibration of this camera";
      case Errc::kNotLinked:
        return "the camera or telescope is not linked";
      case Errc::kReplyLengthNeeded:
        return "this telescope command takes a reply of any length: name the length expected";
      case Errc::kAlreadyLinked:
        return "another camera of this process is linked, and the driver serves one at a time: "
               "end that camera first";
      case Errc::kNoCause:
        return "a failure was reported without its cause";
      case Errc::kNoGuideStar:
        return "no guide star on the tracking CCD: a bright, unsaturated star away from the "
               "edges and from other stars is needed; expose longer or point elsewhere";
      case Errc::kStarLost:
        return "the guide star was lost: clouds, a bump, or a pulse that moved it out of its "
               "box";
      case Errc::kGuideMotionTooSmall:
        return "the calibration pulses moved the star too little: check the relay cable, the "
               "mount's guide rate and that the mount tracks";
      case Errc::kGuideAxesNotOrthogonal:
        return "the calibration found axes far from square: check the relay map (a relay "
               "wired to the wrong direction) and the Dec backlash";
      case Errc::kNotCalibrated:
        return "guiding needs a calibration first";
      case Errc::kNotSettled:
        return "the guide star did not settle in time: check the mount's balance and the "
               "guiding settings";
    }
    return "unknown camera-layer condition";
  }
};

}  // namespace

std::string_view ResultName(int resultCode) {
  const ResultText* r = Find(resultCode);
  return r != nullptr ? r->name : "unknown result code";
}

std::string_view ResultAdvice(int resultCode) {
  const ResultText* r = Find(resultCode);
  return r != nullptr ? r->advice
                      : "the driver returned a code it does not define: report this as a bug.";
}

const std::error_category& DriverCategory() {
  // Error categories compare by address, so there must be exactly one object: two would make equal
  // codes compare unequal. The local static is built on first use, even if that happens during
  // another file's static initialization.
  static const DriverErrors category;
  return category;
}

std::error_code DriverError(int resultCode) {
  // Success becomes the default error_code, which tests false and equals any other default one. A
  // zero value in the driver's category would not equal it, since the categories would differ.
  if (resultCode == ResOk) return {};
  return {resultCode, DriverCategory()};
}

const std::error_category& CameraCategory() {
  static const CameraErrors category;
  return category;
}

// The standard library finds this function by its name and argument type when an enum registered
// as an error code converts to std::error_code.
std::error_code make_error_code(Errc e) { return {static_cast<int>(e), CameraCategory()}; }

namespace {

// The driver's turn, first come, first served: each thread that asks takes
// a ticket, and the tickets are served in order; the thread being served may
// ask again without a ticket.
class DriverTurns {
 public:
  void Take() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> hold(mutex_);
    // An idle queue holds the default id, which no running thread has, so this matches only a
    // nested call. Without this branch the thread would draw a ticket behind its own turn and wait
    // forever.
    if (owner_ == me) {
      ++depth_;
      return;
    }
    const std::uint64_t ticket = next_++;
    // The wait releases the mutex while it sleeps. A newcomer cannot overtake: with ticket 5
    // served and 6 waiting, it draws 7.
    turn_.wait(hold, [&] { return serving_ == ticket; });
    owner_ = me;
    depth_ = 1;
    // Counted once per outermost turn, as serving_ is in Give, so that the two can be subtracted
    // in OfOthers.
    ++mine_;
  }

  // Every thread's turns, less the caller's own.
  std::uint64_t OfOthers() {
    const std::lock_guard<std::mutex> hold(mutex_);
    // Finished turns plus the one in progress, less this thread's own. If this thread is in its
    // third turn after four finished ones, the result is 4 + 1 - 3 = 2.
    return serving_ + (owner_ != std::thread::id{} ? 1 : 0) - mine_;
  }

  // Must be called by the thread whose turn it is, once for each Take.
  void Give() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      // Only the outermost Give ends the turn: after two nested Takes the first Give brings the
      // depth from 2 to 1 and returns.
      if (--depth_ > 0) return;
      owner_ = {};
      ++serving_;
    }
    // Every waiter must wake, because each waits for a different ticket. Waking just one could
    // pick the wrong thread, which would sleep again while the next in line was never told.
    turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::thread::id owner_;
  int depth_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  // One count per thread, not per object, so the sum in OfOthers relies on Turns() holding the
  // only queue.
  static thread_local std::uint64_t mine_;  // the turns this thread has taken
};

thread_local std::uint64_t DriverTurns::mine_ = 0;

DriverTurns& Turns() {
  static DriverTurns turns;
  return turns;
}

}  // namespace

DriverLock::DriverLock() { Turns().Take(); }

DriverLock::~DriverLock() { Turns().Give(); }

// A thread's own turns leave the result unchanged, so two readings that differ show that another
// thread had a turn in between. Compare only readings made on the same thread.
std::uint64_t DriverTurnsOfOthers() { return Turns().OfOthers(); }

namespace detail {
namespace {

template <typename Entry>
std::error_code Locked(Entry entry, int command, void* parameters, void* results) {
  // Held until the result has been converted, and released even if an exception passes through. If
  // the caller already has the turn, this only deepens it.
  DriverLock lock;
  return DriverError(entry(command, parameters, results));
}

}  // namespace

std::error_code CameraCommand(int command, void* parameters, void* results) {
  return Locked(DuzUruCommand, command, parameters, results);
}

std::error_code ScopeCommand(int command, void* parameters, void* results) {
  return Locked(OrxDrvCommand, command, parameters, results);
}

}  // namespace detail

}  // namespace corva
