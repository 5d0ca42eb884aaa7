// Temperature calibrations and the wall clock.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "corva/camera.h"

namespace corva {
namespace {

constexpr double kKelvinAt0C = 273.15;
constexpr double kKelvinAt25C = 298.15;
constexpr double kLargestReading = 0xFFFF;

// Refuses a value outside 0 to 65535 before rounding, because casting an out-of-range double to an
// integer is undefined. The check sees the unrounded value, so -0.3 is refused rather than rounded
// to 0.
std::optional<std::uint16_t> ToReading(double reading) {
  if (!std::isfinite(reading) || reading < 0 || reading > kLargestReading) return std::nullopt;
  return static_cast<std::uint16_t>(std::lround(reading));
}

// The steady clock's epoch is arbitrary, so a difference of two Now() values has a meaning but a
// single one has none. Changes to the system time do not disturb it.
class SteadyClock final : public CameraClock {
 public:
  Seconds Now() override {
    return std::chrono::duration_cast<Seconds>(std::chrono::steady_clock::now().time_since_epoch());
  }
  void Pause(Seconds span) override {
    if (span > Seconds(0)) std::this_thread::sleep_for(span);
  }
};

}  // namespace

std::shared_ptr<CameraClock> WallClock() { return std::make_shared<SteadyClock>(); }

ThermistorCalibration::ThermistorCalibration(Parameters p) : p_(p) {}

double ThermistorCalibration::Celsius(std::uint16_t reading) const {
  // The divider gives R = Rs * reading / (fullScale - reading); the ends of
  // the scale are a shorted or an open sensor.
  if (reading <= 0 || reading >= p_.fullScale) return std::nan("");
  const double r = p_.seriesOhms * reading / (p_.fullScale - reading);
  // The B-parameter equation. At r equal to R25 the logarithm is 0, so the result is 298.15 K, or
  // 25 C.
  const double kelvin = 1.0 / (1.0 / kKelvinAt25C + std::log(r / p_.r25Ohms) / p_.beta);
  return kelvin - kKelvinAt0C;
}

std::optional<std::uint16_t> ThermistorCalibration::Reading(double celsius) const {
  const double kelvin = celsius + kKelvinAt0C;
  // Written as a negated comparison so that NaN is refused together with temperatures at or below
  // absolute zero.
  if (!(kelvin > 0)) return std::nullopt;
  const double r = p_.r25Ohms * std::exp(p_.beta * (1.0 / kelvin - 1.0 / kKelvinAt25C));
  const double reading = p_.fullScale * r / (r + p_.seriesOhms);
  // Close to absolute zero the exponential overflows to infinity and the quotient becomes NaN,
  // which this form also refuses.
  if (!(reading < p_.fullScale)) return std::nullopt;
  return ToReading(reading);
}

std::string ThermistorCalibration::Describe() const {
  char text[200];
  std::snprintf(text, sizeof text,
                "NTC thermistor in a divider: R25 %.0f ohm, B %.0f K, series %.0f ohm, full "
                "scale %.0f",
                p_.r25Ohms, p_.beta, p_.seriesOhms, p_.fullScale);
  return text;
}

LinearCalibration::LinearCalibration(double offsetCelsius, double celsiusPerUnit)
    : offset_(offsetCelsius), slope_(celsiusPerUnit) {}

double LinearCalibration::Celsius(std::uint16_t reading) const {
  return offset_ + slope_ * reading;
}

std::optional<std::uint16_t> LinearCalibration::Reading(double celsius) const {
  // A flat line gives one temperature for every reading and has no inverse. Otherwise, with offset
  // -50 and slope 0.1, 0 C becomes reading 500.
  if (slope_ == 0) return std::nullopt;
  return ToReading((celsius - offset_) / slope_);
}

std::string LinearCalibration::Describe() const {
  char text[120];
  std::snprintf(text, sizeof text, "linear: %.4g C + %.6g C per unit", offset_, slope_);
  return text;
}

}  // namespace corva
