/*
 * Turns fuzzer bytes into calls on the driver's camera and telescope dispatchers and aborts the
 * process when a call breaks the rules kept here. Split cuts an input into two streams, and
 * MakeCalls draws calls from a stream until it is empty or the limit is reached. For each call,
 * MakeCall chooses the entry point and command, builds the records, works out the permitted result
 * codes, copies the records, invokes the driver and compares what came back. The global
 * driverState is shared with the driver, so the permitted codes must be worked out before the call
 * can change it. State also carries over from one call to the next until ResetDriver runs.
 */
#include "fuzz_caller.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "corvaa32.h"
#include "driver_state.h"

namespace corva::fuzz {

namespace {

// ---- Result codes ---------------------------------------------------------------

using CodeSet = std::uint32_t;  // bit n: code n may come back

// Each code must lie in 0 to 31, because it becomes a shift count on a 32-bit value. Codes({0, 3})
// gives binary 1001, which is 9.
constexpr CodeSet Codes(std::initializer_list<int> codes) {
  CodeSet set = 0;
  for (const int code : codes) {
    set |= CodeSet{1} << code;
  }
  return set;
}

// What a failed exchange with the camera or the accessory ends with.
constexpr CodeSet kLinkFailures =
    Codes({ResTxTimeout, ResRxTimeout, ResNak, ResCan, ResBadReply, ResBadLength});

// The range test has to come first: CodeOf can hand over -1 or a large number, and shifting by
// that would be undefined. The shift binds tighter than the mask, so bit `code` of the set is what
// gets tested.
bool Allowed(CodeSet set, int code) { return code >= 0 && code < 32 && (set >> code & 1) != 0; }

// ---- Records ----------------------------------------------------------------------

// A caller's record on the heap, exactly `size` bytes long (0 too: then any
// access is a report), or no record at all (a null pointer).
class Record {
 public:
  Record() = default;
  // A size of 0 still allocates, which gives a non-null pointer with no readable byte behind it.
  // That keeps an empty record distinct from a null one. The bytes start out uninitialised, so a
  // builder has to fill them before they are copied or passed on.
  Record(std::size_t size, bool null) : size_(size), null_(null) {
    if (!null) {
      bytes_.reset(new std::uint8_t[size]);
    }
  }
  std::uint8_t* Data() const { return bytes_.get(); }
  // A null record reports 0 whatever size was asked for, so loops and comparisons bounded by
  // Size() never touch the missing buffer.
  std::size_t Size() const { return null_ ? 0 : size_; }
  bool Null() const { return null_; }
  // Bytes before `from` are left alone, so a header or count already stored there survives. A
  // stream that runs short supplies zeros, so the rest of the record is always defined.
  void FillFrom(ByteStream& stream, std::size_t from = 0) {
    if (!null_ && from < size_) {
      stream.Fill(bytes_.get() + from, size_ - from);
    }
  }
  // A pattern the driver would not write by chance, for result records.
  void FillPattern() {
    // Built once and reused by later calls. It is longer than the largest result record built
    // here, 65535 bytes, so no tail stays uninitialised. The cast keeps the low byte: the pattern
    // starts 0xC3, 0xC4, 0xCD.
    static const std::vector<std::uint8_t> pattern = [] {
      std::vector<std::uint8_t> bytes(65536);
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(0xC3 ^ (i * 7));
      }
      return bytes;
    }();
    if (Size() != 0) {
      std::memcpy(bytes_.get(), pattern.data(), Size() < pattern.size() ? Size() : pattern.size());
    }
  }
  // Null and empty records both copy to an empty vector, so Equals cannot tell them apart. It
  // compares contents only.
  std::vector<std::uint8_t> Copy() const {
    return null_ ? std::vector<std::uint8_t>{}
                 : std::vector<std::uint8_t>(bytes_.get(), bytes_.get() + size_);
  }
  bool Equals(const std::vector<std::uint8_t>& bytes) const { return Copy() == bytes; }
  // Reading past the end or from a null record gives zero instead of failing, so the builders can
  // read a count without testing for null first. The memcpy allows fields at unaligned offsets,
  // such as a pointer at offset 2.
  template <typename T>
  T Get(std::size_t at) const {
    T value{};
    if (!null_ && at + sizeof value <= size_) {
      std::memcpy(&value, bytes_.get() + at, sizeof value);
    }
    return value;
  }
  // A write that does not fit completely is dropped, never cut short. Null records are therefore
  // accepted here as well.
  template <typename T>
  void Put(std::size_t at, T value) {
    if (!null_ && at + sizeof value <= size_) {
      std::memcpy(bytes_.get() + at, &value, sizeof value);
    }
  }

 private:
  std::size_t size_ = 0;
  // Kept apart from `bytes_` because a default-constructed record has no buffer yet is not null:
  // it has size 0 and Data() returns a null pointer. Call::data stays in that state for commands
  // whose records hold no pointer.
  bool null_ = false;
  std::unique_ptr<std::uint8_t[]> bytes_;
};

// ---- One call ---------------------------------------------------------------------

enum class Entry : std::uint8_t { kPlain, kNr, kMutexed };

// Built in MakeCall, completed by BuildCamera or BuildScope, and then read by the checks. The
// records own their memory, so the Call must outlive the driver call, including the bytes that a
// pointer inside `params` refers to.
struct Call {
  bool scope = false;
  Entry entry = Entry::kPlain;
  std::int32_t argument = 0;    // as passed; only its low 16 bits count
  int command = 0;              // the low 16 bits, signed
  bool anotherRunning = false;  // a camera command of another thread holds `busy`
  Record params;
  Record results;
  Record data;  // the bytes a pointer in the parameter record points to
  // When one of these two flags is set and the matching record is null, MissingRecord makes
  // ResBadParameter the expected result. A record that may be null, such as the link result,
  // leaves its flag clear.
  bool needsParams = false;
  bool needsResults = false;
  // Filled in by the checks.
  int code = 0;
};

// Aborting, instead of returning an error, is what makes a fuzzing engine keep the input as a
// crash. The printed result stays 0 until MakeCall has stored the decoded code.
[[noreturn]] void Fail(const Call& call, const char* what) {
  std::fprintf(stderr,
               "fuzz check failed: %s\n  %s%s command %d (argument 0x%08X)%s, result %d, "
               "params %zu bytes%s, results %zu bytes%s\n",
               what,
               call.entry == Entry::kNr        ? "NR "
               : call.entry == Entry::kMutexed ? "NRMutexed "
                                               : "",
               call.scope ? "OrxDrvCommand" : "DuzUruCommand", call.command,
               static_cast<unsigned>(call.argument),
               call.anotherRunning ? " while another camera command runs" : "", call.code,
               call.params.Size(), call.params.Null() ? " (null)" : "", call.results.Size(),
               call.results.Null() ? " (null)" : "");
  std::abort();
}

void Require(bool condition, const Call& call, const char* what) {
  if (!condition) {
    Fail(call, what);
  }
}

// Loops whose length only the caller's counts set are kept short: the
// driver's own port traffic for a dump of 32767 lines of 255 rows would make
// one input take minutes without reaching anything new.
void FoldCameraCounts(Call& call, const CallLimits& limits) {
  // Keeps the top byte and the lowest bit of the time, so the lower 24 bits become 0 or 1. For
  // example, 0x01234567 becomes 0x01000001.
  if (call.command == CmdStartExposure && limits.shortExposures) {
    const auto time = call.params.Get<std::uint32_t>(2);
    call.params.Put<std::uint32_t>(2, (time & 0xFF000000u) | (time & 1u));
  }
  if (call.command == CmdDumpLines) {
    // Only positive counts are folded, into 0 to 39: 32767 becomes 7. Zero and negative counts
    // pass unchanged so that the driver's handling of them is still exercised.
    const auto lines = call.params.Get<std::int16_t>(4);
    if (lines > 0) {
      call.params.Put<std::int16_t>(4, static_cast<std::int16_t>(lines % 40));
    }
    // The low byte holds the mode and the high byte the rows. For modes 3 to 5 the rows are folded
    // into 0 to 16 and the mode is kept: 0x1403 has 20 rows and becomes 0x0303.
    const auto modeWord = call.params.Get<std::uint16_t>(2);
    const unsigned mode = modeWord & 0xFF;
    if (mode >= 3 && mode <= 5) {
      const unsigned rows = (unsigned{modeWord} >> 8) % 17u;
      call.params.Put<std::uint16_t>(2, static_cast<std::uint16_t>(rows << 8 | mode));
    }
  }
  if (call.command == CmdReadoutLine || call.command == CmdReadoutSubtract) {
    // Lengths above 1600 land in 1530 to 1599, so they stay long without being costly: 2000
    // becomes 1570. Shorter, zero and negative lengths are kept.
    const auto length = call.params.Get<std::int16_t>(6);
    if (length > 1600) {
      call.params.Put<std::int16_t>(6, static_cast<std::int16_t>(1530 + length % 70));
    }
  }
}

// The low half of `pointers` selects a null parameter record (0xF) or a null data pointer (0xE),
// and the high half a null result record (0xF). The order of steps matters: parameters are filled,
// then folded, then the result record is sized from the folded values. Sizing it earlier would
// leave the buffer out of step with the length the driver is given.
void BuildCamera(Call& call, ByteStream& stream, std::uint8_t pointers, const CallLimits& limits) {
  const bool paramsNull = (pointers & 0x0F) == 0x0F;
  const bool resultsNull = (pointers & 0xF0) == 0xF0;
  const bool dataNull = (pointers & 0x0F) == 0x0E;
  std::size_t params = 0;
  std::size_t results = 0;
  switch (call.command) {
    case CmdStartExposure:
      params = sizeof(StartParams);
      break;
    case CmdEndExposure:
      params = sizeof(EndParams);
      break;
    case CmdReadoutLine:
    case CmdReadoutSubtract:
      params = sizeof(ReadoutParams);
      break;
    case CmdDumpLines:
      params = sizeof(DumpParams);
      break;
    case CmdSetCooling:
      params = sizeof(CoolingParams);
      break;
    case CmdCoolingStatus:
      results = sizeof(CoolingStatus);
      break;
    case CmdActivateRelays:
      params = sizeof(RelayParams);
      break;
    case CmdPulses:
      params = sizeof(PulseParams);
      break;
    case CmdLink:
      params = sizeof(LinkParams);
      results = sizeof(LinkResult);
      break;
    case CmdDriverInfo:
      params = sizeof(DriverInfoParams);
      results = sizeof(DriverInfo);
      break;
    case CmdCcdInfo:
      params = sizeof(CcdInfoParams);
      break;
    case CmdQueryStatus:
      params = sizeof(QueryParams);
      results = sizeof(QueryResult);
      break;
    case CmdControlOutputs:
      params = sizeof(OutputsParams);
      break;
    case CmdReadOffset:
      params = sizeof(ReadOffsetParams);
      results = sizeof(ReadOffsetResult);
      break;
    case CmdAuxSend:
      results = sizeof(AuxCountResult);
      break;
    case CmdAuxStatus:
      results = sizeof(AuxStatusResult);
      break;
    case CmdAuxPosition:
      params = sizeof(AuxPositionParams);
      break;
    case CmdAuxMode:
      params = sizeof(AuxModeParams);
      break;
    case CmdPortWriteBytes:
      params = sizeof(PortWriteBytesParams);
      break;
    case CmdPortWriteByte:
      params = sizeof(PortWriteByteParams);
      break;
    case CmdPortReadBits:
      params = sizeof(PortReadBitsParams);
      results = sizeof(PortReadBitsResult);
      break;
    case CmdPortShiftOut:
      params = sizeof(PortShiftOutParams);
      break;
    case CmdPortReadWord:
      params = sizeof(PortReadWordParams);
      results = sizeof(PortReadWordResult);
      break;
    default:
      break;
  }
  // CmdAuxSend has no fixed size, so `params` is still 0 for it here and the command must be named
  // separately.
  call.needsParams = params != 0 || call.command == CmdAuxSend;
  // The link command is left out because its result pointer may be null. The readout and
  // CCD-information commands are added below, since their result size is not known until the
  // parameters have been read.
  call.needsResults = results != 0 && call.command != CmdLink;
  if (call.command == CmdReadoutLine || call.command == CmdReadoutSubtract) {
    call.needsResults = true;
  }
  if (call.command == CmdCcdInfo) {
    call.needsResults = true;
  }

  if (call.command == CmdAuxSend) {
    // The count, then as many bytes as it counts: the record ends there.
    const std::uint16_t count = stream.Word();
    call.params = Record(2 + std::size_t{count}, paramsNull);
    call.params.Put<std::uint16_t>(0, count);
    call.params.FillFrom(stream, 2);
  } else {
    // A command that takes no parameters gets an empty record, not a null one, even when the null
    // pattern was drawn.
    call.params = Record(params, paramsNull && params != 0);
    call.params.FillFrom(stream);
  }
  FoldCameraCounts(call, limits);

  if (call.command == CmdReadoutLine || call.command == CmdReadoutSubtract) {
    const auto length = call.params.Get<std::int16_t>(6);
    // Two bytes for each unit of length, so 100 gives 200 bytes. A zero or negative length gives
    // an empty but non-null record, on which any access is caught.
    results = length > 0 ? 2 * static_cast<std::size_t>(length) : 0;
  } else if (call.command == CmdCcdInfo) {
    // With a null parameter record the request reads as 0 and a CcdInfo-sized record is made.
    // MissingRecord then expects the call to be refused.
    switch (call.params.Get<std::int16_t>(0)) {
      case 0:
      case 1:
        results = sizeof(CcdInfo);
        break;
      case 2:
        results = sizeof(EepromInfo);
        break;
      case 3:
        results = sizeof(StatusCodes);
        break;
      default:
        results = 0;
        break;  // a request no kind accepts: the record is never written
    }
  }
  // The link's result pointer may be null; so may every record a command
  // needs, and the dispatcher refuses such a call.
  call.results = Record(results, resultsNull && (call.needsResults || call.command == CmdLink));
  if (call.command == CmdReadoutSubtract) {
    call.results.FillFrom(stream);  // the subtrahends
  } else {
    call.results.FillPattern();
  }

  if (call.command == CmdPortWriteBytes && !call.params.Null()) {
    // The count is signed here, so zero or less gives an empty buffer. With the null pattern
    // drawn, the record can carry a positive count together with a null pointer.
    const auto count = call.params.Get<std::int16_t>(2);
    call.data = Record(count > 0 ? static_cast<std::size_t>(count) : 0, dataNull);
    call.data.FillFrom(stream);
    // Must follow FillFrom on the parameters, which put stream bytes where the pointer belongs.
    // Without this write the driver would follow a random address.
    call.params.Put<const std::uint8_t*>(4, call.data.Data());
  }
}

// Reads `pointers` the same way as BuildCamera. Apart from driver information and link, the record
// sizes come from ScopeRowFor, so a wrong row there changes both the buffers made here and the
// codes expected by ScopeCodes.
void BuildScope(Call& call, ByteStream& stream, std::uint8_t pointers) {
  const bool paramsNull = (pointers & 0x0F) == 0x0F;
  const bool resultsNull = (pointers & 0xF0) == 0xF0;
  const bool dataNull = (pointers & 0x0F) == 0x0E;
  const int command = call.command;
  std::size_t params = 0;
  std::size_t results = 0;
  std::size_t countAt = 0;    // where a variable record keeps its count
  std::size_t pointerAt = 0;  // and its pointer
  bool variable = false;
  if (command == ScopeCmdDriverInfo) {
    params = sizeof(DriverInfoParams);
    results = sizeof(DriverInfo);
    call.needsParams = call.needsResults = true;
  } else if (command == ScopeCmdLink) {
    params = sizeof(LinkParams);
    results = sizeof(ScopeLinkResult);
    call.needsParams = true;
  } else {
    const ScopeRow row = ScopeRowFor(command);
    if (row.reply != kScopeRefused) {
      // An acknowledged command returns no data, so its record is empty. A reply of any length
      // gets 65535 bytes, the most a 16-bit length can state. Other replies get exactly their own
      // size, so one byte too many is caught.
      results = row.reply == kScopeAck   ? 0
                : row.reply == kScopeAny ? 65535
                                         : static_cast<std::size_t>(row.reply);
      call.needsResults = row.reply != kScopeAck;
      call.needsParams = row.payload != 0;
      if (row.payload >= 0) {
        params = static_cast<std::size_t>(row.payload);
      } else if (command == ScopeCmdBytes) {
        params = sizeof(ScopeBytesParams);
        pointerAt = 0;
        countAt = sizeof(const std::uint8_t*);
        variable = true;
      } else if (command == ScopeCmdPrefix4) {
        params = sizeof(ScopePrefix4Params);
        pointerAt = 4;
        countAt = 4 + sizeof(const std::uint8_t*);
        variable = true;
      } else if (command == ScopeCmdPrefix2) {
        params = sizeof(ScopePrefix2Params);
        pointerAt = 2;
        countAt = 2 + sizeof(const std::uint8_t*);
        variable = true;
      }
    }
  }
  if (command == ScopeCmdRaw) {
    // Start byte, command byte, length, then the length's bytes inline.
    std::uint8_t head[4];
    stream.Fill(head, sizeof head);
    // The length is little-endian: header bytes 2 and 3 of 0x05 and 0x01 give 261, and so a record
    // of 265 bytes. The header is taken from the stream even when the record will be null.
    const unsigned length = head[2] | unsigned{head[3]} << 8;
    call.params = Record(4 + length, paramsNull);
    if (!call.params.Null()) {
      std::memcpy(call.params.Data(), head, sizeof head);
    }
    call.params.FillFrom(stream, 4);
  } else {
    call.params = Record(params, paramsNull && call.needsParams);
    call.params.FillFrom(stream);
  }
  call.results = Record(results, resultsNull && (call.needsResults || command == ScopeCmdLink));
  call.results.FillPattern();
  if (variable && !call.params.Null()) {
    // Unlike the camera's count this one is unsigned, so up to 65535 bytes may follow. It is read
    // from the stream-filled record, and only then is the real pointer stored over the random
    // bytes beside it.
    const auto count = call.params.Get<std::uint16_t>(countAt);
    call.data = Record(count, dataNull);
    call.data.FillFrom(stream);
    call.params.Put<const std::uint8_t*>(pointerAt, call.data.Data());
  }
}

// ---- The checks ---------------------------------------------------------------------

bool CameraLinkGuard(int command) {
  // While the camera is not linked, everything below CmdPortWriteBytes is refused except link and
  // driver information. The comparison is signed, so 0 and negative numbers are refused as
  // unlinked too, not as bad commands.
  return driverState.camera.linkUp == 0 && command != CmdLink && command != CmdDriverInfo &&
         command < CmdPortWriteBytes;
}

bool ScopeLinkGuard(int command) {
  // There is no upper bound as in the camera guard, so unknown command numbers also give the
  // no-telescope code while the link is down.
  return driverState.scope.scopeLinkUp == 0 && command != ScopeCmdRaw &&
         command != ScopeCmdDriverInfo && command != ScopeCmdLink;
}

bool MissingRecord(const Call& call) {
  return (call.needsParams && call.params.Null()) || (call.needsResults && call.results.Null());
}

// The results a camera command can end with, and whether it may touch a port.
CodeSet CameraCodes(const Call& call, bool& silent) {
  const int command = call.command;
  // The tests below run in the order of precedence expected of the dispatcher, so reordering them
  // changes the prediction. An unlinked camera with another command running must give ResNoCamera,
  // not ResBusy. `silent` means that the call may neither touch a port nor write a record.
  silent = true;
  if (command == CmdAccept17 || command == CmdAccept18) {
    return Codes({ResOk});
  }
  if (CameraLinkGuard(command)) {
    return Codes({ResNoCamera});
  }
  if (call.anotherRunning) {
    return Codes({ResBusy});
  }
  if (command < 1 || command > CmdPortReadWord) {
    // An unknown number counts as having run, so the port check is skipped for it. Its records
    // must still be unchanged, through the default case of CheckCameraRecords.
    silent = false;
    return Codes({ResBadCommand});
  }
  if (MissingRecord(call)) {
    return Codes({ResBadParameter});
  }
  silent = false;
  switch (command) {
    case CmdStartExposure:
      return Codes({ResOk, ResBadParameter, ResAdTimeout, ResFirmwareState}) | kLinkFailures;
    case CmdEndExposure:
      return Codes({ResOk, ResBadParameter, ResAdTimeout}) | kLinkFailures;
    case CmdReadoutLine:
    case CmdReadoutSubtract:
    case CmdDumpLines:
      return Codes({ResOk, ResExposing, ResBadParameter, ResAdTimeout});
    case CmdLink:
      return Codes({ResOk, ResNoCamera, ResBadParameter, ResUnsupportedCamera});
    case CmdDriverInfo:
      return Codes({ResOk, ResBadParameter});
    case CmdQueryStatus:
      return Codes({ResOk, ResBadParameter, ResFirmwareState}) | kLinkFailures;
    case CmdIdle:
      return Codes({ResOk});
    // The driver refuses to measure, and so clear, a CCD that is exposing.
    case CmdReadOffset:
      return Codes({ResOk, ResExposing, ResBadParameter, ResAdTimeout});
    case CmdAuxPosition:
    case CmdAuxMode:
      return Codes({ResOk, ResBadParameter, ResAuxMismatch}) | kLinkFailures;
    case CmdPortWriteBytes:
    case CmdPortWriteByte:
    case CmdPortReadBits:
    case CmdPortShiftOut:
    case CmdPortReadWord:
      return Codes({ResOk, ResBadParameter});
    default:
      return Codes({ResOk, ResBadParameter}) | kLinkFailures;  // 5 to 8, 11, 13, 19, 20
  }
}

// The telescope counterpart of CameraCodes, with the same precedence: link first, then busy, then
// missing records. It reads the link flag and the chosen port, both of which a link command may
// change, so it must run before Invoke.
CodeSet ScopeCodes(const Call& call, bool& silent) {
  const int command = call.command;
  silent = true;
  if (command == ScopeCmdAccept80 || command == ScopeCmdAccept81) {
    return Codes({ResOk});
  }
  if (ScopeLinkGuard(command)) {
    return Codes({ResNoScope});
  }
  if (call.anotherRunning) {
    return Codes({ResBusy});
  }
  if (MissingRecord(call)) {
    return Codes({ResBadParameter});
  }
  silent = false;
  switch (command) {
    case ScopeCmdDriverInfo:
      return Codes({ResOk, ResBadParameter});
    case ScopeCmdLink:
      return Codes({ResOk, ResBadParameter, ResNoScope});
    case ScopeCmdReset:
      return Codes({ResOk});
    default:
      break;
  }
  // A refused number can be tested this late because BuildScope leaves both of its need flags
  // clear, so the missing-record test above cannot catch it first.
  const ScopeRow row = ScopeRowFor(command);
  if (row.reply == kScopeRefused) {
    return Codes({ResBadCommand});
  }
  CodeSet set = Codes({ResOk, ResBadParameter}) | kLinkFailures;
  // An acknowledgement carries no data whose length could be wrong, so ResBadLength is removed. A
  // reply with data keeps that code and can fail its checksum as well.
  if (row.reply == kScopeAck) {
    set &= ~Codes({ResBadLength});
  } else {
    set |= Codes({ResChecksum});
  }
  if (command == ScopeCmdRaw && driverState.scope.scopePort == 0) {
    set |= Codes({ResNoScope});  // no port has been chosen: nothing is sent
  }
  return set;
}

void CheckDriverInfo(const Call& call) {
  // The expected record starts zeroed and is compared as a whole, so the bytes after the name's
  // terminator must be zero in the driver's answer too.
  DriverInfo expected{};
  expected.version = 0x0256;
  std::strcpy(expected.name, "DuzUru Ver 2.56WNT");
  Require(call.results.Size() == sizeof expected &&
              std::memcmp(call.results.Data(), &expected, sizeof expected) == 0,
          call, "driver information differs");
}

// Stops at the end of the record if `size` is larger, so a null or empty record passes.
bool AllZero(const Record& record, std::size_t size) {
  for (std::size_t i = 0; i < size && i < record.Size(); ++i) {
    if (record.Data()[i] != 0) {
      return false;
    }
  }
  return true;
}

// What the packet encoder writes back into the caller's relay and pulse records.
std::vector<std::uint8_t> EncodedInPlace(const Call& call, std::vector<std::uint8_t> params) {
  if (call.command == CmdActivateRelays) {
    std::uint16_t times[4];
    // One time above 255 makes all four be divided by 16, including the small ones: 300, 16, 0, 8
    // becomes 18, 1, 0, 0. With no time above 255 nothing changes. The caller must not pass the
    // empty copy of a null record.
    std::memcpy(times, params.data(), sizeof times);
    bool scale = false;
    for (const std::uint16_t t : times) {
      scale = scale || t > 255;
    }
    if (scale) {
      for (std::uint16_t& t : times) {
        t = static_cast<std::uint16_t>(t >> 4);
      }
      std::memcpy(params.data(), times, sizeof times);
    }
  } else if (call.command == CmdPulses) {
    std::uint16_t width;
    std::memcpy(&width, params.data() + 2, sizeof width);
    // A width of 0 is kept. Widths 1 to 9 become 1 so that the subtraction cannot wrap, and larger
    // ones lose 9: 10 becomes 1 and 100 becomes 91.
    if (width != 0) {
      width = width <= 9 ? std::uint16_t{1} : static_cast<std::uint16_t>(width - 9);
      std::memcpy(params.data() + 2, &width, sizeof width);
    }
  }
  return params;
}

// `params` and `results` are the copies taken just before the call, while `call` holds the records
// as the driver left them. `ran` is false when the call had to be refused before doing anything.
void CheckCameraRecords(const Call& call, const std::vector<std::uint8_t>& params,
                        const std::vector<std::uint8_t>& results, bool ran) {
  const int code = call.code;
  // The rewrite is expected even when the exchange then failed, because encoding comes before
  // sending. Only a call refused for a bad parameter, or one that never ran, must leave the record
  // as it was.
  const bool encoded = ran && (call.command == CmdActivateRelays || call.command == CmdPulses) &&
                       code != ResBadParameter && !call.params.Null();
  Require(call.params.Equals(encoded ? EncodedInPlace(call, params) : params), call,
          "the parameter record changed");
  const bool untouched = call.results.Equals(results);
  if (!ran) {
    Require(untouched, call, "a refused call wrote its result record");
    return;
  }
  switch (call.command) {
    case CmdLink:
      if (code != ResOk) {
        Require(untouched, call, "a failed link wrote its result");
      } else if (!call.results.Null()) {
        // The kind is read from the driver state after the call, so this ties the caller's result
        // to what the link itself stored.
        Require(call.results.Get<std::uint16_t>(0) ==
                    static_cast<std::uint16_t>(driverState.camera.cameraKind),
                call, "the link result is not the camera kind");
      }
      break;
    case CmdDriverInfo:
      if (code == ResOk) {
        CheckDriverInfo(call);
      } else {
        Require(untouched, call, "refused driver information wrote its record");
      }
      break;
    case CmdCcdInfo: {
      const auto request = call.params.Get<std::int16_t>(0);
      if (code == ResBadParameter) {
        Require(untouched, call, "a refused CCD-information request wrote its record");
      } else if (code != ResOk && request == 2) {
        // Request 2 differs from the others on failure: its record must begin with these 14 bytes
        // instead of being all zero. Bytes after them are not compared.
        const std::uint8_t placeholder[14] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, '-', 0};
        Require(call.results.Size() >= sizeof placeholder &&
                    std::memcmp(call.results.Data(), placeholder, sizeof placeholder) == 0,
                call, "an unreadable EEPROM left no placeholders");
      } else if (code != ResOk) {
        Require(AllZero(call.results, call.results.Size()), call,
                "a failed CCD-information request left its record unzeroed");
      }
      break;
    }
    case CmdCoolingStatus:
      if (code != ResOk) {
        Require(AllZero(call.results, sizeof(CoolingStatus)), call,
                "a failed cooling status left its record unzeroed");
      }
      break;
    case CmdQueryStatus:
    case CmdReadOffset:
      // Only these two codes promise an unchanged record. After any other failure its contents are
      // left unchecked.
      if (code == ResBadParameter || code == ResExposing) {
        Require(untouched, call, "a refused query wrote its result");
      }
      break;
    case CmdAuxSend:
    case CmdAuxStatus:
      if (code != ResOk) {
        Require(untouched, call, "a failed accessory command wrote its result word");
      }
      break;
    case CmdPortReadBits:
    case CmdPortReadWord:
      // Holds for success and failure alike. The rest of the record is not compared.
      Require(call.results.Null() || std::memcmp(call.results.Data(), results.data(), 2) == 0, call,
              "bytes 0-1 of the port result changed");
      break;
    case CmdReadoutLine:
    case CmdReadoutSubtract: {
      // For a summed readout even an A/D timeout must leave the line buffer unchanged. In the
      // other cases a timeout may leave part of a line behind, so the buffer is not checked then.
      const unsigned mode = call.params.Get<std::uint16_t>(2) & 0xFF;
      const bool summed = driverState.camera.cameraKind != KindLumio &&
                          driverState.camera.cameraKind != KindCorvaP &&
                          call.params.Get<std::uint16_t>(0) == 0 && (mode == 7 || mode == 8);
      if (code == ResExposing || code == ResBadParameter || (code == ResAdTimeout && summed)) {
        Require(untouched, call, "a refused or failed readout wrote the line buffer");
      }
      break;
    }
    default:
      Require(untouched, call, "a command wrote a record it does not fill");
      break;
  }
}

void CheckScopeRecords(const Call& call, const std::vector<std::uint8_t>& params,
                       const std::vector<std::uint8_t>& results, bool ran) {
  const int code = call.code;
  // Telescope commands have no counterpart to EncodedInPlace, so the parameters must come back
  // byte for byte, whatever the result.
  Require(call.params.Equals(params), call, "the parameter record changed");
  const bool untouched = call.results.Equals(results);
  if (!ran) {
    Require(untouched, call, "a refused call wrote its result record");
    return;
  }
  switch (call.command) {
    case ScopeCmdDriverInfo:
      if (code == ResOk) {
        CheckDriverInfo(call);
      } else {
        Require(untouched, call, "refused driver information wrote its record");
      }
      break;
    case ScopeCmdLink:
      if (code != ResOk) {
        Require(untouched, call, "a failed telescope link wrote its result");
      } else if (!call.results.Null()) {
        Require(call.results.Get<std::uint16_t>(0) == 7, call,
                "the telescope link result is not 7");
      }
      break;
    default:
      // ResRxTimeout and ResChecksum are missing from this set on purpose of the check: after them
      // the result record may hold reply bytes, so it is not compared.
      if (Allowed(Codes({ResBadCommand, ResBadParameter, ResTxTimeout, ResNak, ResCan, ResBadReply,
                         ResBadLength, ResNoScope}),
                  code)) {
        Require(untouched, call, "a failed exchange stored reply data");
      }
      break;
  }
}

std::int32_t Invoke(const Call& call) {
  // Nullness is taken from the record's flag. An empty record passes its real non-null pointer, so
  // the driver sees a record that exists but has no bytes.
  void* params = call.params.Null() ? nullptr : call.params.Data();
  void* results = call.results.Null() ? nullptr : call.results.Data();
  if (call.scope) {
    switch (call.entry) {
      case Entry::kPlain:
        return OrxDrvCommand(call.argument, params, results);
      case Entry::kNr:
        return NROrxDrvCommand(call.argument, params, results);
      case Entry::kMutexed:
        return NRMutexedOrxDrvCommand(call.argument, params, results);
    }
  }
  switch (call.entry) {
    case Entry::kPlain:
      return DuzUruCommand(call.argument, params, results);
    case Entry::kNr:
      return NRDuzUruCommand(call.argument, params, results);
    case Entry::kMutexed:
      return NRMutexedDuzUruCommand(call.argument, params, results);
  }
  return 0;
}

// The code behind what an entry point returned; -1 when the value is not one
// the entry point can return at all.
int CodeOf(const Call& call, std::int32_t returned) {
  switch (call.entry) {
    case Entry::kPlain:
      // Only the low 16 bits are used, read as signed. A value of 0xFFFF there gives -1, which
      // MakeCall rejects.
      return static_cast<std::int16_t>(returned);
    case Entry::kNr:
      // Success stays 0 and a failure must lie above the offset. The offset plus 5 gives code 5,
      // while a bare 5, or the offset alone, gives -1.
      return returned == 0 ? 0 : returned > CORVA_NR_OFFSET ? returned - CORVA_NR_OFFSET : -1;
    case Entry::kMutexed: {
      // Only the low 16 bits are decoded for this entry point, so whatever the upper half holds
      // has no effect on the checks.
      const auto low = static_cast<std::uint16_t>(returned);
      return low == 0 ? 0 : low > CORVA_NR_OFFSET ? low - CORVA_NR_OFFSET : -1;
    }
  }
  return -1;
}

// The first byte sets the shape of the call: bits 0-1 the entry point, bit 2 the telescope, and
// the upper five bits two special cases, 30 for the small entry points and 31 for a camera command
// already running. For example, 0xF9 is an NR camera call made while another one runs.
void MakeCall(ByteStream& stream, const AccessCount& accesses, const CallLimits& limits) {
  const std::uint8_t how = stream.Byte();
  if ((how >> 3) == 30) {
    // The small entry points: no port, no driver state. A process alone (and
    // these targets attach none) takes no mutex; an entered mutex is released.
    const std::uint64_t before = accesses();
    const std::int32_t entered = NRDuzUruEnterMutex(stream.Byte());
    if (entered == 1) {
      NRDuzUruReleaseMutex();
    }
    if (NRDuzUruGetDllVersion() != 100 || (entered != 0 && entered != 1) || accesses() != before) {
      std::fprintf(stderr, "fuzz check failed: the version or mutex entry points\n");
      std::abort();
    }
    return;
  }
  Call call;
  call.scope = (how & 4) != 0;
  // Values 0 and 3 both select the plain entry point, so it is drawn twice as often as either of
  // the others.
  call.entry = (how & 3) == 1 ? Entry::kNr : (how & 3) == 2 ? Entry::kMutexed : Entry::kPlain;
  call.anotherRunning = (how >> 3) == 31;
  const std::uint8_t number = stream.Byte();
  std::uint32_t argument = 0;
  // Most numbers are folded into a small range around the real commands: 70 stays 70 for the
  // telescope and becomes 6 for the camera. From 0xF0 up a full word is used, which reaches
  // far-off and negative commands.
  if (number < 0xF0) {
    argument = call.scope ? number % 96u : number % 32u;
  } else {
    argument = stream.Word();
    if (number >= 0xF8) {
      argument |= std::uint32_t{stream.Word()} << 16;  // only the low 16 bits count
    }
  }
  call.argument = static_cast<std::int32_t>(argument);
  // Sign matters: an argument of 0x0001FFFF gives command -1, and the guards and range tests work
  // on that signed value.
  call.command = static_cast<std::int16_t>(argument & 0xFFFF);
  const std::uint8_t pointers = stream.Byte();
  if (call.scope) {
    BuildScope(call, stream, pointers);
  } else {
    BuildCamera(call, stream, pointers, limits);
  }

  bool silent = false;
  const CodeSet allowed = call.scope ? ScopeCodes(call, silent) : CameraCodes(call, silent);
  const bool ran = !silent;
  // Copied after the builders have stored their pointers and before the driver runs, so that any
  // later difference comes from the call.
  const std::vector<std::uint8_t> params = call.params.Copy();
  const std::vector<std::uint8_t> results = call.results.Copy();
  const std::vector<std::uint8_t> data = call.data.Copy();

  if (call.anotherRunning) {
    // Setting the flag by hand imitates a command on another thread. It has to be cleared again
    // after the check, or the next call would be refused as busy.
    driverState.camera.busy = 1;
  }
  // Nothing but Invoke may stand between the two readings of the counter, or foreign port accesses
  // would be blamed on the call.
  const std::uint64_t before = accesses();
  const std::int32_t returned = Invoke(call);
  const std::uint64_t touched = accesses() - before;
  call.code = CodeOf(call, returned);

  if (call.anotherRunning) {
    Require(driverState.camera.busy == 1, call,
            "a refused call cleared the running command's busy flag");
    driverState.camera.busy = 0;
  } else {
    Require(driverState.camera.busy == 0, call, "busy is set after the call");
  }
  Require(call.code >= 0, call, "the NR entry point did not add 1000");
  Require(Allowed(allowed, call.code), call, "a result code this command cannot end with");
  // Works in one direction only: a refused call must not touch a port, but a call that ran is free
  // to touch none.
  Require(!silent || touched == 0, call, "a call refused before it ran touched a port");
  Require(call.data.Equals(data), call, "the bytes the record points to changed");
  if (call.scope) {
    CheckScopeRecords(call, params, results, ran);
  } else {
    CheckCameraRecords(call, params, results, ran);
  }
}

}  // namespace

// Never fails: what the stream lacks is filled with zeros and the position moves only by the bytes
// really taken. Asking for 4 bytes when only 0x7A is left gives 7A 00 00 00.
void ByteStream::Fill(void* to, std::size_t count) {
  auto* bytes = static_cast<std::uint8_t*>(to);
  const std::size_t available = Remaining() < count ? Remaining() : count;
  // The guard keeps memcpy from being called with a null source, which is undefined even for zero
  // bytes.
  if (available != 0) {
    std::memcpy(bytes, data_ + at_, available);
  }
  std::memset(bytes + available, 0, count - available);
  at_ += available;
}

SplitInput Split(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return {};
  }
  // The first two bytes give the length of the first stream, little-endian and capped at what
  // follows them. In a 10-byte input, 03 00 gives streams of 3 and 5 bytes, and FF FF gives 8 and
  // 0.
  const std::size_t calls = std::min<std::size_t>(data[0] | std::size_t{data[1]} << 8, size - 2);
  return {ByteStream(data + 2, calls), ByteStream(data + 2 + calls, size - 2 - calls)};
}

void ResetDriver() { ResetDriverState(); }

// Emptiness is tested only between calls. A call that runs out of bytes halfway is completed with
// zeros and still made.
void MakeCalls(ByteStream& calls, int most, const AccessCount& accesses, const CallLimits& limits) {
  for (int i = 0; i < most && !calls.Empty(); ++i) {
    MakeCall(calls, accesses, limits);
  }
}

// The position in a table is the command number, so a row inserted or removed shifts all the rows
// after it. Refused numbers need no row: they fall through to the last return.
ScopeRow ScopeRowFor(int command) {
  // Payload bytes and reply of commands 1 to 56 and 64.
  static constexpr ScopeRow kRows[] = {
      {0, 18},
      {8, kScopeAck},
      {0, kScopeAck},
      {0, 2},
      {2, 4},
      {8, kScopeAck},  // 1-6
      {0, kScopeAck},
      {10, kScopeAck},
      {0, kScopeAck},
      {8, kScopeAck},
      {2, kScopeAck},  // 7-11
      {2, kScopeAck},
      {4, kScopeAck},
      {2, kScopeAck},
      {0, kScopeAck},
      {2, kScopeAck},  // 12-16
      {kScopeVariable, kScopeAck},
      {2, kScopeAck},
      {6, kScopeAck},
      {0, 2},
      {0, kScopeAny},  // 17-21
      {0, 24},
      {kScopeVariable, kScopeAck},
      {6, kScopeAny},
      {0, 2},
      {4, kScopeAck},  // 22-26
      {20, kScopeAck},
      {0, 26},
      {0, 2},
      {0, 12},
      {4, kScopeAck},
      {0, 4},
      {4, kScopeAck},  // 27-33
      {0, 4},
      {0, 36},
      {0, 34},
      {0, 44},
      {24, kScopeAck},  // 34-38
  };
  static constexpr ScopeRow kRows48[] = {
      {0, kScopeAny}, {kScopeVariable, kScopeAck},
      {6, kScopeAck}, {0, 2},
      {2, kScopeAck},  // 48-52
      {0, 2},         {2, kScopeAck},
      {0, kScopeAck}, {10, kScopeAck},  // 53-56
  };
  // The first table starts at command 1 and the second at 48: command 5 reads row 4, which is {2,
  // 4}, and command 50 reads row 2 of the second, {6, kScopeAck}. These bounds must change
  // together with the tables, or the lookup would read past their ends.
  if (command >= 1 && command <= 38) {
    return kRows[command - 1];
  }
  if (command >= 48 && command <= 56) {
    return kRows48[command - 48];
  }
  if (command == ScopeCmdRaw) {
    return {kScopeVariable, kScopeAny};
  }
  return {0, kScopeRefused};
}

}  // namespace corva::fuzz
