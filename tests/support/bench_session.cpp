/*
 * Drives a simulated camera through DuzUruCommand and checks the pixels it returns. A session must
 * be linked before it exposes, and Expose runs start, queries and end while advancing the bench
 * clock. ReadLine underlies both ReadFrame and WindowMatches, which stop at the first line that
 * fails. SharedSession keeps one session alive across tests, while UsePattern, UseDarkness and
 * BlockCharge supply scenes and expected charge.
 */
#include "bench_session.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "corvaa32.h"

namespace corva::test {

// Members initialise in declaration order, so bench exists before head refers to a camera on it
// and before use_ takes it.
BenchSession::BenchSession(int kind) : head(bench.AddCamera(kPort, kind)), use_(bench) {}

std::int16_t BenchSession::Link() {
  LinkParams params{0, kPort};
  LinkResult result{};
  return DuzUruCommand(CmdLink, &params, &result);
}

std::int16_t BenchSession::Start(std::uint16_t ccd, std::uint32_t time, std::uint16_t shutterCode) {
  StartParams params{ccd, time, 0, shutterCode};
  return DuzUruCommand(CmdStartExposure, &params, nullptr);
}

std::int16_t BenchSession::End(std::uint16_t endWord) {
  EndParams params{endWord};
  return DuzUruCommand(CmdEndExposure, &params, nullptr);
}

std::uint16_t BenchSession::Query(std::int16_t command, std::int16_t* result) {
  QueryParams params{command};
  // The status starts at 0, so a command that fails without filling it in returns 0; pass `result`
  // to tell that from a real status of 0.
  QueryResult status{0};
  const std::int16_t code = DuzUruCommand(CmdQueryStatus, &params, &status);
  if (result != nullptr) {
    *result = code;
  }
  return status.status;
}

std::int16_t BenchSession::Expose(std::uint16_t ccd, std::uint32_t hundredths,
                                  std::uint16_t shutterCode) {
  std::int16_t result = Start(ccd, hundredths, shutterCode);
  if (result != ResOk) {
    return result;
  }
  // Each CCD has two status bits, and both set means complete. For CCD 1, a status of 0x0C shifted
  // right by 2 gives 3.
  const unsigned shift = ccd == 0 ? 0 : 2;
  // Poll as an application would, some twenty times per exposure.
  const std::uint64_t step = sim::Milliseconds(std::max<std::uint32_t>(hundredths / 2, 1));
  // An exposure of 100 hundredths gives steps of 50 ms, so twenty steps cover it. The cap keeps a
  // CCD that never completes from hanging the test; ResExposing is then returned without an end
  // command.
  for (int query = 0; query < 1000; ++query) {
    const std::uint16_t status = Query(CmdStartExposure, &result);
    if (result != ResOk) {
      return result;
    }
    if (((status >> shift) & 3) == 3) {
      return End(ccd);
    }
    bench.Advance(step);
  }
  return ResExposing;
}

std::int16_t BenchSession::ReadLine(std::uint16_t ccd, std::uint16_t modeWord, std::int16_t start,
                                    std::int16_t length, std::vector<std::uint16_t>& pixels,
                                    const std::vector<std::uint16_t>* subtrahends) {
  ReadoutParams params{ccd, modeWord, start, length};
  // A negative length would become a huge size, so the buffer is clamped to empty while the
  // command still receives the length as given.
  pixels.assign(static_cast<std::size_t>(length > 0 ? length : 0), 0);
  if (subtrahends != nullptr) {
    // The subtract command shares one buffer for input and output: it goes in holding the
    // subtrahends, padded with zeros or cut to `length`, and is overwritten here so that the
    // caller's vector stays intact.
    pixels = *subtrahends;
    pixels.resize(static_cast<std::size_t>(length > 0 ? length : 0), 0);
  }
  return DuzUruCommand(subtrahends != nullptr ? CmdReadoutSubtract : CmdReadoutLine, &params,
                       pixels.data());
}

std::int16_t BenchSession::DumpLines(std::uint16_t ccd, std::uint16_t modeWord,
                                     std::int16_t lines) {
  DumpParams params{ccd, modeWord, lines};
  return DuzUruCommand(CmdDumpLines, &params, nullptr);
}

std::int16_t BenchSession::ReadFrame(std::uint16_t ccd, std::uint16_t modeWord, std::int16_t width,
                                     int lines, std::vector<std::vector<std::uint16_t>>& frame) {
  // All lines are created up front, so after a failure the frame keeps its full line count and the
  // lines not reached stay empty.
  frame.assign(static_cast<std::size_t>(lines > 0 ? lines : 0), {});
  for (std::vector<std::uint16_t>& line : frame) {
    const std::int16_t result = ReadLine(ccd, modeWord, 0, width, line);
    if (result != ResOk) {
      return result;
    }
  }
  return ResOk;
}

namespace {
std::unique_ptr<BenchSession>& Shared() {
  static std::unique_ptr<BenchSession> session;
  return session;
}
}  // namespace

BenchSession& SharedSession(int kind) {
  std::unique_ptr<BenchSession>& session = Shared();
  if (!session || session->head.Kind() != kind) {
    // The old session is destroyed before the new one is built. Otherwise two UsingMachine objects
    // would overlap and the older one would end last.
    session.reset();
    session = std::make_unique<BenchSession>(kind);
    // EXPECT is used because ASSERT cannot return from a function with a result; after a failed
    // link the caller still gets the session.
    EXPECT_EQ(session->Link(), ResOk);
  }
  return *session;
}

void DropSharedSession() { Shared().reset(); }

void UsePattern(sim::CameraHead& head, int ccd, float peak) {
  const sim::CcdLayout& layout = head.Layout(ccd);
  std::vector<float> rate(static_cast<std::size_t>(layout.width) *
                          static_cast<std::size_t>(layout.height));
  for (int y = 0; y < layout.height; ++y) {
    for (int x = 0; x < layout.width; ++x) {
      // With the default peak, one column adds 370 and one row 910, wrapping below 10000: x = 10,
      // y = 10 gives 1280 % 1000 = 280, so 2800.
      rate[static_cast<std::size_t>(y * layout.width + x)] =
          static_cast<float>((x * 37 + y * 91) % 1000) * peak / 1000.0f;
    }
  }
  head.SetImage(ccd, layout.width, layout.height, std::move(rate));
}

void UseDarkness(sim::CameraHead& head, int ccd) {
  const sim::CcdLayout& layout = head.Layout(ccd);
  // The vector's floats are value-initialised, so every rate is 0.
  head.SetImage(ccd, layout.width, layout.height,
                std::vector<float>(static_cast<std::size_t>(layout.width * layout.height)));
}

::testing::AssertionResult WindowMatches(BenchSession& session, std::uint16_t ccd,
                                         std::uint16_t modeWord, int start, int length, int lines,
                                         double tolerance,
                                         const std::function<double(int line, int k)>& expected) {
  std::vector<std::uint16_t> pixels;
  for (int line = 0; line < lines; ++line) {
    const std::int16_t result = session.ReadLine(ccd, modeWord, static_cast<std::int16_t>(start),
                                                 static_cast<std::int16_t>(length), pixels);
    if (result != ResOk) {
      return ::testing::AssertionFailure() << "line " << line << ": result " << result;
    }
    for (int k = 0; k < length; ++k) {
      const double value = pixels[static_cast<std::size_t>(k)];
      const double wanted = expected(line, k);
      // The negated comparison also fails a NaN, which `>` would let through.
      if (!(std::abs(value - wanted) <= tolerance)) {
        return ::testing::AssertionFailure() << "line " << line << ", pixel " << k << ": " << value
                                             << ", expected " << wanted << " +- " << tolerance;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

double BlockCharge(const sim::ChargeImage& image, int x, int y, int w, int h) {
  double sum = 0;
  // Clipping the block to the image keeps At within bounds: x = -2 with w = 4 sums columns 0 and 1
  // only, and a block wholly outside gives 0.
  for (int row = std::max(y, 0); row < std::min(y + h, image.height); ++row) {
    for (int column = std::max(x, 0); column < std::min(x + w, image.width); ++column) {
      sum += image.At(column, row);
    }
  }
  return sum;
}

}  // namespace corva::test
