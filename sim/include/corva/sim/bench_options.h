// corva/sim/bench_options.h - what a program says about the simulated camera
// it opens: its kind, where it hangs, how its time runs, the light it sees
// and the faults of its link.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace corva::sim {

class Bench;
class CameraHead;

// Camera kinds as the driver knows them. Any other value makes a dual-CCD head
// whose EEPROM names that kind (and whose version reply names kind code 0).
inline constexpr int kKindCorvaA = 4;
inline constexpr int kKindCorvaB = 5;
inline constexpr int kKindLumio = 6;
inline constexpr int kKindCorvaP = 8;
// The kind a simulated camera is unless a program asks for another.
inline constexpr int kDefaultKind = kKindCorvaB;

// Faults of the microcontroller link, armed on the head with InjectFault. A
// fault applies to one packet (or several, see times): the packet count
// starts with the next packet. Faults without a type count every packet and
// are chosen when a packet starts; faults with a type count and are chosen
// when the packet's type nibble arrives. One fault at most applies to a
// packet: the first armed that matches, an untyped one chosen at the start
// winning over typed ones. Every matching fault counts the packet all the same.
//
// Faults that refuse the packet (kStall, kStallAt, kNoReply, NAK and CAN
// replies) keep the microcontroller from carrying it out; faults that garble
// the reply (another byte, nibble, type or length, a late or missing reply
// nibble) leave it carried out. A typed fault is chosen at the type nibble,
// so the packet nibbles it can reach start at nibble 3.
struct LinkFault {
  enum class Kind : std::uint8_t {
    kStall,        // takes no nibble (typed: none after the type nibble): ResTxTimeout
    kNoReply,      // takes the whole packet, then never answers: ResRxTimeout
    kReplyByte,    // answers the one byte `value` (two nibbles) in place of the ACK or frame
    kWrongType,    // the reply frame echoes the type `value`
    kWrongLength,  // the reply frame has the length nibble `value`, with that many data bytes
    kLateReply,    // reply nibble `nibble` (-1: every one) comes `delayNs` after the toggle it
                   // answers
    kLatePacket,   // packet nibble `nibble` (-1: every one) is taken `delayNs` after it was offered
    kStallAt,      // takes packet nibbles 0 to `nibble` - 1, then no more: ResTxTimeout
    kSilentAt,     // presents reply nibbles 0 to `nibble` - 1, then no more: ResRxTimeout
    kWrongNibble,  // reply nibble `nibble` is `value` (the other nibbles as they would be)
  };
  Kind kind = Kind::kStall;
  std::uint8_t value = 0;
  int nibble = -1;
  std::uint64_t delayNs = 0;
  int packetType = -1;  // -1: any packet
  int skip = 0;         // matching packets that pass unharmed first
  int times = 1;        // matching packets it applies to; -1: all from then on

  static LinkFault Stall() { return {Kind::kStall}; }
  static LinkFault NoReply() { return {Kind::kNoReply}; }
  static LinkFault ReplyByte(std::uint8_t byte) { return {Kind::kReplyByte, byte}; }
  static LinkFault Nak() { return ReplyByte(0x15); }
  static LinkFault Can() { return ReplyByte(0x18); }
  static LinkFault WrongType(std::uint8_t type) { return {Kind::kWrongType, type}; }
  static LinkFault WrongLength(std::uint8_t length) { return {Kind::kWrongLength, length}; }
  static LinkFault LateReply(std::uint64_t delayNs, int nibble = -1) {
    return {Kind::kLateReply, 0, nibble, delayNs};
  }
  static LinkFault LatePacket(std::uint64_t delayNs, int nibble = -1) {
    return {Kind::kLatePacket, 0, nibble, delayNs};
  }
  static LinkFault StallAt(int nibble) { return {Kind::kStallAt, 0, nibble}; }
  static LinkFault SilentAt(int nibble) { return {Kind::kSilentAt, 0, nibble}; }
  static LinkFault WrongNibble(int nibble, std::uint8_t value) {
    return {Kind::kWrongNibble, value, nibble};
  }

  LinkFault& OnType(int type) {
    packetType = type;
    return *this;
  }
  LinkFault& After(int packets) {
    skip = packets;
    return *this;
  }
  LinkFault& Times(int count) {
    times = count;
    return *this;
  }
};

// Which way a closed relay moves the mount.
enum class MountMotion : std::uint8_t { kNorth, kSouth, kEast, kWest };

// The telescope on its mount, in the bench's virtual time: how its pointing
// wanders off the sky and how the camera's relays bring it back. Offsets are
// arcseconds on the sky, along right ascension (positive westward) and
// declination (positive northward), from where the mount pointed at the
// bench's time 0. The stars on both CCDs of a head follow the one pointing:
// through the focal length onto the focal plane, turned by the camera's
// angle against the axes, then in each CCD's own pixels.
//
// The defaults are a good amateur mount, roughly polar-aligned; Still()
// stands the sky still, as a bench without a mount has it.
struct MountOptions {
  double focalLengthMm = 1000;           // the telescope's
  double driftRaArcsecPerSecond = 0.03;  // tracking drift on each axis
  double driftDecArcsecPerSecond = 0.02;
  double periodicErrorArcsec = 8;     // the worm's error on RA: amplitude
  double periodicErrorSeconds = 480;  // and period
  double randomWalkArcsec = 0.05;     // per axis, per square root of a second
  double seeingArcsec = 0.4;          // rms jitter of the star images, each exposure anew
  double guideRate = 0.5;             // fraction of sidereal while a relay is closed
  double rotationDegrees = 20;        // the camera's lines against the RA axis
  double decBacklashArcsec = 3;       // taken up when Dec motion reverses
  std::uint32_t seed = 1;             // the walk and the jitter
  // What each relay (0 to 3) moves: by default 0 north, 1 south, 2 east,
  // 3 west, as the camera layer's default relay map has the directions.
  std::array<MountMotion, 4> relays{MountMotion::kNorth, MountMotion::kSouth, MountMotion::kEast,
                                    MountMotion::kWest};

  static MountOptions Still() {
    MountOptions o;
    o.driftRaArcsecPerSecond = 0;
    o.driftDecArcsecPerSecond = 0;
    o.periodicErrorArcsec = 0;
    o.randomWalkArcsec = 0;
    o.seeingArcsec = 0;
    o.guideRate = 0;
    o.decBacklashArcsec = 0;
    return o;
  }
};

// The light falling on one CCD: ADU per second and unbinned pixel, rows
// first; negative and non-finite values count as none.
struct Scene {
  int ccd = 0;
  int width = 0;
  int height = 0;
  std::vector<float> aduPerSecond;
};

struct BenchCameraOptions {
  // One of the four kinds; any other number makes a head whose version
  // reply names no kind the driver supports, as a later camera would.
  int kind = kDefaultKind;
  // The base the head hangs on; the layer links with selector 1 to 3 for
  // 0x3BC, 0x378 and 0x278, and with the base itself otherwise.
  std::uint16_t port = 0x378;
  // How the bench's time runs: virtual (waits advance it at once), following
  // the wall clock, or paced: at the wall clock's rate while the camera
  // waits, with its port traffic running ahead of it (for a program that
  // people watch, such as an INDI driver: an exposure or a guide pulse takes
  // its real time, a full-frame readout far less than the wire's 30 s).
  bool wallClock = false;
  bool paced = false;          // with wallClock false
  std::optional<Scene> scene;  // else the synthetic sky
  // The telescope's mount; unset, the sky stands still.
  std::optional<MountOptions> mount;
  // Fault knobs, applied before the link.
  bool present = true;            // false: nothing answers on the port
  bool busyStuck = false;         // the converter's busy line never clears
  std::vector<LinkFault> faults;  // handshake and reply faults, in order
  // Anything else about the head or the bench, before the link.
  std::function<void(Bench&, CameraHead&)> adjust;

  static BenchCameraOptions Of(int kind) {
    BenchCameraOptions o;
    o.kind = kind;
    return o;
  }
};

}  // namespace corva::sim
