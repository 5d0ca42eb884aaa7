// One CCD of the camera head: its charge array, serial register, output
// pipeline and exposure. The clocking steps are inline: the head calls them
// for every pixel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "corva/sim/camera_head.h"
#include "corva/sim/mount.h"

namespace corva::sim {

inline constexpr std::uint32_t kNoiseTableBits = 17;
inline constexpr std::uint32_t kNoiseTableMask = (1u << kNoiseTableBits) - 1;

// Fills `table` with unit Gaussian samples drawn from `seed`.
void FillNoiseTable(std::vector<float>& table, std::uint64_t seed);

class CcdModel {
 public:
  CcdModel(const CcdLayout& layout, const SensorModel& sensor, const SkyOptions& sky, bool reversed,
           const std::vector<float>& noise, std::uint32_t noiseStart);

  const CcdLayout& Layout() const { return layout_; }
  const SensorModel& Sensor() const { return sensor_; }
  void SetSensor(const SensorModel& sensor);
  void SetSky(const SkyOptions& sky);
  void SetImage(int width, int height, std::vector<float> aduPerSecond);
  void UseSyntheticSky();
  void RestartNoise(std::uint32_t start) { noiseIndex_ = start & kNoiseTableMask; }
  // The mount that carries the telescope (nullptr: the sky stands still).
  // The CCD's pixel pitch, from its layout, turns the focal plane's
  // micrometres into its pixels.
  void SetMount(Mount* mount) { mount_ = mount; }
  const std::vector<float>& Rate();

  // ---- Clocking ---------------------------------------------------------------

  // Moves the next row of the array into the serial register, adding to what
  // the register holds.
  void TransferRow(std::uint64_t now) {
    if (exposing_) {
      Integrate(now);
    }
    ++counters_.rowTransfers;
    if (nextRow_ >= totalLines_) {
      return;  // the array is empty from here on
    }
    // A row that holds no charge adds nothing to cells that already keep
    // within the register's capacity: a clear of an empty array is cheap.
    if (!(fastPaths && nextRow_ >= chargedRows_ && registerWithinCapacity_)) {
      const float* row = &rows_[static_cast<std::size_t>(nextRow_) * total_];
      float* cell = &register_[head_];
      const float capacity = static_cast<float>(sensor_.serialFullWell);
      for (std::size_t p = 0; p < total_; ++p) {
        cell[p] = std::min(cell[p] + row[p], capacity);
      }
      registerWithinCapacity_ = true;
    }
    ++nextRow_;
  }

  // The register's dump gate: everything in it drains away.
  void DumpRegister() {
    std::fill(register_.begin(), register_.end(), 0.0f);
    head_ = 0;
    ++counters_.registerDumps;
  }

  // One pulse of `columns` (1 to 3) binned pixels; returns the A/D word it
  // latches, the conversion of the pixel clocked two pulses before.
  std::uint16_t Pulse(int columns) {
    float charge = TakePixel();
    for (int i = 1; i < columns; ++i) {
      charge += TakePixel();
    }
    charge = std::min(charge, static_cast<float>(sensor_.serialFullWell));
    ++counters_.pulses;
    const std::uint16_t word = Convert(stage1_);
    stage1_ = stage0_;
    stage0_ = charge;
    return word;
  }

  // A burst of ten pixel clocks: the pipeline moves on by ten pixels.
  std::uint16_t Burst() {
    float last = 0;
    float second = 0;
    float third = 0;
    for (int i = 0; i < 10; ++i) {
      third = second;
      second = last;
      last = TakePixel();
    }
    ++counters_.bursts;
    // The first two pixels of the burst push out what the pipeline held.
    const std::uint16_t word = Convert(third);
    stage1_ = second;
    stage0_ = last;
    return word;
  }

  // ---- Exposure ---------------------------------------------------------------

  // With the shutter closed the CCD collects its dark current and hot
  // pixels, and no light.
  void StartExposure(std::uint64_t now, std::uint64_t duration, bool shutterOpen = true);
  void EndExposure(std::uint64_t now);
  bool Exposing(std::uint64_t now) const { return exposing_ && now < exposureEnd_; }
  // Adds the charge collected from the last integration up to `now`.
  void Integrate(std::uint64_t now);
  const ChargeImage& Truth(std::uint64_t now) {
    Integrate(now);
    if (truthStale_ || truth_.adu.empty()) {
      SnapshotTruth();
    }
    return truth_;
  }
  void LoadCharge(const std::vector<float>& adu);

  const CcdCounters& Counters() const { return counters_; }

  // The shortcuts that give the same results as working through every cell
  // (on unless a test compares the two): transfers of rows that hold no
  // charge, and the snapshot of the charge an exposure left, taken only when
  // it is asked for.
  static inline bool fastPaths = true;

 private:
  float TakePixel() {
    const float charge = register_[head_];
    if (++head_ == total_) {
      // Everything that was in the register has left it; what lies beyond
      // comes forward, and empty cells follow.
      std::copy(register_.begin() + static_cast<std::ptrdiff_t>(total_), register_.end(),
                register_.begin());
      std::fill(register_.begin() + static_cast<std::ptrdiff_t>(total_), register_.end(), 0.0f);
      head_ = 0;
    }
    return charge;
  }

  std::uint16_t Convert(float charge) {
    ++counters_.conversions;
    const float level = bias_ + charge + readNoise_ * noise_[noiseIndex_];
    noiseIndex_ = (noiseIndex_ + 1) & kNoiseTableMask;
    // Rounded to the nearest code and clipped to the converter's range: for
    // a value clamped to [0, adcMax_] (an integer) truncation is the floor.
    const float clipped = std::clamp(level + 0.5f, 0.0f, adcMax_);
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(clipped) | upperWord_);
  }

  std::size_t Column(int x) const {
    return static_cast<std::size_t>(layout_.leadingPixels +
                                    (reversed_ ? layout_.width - 1 - x : x));
  }
  void Compact();
  void SnapshotTruth();
  // The charge now in the image area is the exposure's: snapshot it, or note
  // that the snapshot is due. Nothing but an integration, a compaction (which
  // an integration follows) or loaded charge changes the array's contents, so
  // a snapshot taken later shows the same charge.
  void TruthChanged() {
    truthStale_ = true;
    if (!fastPaths) {
      SnapshotTruth();
    }
  }
  // The synthetic sky: its background, and its stars, which the mount moves.
  struct Star {
    double cx = 0;  // centre, in pixels of the image
    double cy = 0;
    double peak = 0;  // per second
    int radius = 0;   // of the square the star reaches
  };
  void RenderBackground(std::vector<float>& scene) const;
  void MakeStars();
  // Adds `star`, its centre moved by (dx, dy) pixels, times `weight`;
  // `fast` for the moving sky (see the .cpp).
  void Stamp(std::vector<float>& scene, const Star& star, double dx, double dy, double weight,
             bool fast) const;
  void RenderSky(std::vector<float>& scene);
  // Where the mount has moved the star images at `t`, in this CCD's pixels,
  // with this exposure's seeing.
  void StarShift(std::uint64_t t, double& dx, double& dy);
  // Light from [from, until) on a moving sky, `seconds` long, into the array.
  void IntegrateMoving(std::uint64_t from, std::uint64_t until, float seconds);

  CcdLayout layout_;
  SensorModel sensor_;
  SkyOptions sky_;
  bool reversed_;
  std::size_t total_;
  int totalLines_;

  // The array in transfer order (row 0 reaches the serial register first),
  // each row in the order the serial register delivers it. Rows before
  // nextRow_ have left the array.
  std::vector<float> rows_;
  int nextRow_ = 0;
  int chargedRows_ = 0;  // rows from here on hold no charge (0 in every cell)
  // The serial register: cell p (0 nearest the output) is register_[head_ + p].
  std::vector<float> register_;
  std::size_t head_ = 0;
  bool registerWithinCapacity_ = true;  // no cell holds more than serialFullWell
  float stage0_ = 0;                    // the pixel last clocked into the output node
  float stage1_ = 0;                    // the pixel being converted

  // Converter.
  const std::vector<float>& noise_;
  std::uint32_t noiseIndex_;
  float bias_;
  float readNoise_;
  float adcMax_;
  std::uint16_t upperWord_;

  // Scene.
  std::vector<Star> stars_;
  double alpha_ = 1;  // the stars' Moffat profile
  double beta_ = 3;
  bool customImage_ = false;
  int imageWidth_ = 0;
  int imageHeight_ = 0;
  std::vector<float> image_;
  std::vector<float> rate_;      // light, dark current and hot pixels, per second
  std::vector<float> darkRate_;  // dark current and hot pixels alone
  bool rateValid_ = false;

  // The moving sky.
  Mount* mount_ = nullptr;
  double jitterX_ = 0;  // this exposure's seeing, in pixels
  double jitterY_ = 0;
  std::vector<float>
      lightBase_;  // the background, dark current and hot pixels: the light less the stars
  std::vector<float> scratch_;

  // Exposure.
  bool exposing_ = false;
  bool shutterOpen_ = true;
  std::uint64_t exposureEnd_ = 0;
  std::uint64_t integratedUntil_ = 0;
  ChargeImage truth_;
  bool truthStale_ = false;
  CcdCounters counters_;
};

}  // namespace corva::sim
