// The camera layer's guiding, outputs, cooling and accessories against the
// bench, and the telescope accessory through corva::Telescope.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "corva/camera.h"
#include "corva/sim/bench_camera.h"
#include "corva/sim/scope_accessory.h"
#include "corvaa32.h"
#include "driver_state.h"
#include "layer_camera.h"

namespace corva {
namespace {

using namespace std::chrono_literals;
using sim::BenchCamera;
using sim::BenchCameraOptions;

// Packet numbers that pick the relay and cooling settings out of the packets the head recorded, so
// the tests can check the bytes sent as well as the calls' results.
constexpr int kPktRelays = 4;
constexpr int kPktSetCooling = 2;

using test::PacketsOf;

std::unique_ptr<BenchCamera> Open(int kind) { return test::OpenLayerCamera(kind); }

using Bytes = std::vector<std::uint8_t>;

// The parameter is the camera kind, so the same pulse test runs on single-CCD and dual-CCD kinds
// alike.
class Guiding : public ::testing::TestWithParam<int> {};

TEST_P(Guiding, APulseRunsToItsEndOnTheCameraClock) {
  auto sim = Open(GetParam());
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  // Time is read from the camera's clock and not the host's, because the pulse runs on that clock.
  const double start = camera.clock().Now().count();
  ASSERT_FALSE(camera.StartGuide(GuidePulse::One(GuideDirection::kEast, 300ms)));
  // StartGuide returns while the pulse is still running, so the relay state and Guiding() must be
  // read before GuideWait. The array goes north, south, east, west, which puts east at index 2.
  Result<std::array<bool, 4>> on = camera.Relays();
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(*on, (std::array<bool, 4>{false, false, true, false}));
  Result<bool> guiding = camera.Guiding();
  ASSERT_TRUE(guiding);
  EXPECT_TRUE(*guiding);

  ASSERT_FALSE(camera.GuideWait());
  // The lower bound shows that GuideWait does not return early; the upper one leaves 0.7 s for the
  // commands around the pulse.
  EXPECT_GE(camera.clock().Now().count() - start, 0.3);
  EXPECT_LT(camera.clock().Now().count() - start, 1.0);
  EXPECT_FALSE(sim->head().RelayOn(2));
  // Relay times go out in counts of 10 ms, one byte per relay in the order of the array above: 300
  // ms east is 30 in the third byte.
  EXPECT_EQ(PacketsOf(sim->head(), kPktRelays), (std::vector<Bytes>{{0, 0, 30, 0, 0}}));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Guiding,
                         ::testing::Values(sim::kKindCorvaA, sim::kKindCorvaB, sim::kKindLumio,
                                           sim::kKindCorvaP));

// A relay's time is one byte of 10 ms counts, so a packet holds at most 2550 ms and a longer pulse
// has to be split over several packets.
TEST(CameraGuiding, LongPulsesGoOutInStretchesNoneCapped) {
  auto sim = Open(sim::kKindCorvaB);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  GuidePulse pulse;
  pulse[GuideDirection::kWest] = 6000ms;
  pulse[GuideDirection::kNorth] = 2600ms;
  const double start = camera.clock().Now().count();
  ASSERT_FALSE(camera.Guide(pulse));
  EXPECT_GE(camera.clock().Now().count() - start, 6.0);
  // West is 600 counts, sent as 255 + 255 + 90. North is 260 counts, sent as 255 + 5, and is 0 in
  // the third packet while west runs on.
  EXPECT_EQ(PacketsOf(sim->head(), kPktRelays),
            (std::vector<Bytes>{{255, 0, 0, 255, 0}, {5, 0, 0, 255, 0}, {0, 0, 0, 90, 0}}));
}

TEST(CameraGuiding, TimesGoToTheNearest10msAndNoneIsDropped) {
  auto sim = Open(sim::kKindCorvaA);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  GuidePulse pulse;
  // 4 ms would round to 0 counts, but a time above zero is raised to 1 so that the pulse is not
  // lost. 14 ms rounds down to 1, and 15 ms, the half, rounds up to 2.
  pulse[GuideDirection::kNorth] = 4ms;
  pulse[GuideDirection::kSouth] = 14ms;
  pulse[GuideDirection::kEast] = 15ms;
  ASSERT_FALSE(camera.Guide(pulse));
  // The same times as fractions of a second round as their milliseconds do,
  // whatever their binary fractions.
  GuidePulse seconds;
  seconds[GuideDirection::kNorth] = Seconds(0.004);
  seconds[GuideDirection::kSouth] = Seconds(0.014);
  seconds[GuideDirection::kEast] = Seconds(0.015);
  ASSERT_FALSE(camera.Guide(seconds));
  EXPECT_EQ(PacketsOf(sim->head(), kPktRelays),
            (std::vector<Bytes>{{1, 1, 2, 0, 0}, {1, 1, 2, 0, 0}}));
  // The other three directions still hold good times here, so one bad time refuses the whole
  // pulse. A negative time, a NaN and a time far too large for a count all give the same error,
  // and the packet count below stays at 2.
  for (Seconds bad : {Seconds(-0.001), Seconds(std::nan("")), Seconds(1e300)}) {
    pulse[GuideDirection::kWest] = bad;
    EXPECT_EQ(camera.Guide(pulse), Errc::kValueOutOfRange) << bad.count();
  }
  EXPECT_EQ(PacketsOf(sim->head(), kPktRelays).size(), 2u);
}

// The relays as the user wired them: a direction closes its mapped relay on
// the camera, and Relays() reports it by direction.
TEST(CameraGuiding, TheRelayMapPicksTheRelayOfEachDirection) {
  auto sim = Open(5);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  EXPECT_EQ(camera.relayMap(), RelayMap{});
  // A map must name four different relays from 0 to 3. These name relay 0 twice, relay 4 and relay
  // -1; a refused map leaves the one in force unchanged.
  for (const RelayMap bad :
       {RelayMap{{0, 0, 2, 3}}, RelayMap{{0, 1, 2, 4}}, RelayMap{{-1, 1, 2, 3}}}) {
    EXPECT_EQ(camera.SetRelayMap(bad), make_error_code(Errc::kValueOutOfRange));
  }
  EXPECT_EQ(camera.relayMap(), RelayMap{});
  // The reversed map sends north to relay 3. RelayOn counts relays on the camera while Relays()
  // answers by direction, so the same closed relay shows as 3 in one and as index 0 in the other.
  ASSERT_FALSE(camera.SetRelayMap(RelayMap{{3, 2, 1, 0}}));
  ASSERT_FALSE(camera.StartGuide(GuidePulse::One(GuideDirection::kNorth, 300ms)));
  EXPECT_TRUE(sim->head().RelayOn(3));
  for (int relay = 0; relay < 3; ++relay) EXPECT_FALSE(sim->head().RelayOn(relay)) << relay;
  Result<std::array<bool, 4>> on = camera.Relays();
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (std::array<bool, 4>{true, false, false, false}));
  ASSERT_FALSE(camera.GuideWait());
  EXPECT_FALSE(sim->head().RelayOn(3));
}

// The shutter code of each frame type, as the camera's own rule says.
TEST(CameraExposure, TheShutterRulePicksTheCodeOfEachFrameType) {
  auto sim = Open(5);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  EXPECT_EQ(camera.shutterRule(), ShutterRule{});
  // Codes run from 0 to 3, as they have two bits in the start packet; the 4 refuses the whole
  // rule.
  EXPECT_EQ(camera.SetShutterRule(ShutterRule{{0, 4, 2, 0}}),
            make_error_code(Errc::kValueOutOfRange));
  // Four different codes, so a mix-up between two frame types cannot pass. The rule is indexed in
  // the order of the frames array below: light 1, dark 3, bias 0, flat 2.
  ASSERT_FALSE(camera.SetShutterRule(ShutterRule{{1, 3, 0, 2}}));
  constexpr int kPktStart = 0;
  const FrameType frames[] = {FrameType::kLight, FrameType::kDark, FrameType::kBias,
                              FrameType::kFlat};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_FALSE(
        camera.StartExposure(Ccd::kImaging, ExposureRequest::Of(corva::Seconds(0.5), frames[i])));
    // The start packet is all this test looks at, so the exposure is aborted and not waited out.
    ASSERT_FALSE(camera.AbortExposure(Ccd::kImaging));
    const auto starts = PacketsOf(sim->head(), kPktStart);
    ASSERT_FALSE(starts.empty());
    // The shutter code sits in bits 2 and 3 of the packet's fourth byte; a dark's code 3 appears
    // there as 0x0C.
    EXPECT_EQ((starts.back()[3] >> 2) & 3, camera.shutterRule().code[i]) << i;
  }
  // A code the request names wins over the rule.
  ExposureRequest named = ExposureRequest::Of(corva::Seconds(0.5), FrameType::kDark);
  // The rule gives darks code 3, so a 0 in the packet can come only from the request: a named 0
  // counts as a choice, not as unset.
  named.shutterCode = 0;
  ASSERT_FALSE(camera.StartExposure(Ccd::kImaging, named));
  EXPECT_EQ((PacketsOf(sim->head(), kPktStart).back()[3] >> 2) & 3, 0);
}

TEST(CameraOutputs, FanShutterLedAndTheirStatus) {
  auto sim = Open(sim::kKindCorvaA);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  Outputs o;
  o.fan = false;
  o.shutter = 2;
  o.led = 3;
  ASSERT_FALSE(camera.SetOutputs(o));
  EXPECT_EQ(sim->head().Fan(), 0);
  EXPECT_EQ(sim->head().Shutter(), 2);
  EXPECT_EQ(sim->head().Led(), 3);
  ASSERT_FALSE(camera.SetFan(true));
  EXPECT_EQ(sim->head().Fan(), 1);
  EXPECT_EQ(sim->head().Led(), 3);  // the others as they were
  Result<OutputsStatus> status = camera.OutputsState();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->fanOn);
  EXPECT_EQ(status->shutterState, 2);
  EXPECT_EQ(status->ledState, 3);
  // A refused value must not reach the remembered outputs, because SetFan and its like send those
  // again for whatever they leave alone.
  EXPECT_EQ(camera.SetLed(4), Errc::kValueOutOfRange);
  EXPECT_EQ(camera.outputs().led, 3);
}

TEST(CameraOutputs, PulseTrainRunsForItsCountOfPeriods) {
  auto sim = Open(sim::kKindCorvaB);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  PulseTrain train;
  train.count = 5;
  train.width = std::chrono::milliseconds(100);
  train.period = std::chrono::milliseconds(400);
  ASSERT_FALSE(camera.StartPulses(train));
  Result<bool> running = camera.PulsesRunning();
  ASSERT_TRUE(running) << running.error().message();
  EXPECT_TRUE(*running);
  // Five periods of 400 ms last 2.0 s, so a pause of 2.5 s on the camera's clock takes the train
  // past its end.
  camera.clock().Pause(corva::Seconds(2.5));
  running = camera.PulsesRunning();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  train.count = 256;
  EXPECT_EQ(camera.StartPulses(train), Errc::kValueOutOfRange);
}

TEST(CameraAccessory, BytesAndMessagesPassThroughTheCamera) {
  auto sim = Open(sim::kKindCorvaB);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  const Bytes bytes{1, 2, 3};
  Result<int> taken = camera.SendAccessoryBytes(bytes);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(*taken, 3);
  ASSERT_FALSE(camera.AccessoryPosition(1, 2));
  ASSERT_FALSE(camera.AccessoryMode(0));
  // The raw bytes go out unframed. In the two messages the third byte counts the bytes between it
  // and the checksum, positions go high byte first, and the last byte is the sum of all before it:
  // A5 + 10 + 05 + 01 + 00 + 01 + 00 + 02 = BE.
  EXPECT_EQ(sim->head().AuxMessages(),
            (std::vector<Bytes>{{1, 2, 3},
                                {0xA5, 0x10, 0x05, 0x01, 0x00, 0x01, 0x00, 0x02, 0xBE},
                                {0xA5, 0x10, 0x02, 0x02, 0x03, 0xBC}}));
  EXPECT_EQ(camera.AccessoryMode(4), Errc::kValueOutOfRange);
  EXPECT_EQ(camera.SendAccessoryBytes(Bytes(256)).error(), Errc::kValueOutOfRange);
  // The position message is 9 bytes long, so a head that reports taking 8 makes the call fail with
  // the driver's mismatch error.
  sim->head().SetAuxCountReply(8);
  EXPECT_EQ(camera.AccessoryPosition(1, 2), DriverError(ResAuxMismatch));
  sim->head().SetHold(true);
  Result<bool> hold = camera.AccessoryHold();
  ASSERT_TRUE(hold);
  EXPECT_TRUE(*hold);
}

TEST(CameraCooling, RegulatesAndReportsRawUnitsWithoutACalibration) {
  auto sim = Open(sim::kKindCorvaB);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  sim->head().SetAmbient(0x700);
  ASSERT_FALSE(camera.Regulate(0x800));
  // Ten minutes on the camera's clock let the simulated CCD settle near the setpoint before it is
  // read.
  camera.clock().Pause(corva::Seconds(600));
  Result<CoolingStatus> s = camera.Cooling();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->regulating);
  // The setpoint is sent as the top 8 of its 12 bits. 0x800 has nothing in the low four, so it
  // comes back exactly.
  EXPECT_EQ(s->setpoint, 0x800);
  EXPECT_NEAR(s->ccdReading, 0x800, 32);
  EXPECT_GT(s->powerPercent, 0.0);
  EXPECT_LE(s->powerPercent, 100.0);
  EXPECT_FALSE(s->ccdCelsius);
  EXPECT_FALSE(s->ambientCelsius);
  EXPECT_EQ(camera.RegulateCelsius(-10), Errc::kNoCalibration);

  // Fixed power: mode 2 with the power, 0 to 255, in place of the setpoint.
  ASSERT_FALSE(camera.FixedCoolerPower(50));
  EXPECT_EQ(sim->head().Cooling().mode, 2);
  const Bytes fixed = PacketsOf(sim->head(), kPktSetCooling).back();
  EXPECT_EQ(fixed[0], 2);
  // 50 percent of 255 is 127.5, rounded up to 128. Read back, that is 50.2 percent, hence the
  // tolerance of 0.5 below.
  EXPECT_EQ(fixed[1], 128);
  Result<CoolingStatus> held = camera.Cooling();
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->regulating);
  EXPECT_NEAR(held->powerPercent, 50.0, 0.5);
  EXPECT_EQ(camera.FixedCoolerPower(101), Errc::kValueOutOfRange);
  ASSERT_FALSE(camera.CoolingOff());
  EXPECT_EQ(sim->head().Cooling().mode, 0);
}

TEST(CameraCooling, CelsiusComesFromTheCallersCalibrationOnly) {
  auto sim = Open(sim::kKindCorvaA);
  ASSERT_TRUE(sim);
  Camera& camera = sim->camera();
  sim->head().SetAmbient(0x700);
  // 20 C at the ambient reading, a degree colder for every 16 units.
  camera.SetTemperatureCalibration(
      std::make_shared<LinearCalibration>(20.0 + 0x700 / 16.0, -1.0 / 16.0));
  // Cooling has not been started, so the CCD is still at ambient: 0x700 is 1792, and 132 - 1792 /
  // 16 is 20.
  Result<CoolingStatus> s = camera.Cooling();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->ccdCelsius);
  EXPECT_DOUBLE_EQ(*s->ccdCelsius, 20.0);
  ASSERT_FALSE(camera.RegulateCelsius(-10.0));
  const std::vector<Bytes> settings = PacketsOf(sim->head(), kPktSetCooling);
  ASSERT_FALSE(settings.empty());
  // -10 C is 30 degrees, 480 units, above ambient: 0x8E0, sent as its top 8 bits.
  EXPECT_EQ(settings.back()[0], 1);
  EXPECT_EQ(settings.back()[1], 0x8E);
}

TEST(TemperatureCalibrations, ModelsRoundTripAndRefuseWhatTheyCannotPlace) {
  ThermistorCalibration thermistor({10000.0, 3950.0, 10000.0, 4096.0});
  EXPECT_NEAR(thermistor.Celsius(2048), 25.0, 1e-9);              // R = R25 halfway up the divider
  EXPECT_GT(thermistor.Celsius(1000), thermistor.Celsius(3000));  // colder reads higher
  for (double c : {-40.0, -10.0, 0.0, 25.0}) {
    std::optional<std::uint16_t> r = thermistor.Reading(c);
    // Reading gives a whole number, so the way back to Celsius is close but not exact.
    ASSERT_TRUE(r) << c;
    EXPECT_NEAR(thermistor.Celsius(*r), c, 0.1) << c;
  }
  // At either end of the divider, 0 or full scale, no finite resistance above zero fits the
  // reading, so the answer is NaN. Reading likewise returns nothing for -300 C, which is below
  // absolute zero.
  EXPECT_TRUE(std::isnan(thermistor.Celsius(0)));
  EXPECT_TRUE(std::isnan(thermistor.Celsius(4096)));
  EXPECT_FALSE(thermistor.Reading(-300.0));
  LinearCalibration linear(100.0, -0.05);
  EXPECT_DOUBLE_EQ(linear.Celsius(2000), 0.0);
  EXPECT_EQ(linear.Reading(0.0), 2000);
  // 200 C would need (200 - 100) / -0.05 = -2000, which an unsigned reading cannot hold.
  EXPECT_FALSE(linear.Reading(200.0));  // a negative reading
  EXPECT_NE(thermistor.Describe().find("3950"), std::string::npos);
}

TEST(Telescope, CommandsGoOutAsBytesAndRepliesComeBack) {
  ResetDriverState();
  // Telescope::Link takes no bench, so the bench and the accessory on its port must be in place
  // before the call.
  BenchCamera sim;
  sim::ScopeAccessory accessory(sim.bench().Clock());
  sim.bench().Attach(0x3BC, accessory);
  Result<Telescope> scope = Telescope::Link();
  ASSERT_TRUE(scope) << scope.error().message();

  Result<Bytes> probe = scope->Command(25, {});
  ASSERT_TRUE(probe) << probe.error().message();
  const Bytes& answer = accessory.Answers().back();
  // The accessory's own record of its answer is the reference: Command strips the four header
  // bytes and the two checksum bytes and returns what lies between.
  EXPECT_EQ(*probe, Bytes(answer.begin() + 4, answer.end() - 2));
  EXPECT_EQ(probe->size(), 2u);

  Result<Bytes> ack = scope->Command(2, Bytes(8, 0xFF));
  ASSERT_TRUE(ack) << ack.error().message();
  EXPECT_TRUE(ack->empty());
  // The frame is A5, the command, the length low byte first, the data, then a 16-bit sum of
  // everything before it, also low byte first. Here A5 + 02 + 08 is 0xAF and eight times 0xFF is
  // 0x7F8, together 0x8A7, sent as A7 08.
  EXPECT_EQ(accessory.Received().back().bytes, (Bytes{0xA5, 0x02, 0x08, 0x00, 0xFF, 0xFF, 0xFF,
                                                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xA7, 0x08}));

  ASSERT_TRUE(scope->Command(23, Bytes{1, 2, 3, 4, 5, 6, 7}));  // four prefix bytes, then data
  EXPECT_EQ(accessory.Received().back().bytes,
            (Bytes{0xA5, 23, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0xDF, 0x00}));

  // The reply to command 21 has no fixed length, so the caller must say how many bytes to expect;
  // without that the call is refused.
  EXPECT_EQ(scope->Command(21, {}).error(), Errc::kReplyLengthNeeded);
  accessory.SetNextAnyLength(5);
  Result<Bytes> any = scope->Command(21, {}, 5);
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_EQ(any->size(), 5u);

  // Two kinds of refusal: data that does not suit a known command gives the layer's own error, an
  // unknown command number the driver's.
  EXPECT_EQ(scope->Command(5, Bytes{1}).error(), Errc::kValueOutOfRange);
  EXPECT_EQ(scope->Command(39, {}).error(), DriverError(ResBadCommand));
  ASSERT_FALSE(scope->Reset());
  EXPECT_EQ(accessory.ResetPulses().size(), 1u);
  // The accessory is declared after sim and so is destroyed first; it is detached while both still
  // exist.
  sim.bench().Detach(0x3BC);
}

TEST(Telescope, LinkWithoutAnAccessoryIsNoScope) {
  ResetDriverState();
  BenchCamera sim;
  Result<Telescope> scope = Telescope::Link();
  EXPECT_EQ(scope.error(), DriverError(ResNoScope));
}

}  // namespace
}  // namespace corva
