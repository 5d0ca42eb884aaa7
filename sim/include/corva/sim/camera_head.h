// The camera head on the camera's parallel port: the latches that the PC
// strobes, the microcontroller behind the nibble handshake, and the CCDs with
// their clock drivers, serial registers and the A/D converter.
//
// What the head sees on its port:
// - Data register writes. Bits 4 to 6 name a latch group, bits 0 to 3 carry a
//   nibble; while bit 7 (the strobe) is 1 the addressed latch follows the
//   nibble. Group 0x00 holds the horizontal clocking mode (and the tracking
//   CCD's vertical phases), 0x10 the vertical phases, 0x20 a data nibble for
//   the microcontroller, 0x30 the control nibble, 0x60 the select nibble.
//   A byte with bit 7 clear selects what the status inputs show.
// - Status register reads, bits 3 to 7. While bit 1 of the control nibble is
//   set the microcontroller drives them: its handshake line on bit 7 and the
//   nibble it presents on bits 3 to 6. Otherwise the converter drives them:
//   the busy line on bit 7 and the A/D nibble chosen by the last select byte
//   (0x00, 0x10, 0x20, 0x30: bits 0-3 .. 12-15 of the A/D word) on bits 3 to 6.
//
// Control nibble: bit 0 is the PC's handshake bit (toggled once per nibble),
// bit 1 hands the status inputs to the microcontroller, bit 2 marks the start
// of a packet (the nibble 4 alone restarts the microcontroller's receiver) and
// also routes the pixel pulse to the tracking CCD, bit 3 is the pixel pulse.
// The control nibble 0 is the link's idle state: the microcontroller drops any
// exchange and lowers its handshake line.
//
// The CCDs (index 0: the imaging CCD, or the only CCD; index 1: the tracking
// CCD of the dual-CCD heads) are modelled from the clock codes:
// - Imaging CCD: group 0x10 phases 8, 9, 10, 9, 8 move one row into the serial
//   register (the step from 9 to 10 transfers). Group 0x00 sets what a pixel
//   pulse does: 8 a burst of ten pixels, 0, 4, 12 one pixel binned over 1, 2 or
//   3 columns.
// - Tracking CCD: group 0x00 bits 0 to 2 are its phases; the step from 7 to 6
//   (0x00:15 then 0x00:14) transfers one row, and entering phase 3 (0x00:11)
//   opens its serial register's dump gate, emptying the register. Bit 3 set
//   makes each tracking pulse (control 12 then 4) a burst of ten. Its serial
//   register delivers the image columns in reverse order (last column first,
//   after the leading dummy pixels).
// - Single-CCD heads: group 0x10 phases 6 then 4 transfer one row; entering
//   phase 2 empties the serial register. Group 0x00 bit 0 set makes each pulse
//   a burst of ten, otherwise a pulse clocks one pixel.
// - A head of another kind has the imaging CCD answer both the imaging and the
//   single-CCD codes (the driver clocks such a camera with both).
// Rows transferred without the register being emptied add up in it (on-chip
// vertical binning), up to the register's capacity.
//
// The converter works as a two-stage pipeline: every pulse starts the
// conversion of a pixel and latches the result of the pixel clocked two
// pulses earlier, so the A/D word read straight after a pulse belongs to the
// pixel clocked two pulses before it. The busy line is set by each pulse and
// stays set for the conversion (longer for binned pixels and much longer for
// a burst of ten). A/D words carry a bias level and Gaussian read noise from a
// precomputed, seeded table; the 12-bit converter of the Corva-P fills bits 0
// to 11 only (bits 12 to 15 carry SensorModel::upperBits).
//
// Exposures belong to the microcontroller: a start packet begins integration
// on its CCD for the time it carries (in corva::kExposureTimeUnit; the
// tracking CCD's time is limited to 16 bits), the status reply reports the
// CCD as exposing until that time has passed, and the end packet stops
// integration. On the dual-CCD heads the start's shutter code decides
// whether the shutter opens (corva::ShutterKeptClosed): kept closed, the CCD
// collects its dark current and hot pixels and no light. The single-CCD
// heads have no shutter.
// Charge integrates only while a CCD exposes and is added to whatever the CCD
// still holds (the driver clears before every start). It comes from a
// deterministic synthetic sky (Moffat-profile stars, sky background), or from
// an image the caller supplies, plus the sensor's dark current and hot pixels,
// and is clipped at the pixel's full well.
//
// Not thread-safe: the bench, its head and the driver run on one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "corva/sim/bench_options.h"
#include "corva/sim/device.h"

namespace corva::sim {

// Where the pixels of one CCD lie, in the order the CCD delivers them.
struct CcdLayout {
  int width = 0;           // image pixels per line
  int height = 0;          // image lines
  int topLines = 0;        // dummy lines ahead of the first image line
  int leadingPixels = 0;   // dummy pixels ahead of the first image pixel of a line
  int bottomLines = 0;     // dummy lines after the last image line
  int trailingPixels = 0;  // dummy pixels after the last image pixel
  // The pitch of the image pixels on the chip, in micrometres: what makes
  // the focal plane's motion this CCD's pixels.
  double pixelWidthMicrons = 9;
  double pixelHeightMicrons = 9;
  int TotalPixels() const { return leadingPixels + width + trailingPixels; }
  int TotalLines() const { return topLines + height + bottomLines; }
};

// The electrical and timing properties of one CCD and its converter. Charges
// and levels are in A/D units (ADU).
struct SensorModel {
  double bias = 1000;                  // converter output for an empty pixel
  double readNoise = 8;                // rms of the Gaussian read noise
  double fullWell = 64000;             // a pixel's capacity; charge beyond it is lost
  double serialFullWell = 130000;      // capacity of a serial register cell and of the summing well
  double darkRate = 0.5;               // dark current of every pixel, per second
  int hotPixels = 0;                   // pixels with a high dark current (20 to 2000 per second)
  int adcBits = 16;                    // 16, or 12 for the Corva-P's converter
  std::uint8_t upperBits = 0;          // bits 12 to 15 of a 12-bit converter's word
  std::uint64_t pixelBusyNs = 10'000;  // busy time of a one-pixel pulse
  std::uint64_t binColumnBusyNs = 1'000;  // extra busy time per further binned column
  std::uint64_t burstBusyNs = 30'000;     // busy time of a burst of ten
};

// The synthetic sky. Brightnesses are fractions of the sensor's full well
// collected per second, so every sensor sees a comparable scene.
struct SkyOptions {
  std::uint32_t seed = 1;    // stars and hot pixels; the same seed, the same sky
  int stars = -1;            // -1: one star per 1500 image pixels
  double fwhm = 2.8;         // star profile width, in pixels
  double moffatBeta = 3.0;   // Moffat profile exponent
  double background = 4e-4;  // sky background per pixel and second
  double brightest = 0.125;  // peak of the brightest star per second (saturates after 8 s)
};

// The charge an exposure left in a CCD's image area, in natural image order
// (line 0 first, column 0 first), before bias and noise, after the full-well
// clip.
struct ChargeImage {
  int width = 0;
  int height = 0;
  double seconds = 0;  // integration time
  std::vector<float> adu;
  float At(int x, int y) const {
    return adu[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
               static_cast<std::size_t>(x)];
  }
  // Sum over the w x h block at (x, y): what binning or summing that block
  // collects, before the serial register's and the converter's limits.
  double Sum(int x, int y, int w, int h) const;
};

// Counts of what the clocks did to one CCD since the head was made.
struct CcdCounters {
  std::uint64_t rowTransfers = 0;
  std::uint64_t pulses = 0;  // one-pixel (binned or not) pulses
  std::uint64_t bursts = 0;
  std::uint64_t conversions = 0;
  std::uint64_t registerDumps = 0;  // serial register emptied by its dump gate
};

// A packet the microcontroller took off the port, with what it answered.
struct PacketRecord {
  std::uint64_t time = 0;  // when its last nibble was taken
  std::uint8_t type = 0;
  bool headerOk = true;             // it started with 0xA, 0x5
  std::vector<std::uint8_t> data;   // the data bytes (PktAuxBytes: the count byte, then the bytes)
  std::vector<std::uint8_t> reply;  // the reply nibbles it prepared (none when it never answered)
  bool faulted = false;             // a LinkFault applied to it
};

// The cooler as the microcontroller regulates it. Temperatures are in the
// 12-bit units of the camera's readings; a higher reading is colder.
struct CoolingState {
  std::uint8_t mode = 0;       // 0 off, 1 regulating to setpoint, 2 fixed drive
  std::uint16_t setpoint = 0;  // 12-bit units, kept to 16 counts (and through fixed drive)
  std::uint8_t power = 0;      // cooler drive 0..255
  std::uint16_t readingA = 0;  // the sensor beside the CCD (lags readingB)
  std::uint16_t readingB = 0;  // the CCD's sensor, which the regulation holds at the setpoint
};

class CcdModel;
class Mount;

class CameraHead final : public PortDevice {
 public:
  // The head reads the bench's time from `clock`, which must outlive it.
  CameraHead(const VirtualClock& clock, int kind);
  ~CameraHead() override;
  CameraHead(const CameraHead&) = delete;
  CameraHead& operator=(const CameraHead&) = delete;

  // A strobe that leaves its latch as it was (the second strobe of every
  // latch write) and a status read of the converter are the common cases
  // and stay inline.
  void WriteData(std::uint8_t value) override {
    data_ = value;  // the PC's own data latch, which reads back
    if (present_ && (value & 0x80) != 0) {
      const auto group = static_cast<std::uint8_t>((value >> 4) & 7);
      const auto nibble = static_cast<std::uint8_t>(value & 0x0F);
      if (latches_[group] != nibble) {
        Latch(group, nibble);
      }
    }
  }
  void WriteControl(std::uint8_t value) override { controlRegister_ = value; }
  std::uint8_t ReadStatus() override {
    if (!present_ || (latches_[3] & 2) != 0 || stickAfterWords_ > 0) {
      return ReadStatusOther();
    }
    const bool busy = busyStuck_ || clock_.Nanoseconds() < busyUntil_;
    const unsigned shift = (data_ >> 2) & 0x0C;
    const unsigned nibble = (adWord_ >> shift) & 0x0F;
    return static_cast<std::uint8_t>((busy ? 0x80u : 0u) | (nibble << 3));
  }
  std::uint8_t ReadData() override { return data_; }

  int Kind() const { return kind_; }
  bool DualCcd() const { return dual_; }
  int CcdCount() const { return dual_ ? 2 : 1; }
  const CcdLayout& Layout(int ccd) const;
  static CcdLayout LayoutOf(int kind, int ccd);

  // An absent head: every status read gives `status` (an open port reads all
  // ones), and no latch takes a strobe.
  void SetPresent(bool present, std::uint8_t status = 0xFF) {
    present_ = present;
    absentStatus_ = status;
  }
  bool Present() const { return present_; }

  // ---- The microcontroller -------------------------------------------------

  // The version reply: kind code (top nibble: 0 dual-CCD, 1 Lumio, 3 Corva-P)
  // and the 12-bit firmware version.
  void SetFirmwareVersion(std::uint16_t version) {
    firmware_ = static_cast<std::uint16_t>(version & 0x0FFF);
  }
  std::uint16_t FirmwareVersion() const { return firmware_; }
  void SetVersionKindCode(std::uint8_t code) {
    versionKindCode_ = static_cast<std::uint8_t>(code & 0x0F);
  }
  std::uint8_t VersionKindCode() const { return versionKindCode_; }

  // The 32-byte EEPROM of a dual-CCD head (single-CCD heads have none and NAK
  // EEPROM requests). It starts valid (version 1, the kind, gains, a serial
  // text, a matching checksum); tests may change any byte. EEPROM write
  // requests store their byte.
  bool HasEeprom() const { return dual_; }
  std::array<std::uint8_t, 32>& Eeprom() { return eeprom_; }
  const std::array<std::uint8_t, 32>& Eeprom() const { return eeprom_; }
  void SetEepromByte(int address, std::uint8_t value) {
    eeprom_[static_cast<std::size_t>(address & 31)] = value;
  }
  void FixEepromChecksum();  // stores the checksum of bytes 2 to 31 in bytes 0-1
  static std::array<std::uint8_t, 32> DefaultEeprom(int kind);

  // The hold flag of the status reply (an accessory busy; holds a deferred
  // start back) and its status byte (7 to 11 in normal operation).
  void SetHold(bool hold) { hold_ = hold; }
  bool Hold() const { return hold_; }
  void SetStatusByte(std::uint8_t value) { statusByte_ = value; }
  std::uint8_t StatusByte() const { return statusByte_; }
  // Bits 5 and 6 of a single-CCD head's first status byte (the mode code).
  void SetModeBits(std::uint8_t bits) { modeBits_ = static_cast<std::uint8_t>(bits & 3); }

  // Accessory bytes: every message passed on, and the count the reply reports
  // (-1: the number of bytes taken; anything else: that value).
  const std::vector<std::vector<std::uint8_t>>& AuxMessages() const { return auxMessages_; }
  void SetAuxCountReply(int count) { auxCountReply_ = count; }

  // Outputs as the last PktControlOutputs left them (bits as the packet carries them).
  std::uint8_t Fan() const { return fan_; }
  std::uint8_t Shutter() const { return shutter_; }
  std::uint8_t Led() const { return led_; }
  // Relays and the pulse output at the present virtual time. Relay times are
  // hundredths of a second (times 16 with the scale flag); a pulse train lasts
  // its count times its period in milliseconds.
  bool RelayOn(int relay) const;
  bool PulsesRunning() const;
  std::uint8_t PulseCount() const { return pulseCount_; }

  // The cooler, brought up to the present virtual time.
  CoolingState Cooling();
  void SetAmbient(std::uint16_t reading);  // also puts both readings there

  // Exposure as the microcontroller times it (false for a CCD the head lacks).
  bool Exposing(int ccd) const;

  // Every packet received since the head was made (or since ClearPackets).
  const std::vector<PacketRecord>& Packets() const { return packets_; }
  void ClearPackets() { packets_.clear(); }

  void InjectFault(const LinkFault& fault) { faults_.push_back(fault); }
  void ClearFaults() { faults_.clear(); }
  // How long the microcontroller takes to answer a toggle of the PC's
  // handshake bit (taking a nibble, or presenting the next one).
  void SetResponseDelay(std::uint64_t nanoseconds) { responseDelay_ = nanoseconds; }

  // The nibble held in a latch group (0x00, 0x10, 0x20, 0x30, 0x60).
  std::uint8_t LatchNibble(std::uint8_t group) const { return latches_[(group >> 4) & 7]; }
  std::uint8_t ControlRegister() const { return controlRegister_; }

  // ---- The CCDs --------------------------------------------------------------

  void SetSensor(int ccd, const SensorModel& model);
  const SensorModel& Sensor(int ccd) const;
  double Bias(int ccd) const { return Sensor(ccd).bias; }
  double ReadNoise(int ccd) const { return Sensor(ccd).readNoise; }
  // Reseeds the read-noise table and starts it afresh.
  void SetNoiseSeed(std::uint64_t seed);

  void SetSky(int ccd, const SkyOptions& options);
  // Puts the telescope on a mount that moves the sky (both CCDs see the one
  // pointing) and that the relays move. Without one the sky stands still.
  void SetMount(const MountOptions& options);
  // The mount; nullptr without one.
  sim::Mount* MountModel() const { return mount_.get(); }
  // The scene as an image of `width` x `height` values in ADU collected per
  // second of exposure, natural image order. Pixel (x, y) of the image lands
  // on image pixel (x, y) of the CCD; what lies outside either is dropped or
  // left dark. Dark current and hot pixels still add.
  void SetImage(int ccd, int width, int height, std::vector<float> aduPerSecond);
  void UseSyntheticSky(int ccd);
  // What one second of exposure collects in the image area (scene, dark
  // current and hot pixels), natural image order.
  const std::vector<float>& RateImage(int ccd);

  // The charge the last exposure left in the image area (integrating an
  // exposure that is still running up to now). After LoadCharge, that charge.
  const ChargeImage& LastExposure(int ccd);
  // Empties the CCD and puts `adu` (width x height of the image area, natural
  // order) into its image area, as if an exposure had just left it there.
  void LoadCharge(int ccd, const std::vector<float>& adu);

  // The charge model's shortcuts (on by default), which give the same
  // results as working through every cell of the array at every row
  // transfer; off, for tests that compare the two. For every head at once.
  static void UseShortcuts(bool on);

  // A converter whose busy line never clears (SetBusyStuck(false) also
  // disarms StickBusyAfterWords).
  void SetBusyStuck(bool stuck) {
    busyStuck_ = stuck;
    stickAfterWords_ = 0;
  }
  // A busy line that sticks once `words` more A/D words have been read (a
  // word counts when its top nibble, select 0x30, is read): the sample read
  // last still comes through, the next wait for the converter never ends.
  // 0 disarms.
  void StickBusyAfterWords(int words) { stickAfterWords_ = words > 0 ? words : 0; }
  bool BusyStuck() const { return busyStuck_; }
  const CcdCounters& Counters(int ccd) const;
  // The last A/D word latched (the one the status inputs present).
  std::uint16_t AdWord() const { return adWord_; }

 private:
  enum class LinkState : std::uint8_t { kIdle, kReceiving, kAwaitTurnaround, kReplying, kSilent };

  // The status inputs while the microcontroller drives them, with the head
  // absent, or with a busy line armed to stick.
  std::uint8_t ReadStatusOther();
  // A strobe that changes the latch's nibble.
  void Latch(std::uint8_t group, std::uint8_t nibble);
  void OnControl(std::uint8_t previous, std::uint8_t control);
  void OnClockGroup(std::uint8_t previous, std::uint8_t nibble);
  void OnVerticalGroup(std::uint8_t previous, std::uint8_t nibble);
  void Pulse(bool tracking);
  std::uint8_t LinkStatus();
  // The nibble and line presented last show once their time has come.
  void SettleLine(std::uint64_t now);

  void StartPacket();
  void Toggle();
  void TakeNibble(std::uint8_t nibble);
  void ChooseFault(bool typed);
  void Present(std::uint8_t nibble, std::uint64_t delay);
  void Respond(std::uint64_t delay);
  void CompletePacket();
  void Execute(PacketRecord& record);
  void ReplyOneByte(std::uint8_t byte);  // one byte as two nibbles: ACK, NAK or a fault's
  void ReplyAck();
  void ReplyFrame(std::uint8_t type, const std::uint8_t* bytes, int count);
  void UpdateCooling();
  CcdModel& Ccd(int ccd) const;

  const VirtualClock& clock_;
  int kind_;
  bool dual_;
  bool present_ = true;
  std::uint8_t absentStatus_ = 0xFF;

  // Port and latches.
  std::uint8_t data_ = 0;
  std::uint8_t controlRegister_ = 0;
  std::array<std::uint8_t, 8> latches_{};

  // Converter.
  std::uint16_t adWord_ = 0;
  std::uint64_t busyUntil_ = 0;
  bool busyStuck_ = false;
  int stickAfterWords_ = 0;
  std::array<std::unique_ptr<CcdModel>, 2> ccds_;
  std::unique_ptr<sim::Mount> mount_;
  std::vector<float> noise_;   // unit Gaussian samples, shared by the CCDs
  bool imagingBurst_ = false;  // what the clock group asks of an imaging/single pulse
  int imagingBin_ = 1;
  bool imagingSingleCodes_ = false;  // the head decodes the single-CCD codes
  bool imagingImagingCodes_ = true;  // the head decodes the imaging codes

  // Microcontroller: the handshake.
  LinkState link_ = LinkState::kIdle;
  bool line_ = false;
  std::uint8_t nibble_ = 0;
  bool nextLine_ = false;
  std::uint8_t nextNibble_ = 0;
  std::uint64_t lineAt_ = 0;
  bool handshakeBit_ = false;
  std::uint64_t responseDelay_ = 3'000;
  std::array<std::uint8_t, 520> rx_{};
  int rxCount_ = 0;
  int rxExpected_ = 4;
  std::array<std::uint8_t, 16> tx_{};
  int txCount_ = 0;
  int txAt_ = 0;
  std::vector<LinkFault> faults_;
  bool faultChosen_ = false;
  LinkFault fault_;
  std::vector<PacketRecord> packets_;

  // Microcontroller: what it keeps.
  std::uint16_t firmware_ = 0x121;
  std::uint8_t versionKindCode_ = 0;
  std::array<std::uint8_t, 32> eeprom_{};
  bool hold_ = false;
  std::uint8_t statusByte_ = 9;
  std::uint8_t modeBits_ = 0;
  int auxCountReply_ = -1;
  std::vector<std::vector<std::uint8_t>> auxMessages_;
  std::uint8_t fan_ = 0;
  std::uint8_t shutter_ = 0;
  std::uint8_t led_ = 0;
  std::array<std::uint64_t, 4> relayUntil_{};
  std::uint64_t pulsesUntil_ = 0;
  std::uint8_t pulseCount_ = 0;
  std::uint8_t pulseCode_ = 0;
  CoolingState cooling_;
  std::uint16_t ambient_ = 0x600;
  std::uint64_t coolingAt_ = 0;
  double coolA_ = 0x600;
  double coolB_ = 0x600;
  double coolPower_ = 0;
};

}  // namespace corva::sim
