// The port traffic of every command whose work depends on the camera kind,
// on every kind: the link, the status query that fires or keeps a deferred
// start, the CCD information, an exposure of each CCD, the read offset, a
// line in every readout mode and a dump; and the link, the status query and
// the CCD information again on every kind linked after a dual-CCD kind that
// left a start deferred on either of its CCDs.
//
// Each step's traffic (bytes written with their port, the ports read, the
// result code) is folded into one hash. The expected hashes were recorded
// from the driver as it stood when each of these commands still branched on
// the kind number, the form whose traffic the camera heads were checked
// against; the kind records that replaced those branches must reproduce it
// byte for byte. `--print` writes the table anew.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corva/sim/bench.h"
#include "corvaa32.h"
#include "recording_machine.h"

namespace corva {
namespace {

constexpr std::uint16_t kCameraBase = 0x378;
constexpr std::uint16_t kEarlierBase = 0x278;
constexpr std::uint32_t kDeferBit = 0x80000000u;

struct StepHash {
  const char* scenario;
  const char* step;
  std::uint64_t hash;
};

// The recorded table.
const StepHash kExpected[] = {
#include "kind_traffic_expected.inc"
};

const char* KindName(int kind) {
  switch (kind) {
    case KindCorvaA:
      return "A";
    case KindCorvaB:
      return "B";
    case KindLumio:
      return "Lumio";
    case KindCorvaP:
      return "P";
    default:
      return "none";
  }
}

bool DualCcd(int kind) { return kind == KindCorvaA || kind == KindCorvaB; }

// FNV-1a over what the driver put on the wire and what it made of it.
class TrafficHash {
 public:
  void Add(std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
      hash_ ^= (value >> (8 * i)) & 0xFF;
      hash_ *= 0x100000001B3ull;
    }
  }
  std::uint64_t Value() const { return hash_; }

 private:
  std::uint64_t hash_ = 0xCBF29CE484222325ull;
};

class Scenario {
 public:
  // `kind` at the camera base; `earlier` (0: none) at another base, linked
  // first, with a deferred start of CCD `deferredCcd` left waiting.
  Scenario(int kind, int earlier, int deferredCcd) : use_(bench_) {
    bench_.AddCamera(kCameraBase, kind);
    name_ = std::string(KindName(kind));
    if (earlier != 0) {
      bench_.AddCamera(kEarlierBase, earlier);
      name_ += std::string(" after ") + KindName(earlier) + " deferring CCD " +
               std::to_string(deferredCcd);
    }
    bench_.Record(true);
    if (earlier != 0) {
      Step("earlier link", [] { return Link(kEarlierBase); });
      Step("earlier deferred start",
           [&] { return Start(static_cast<std::uint16_t>(deferredCcd), kDeferBit | 100); });
    }
    Step("link", [] { return Link(kCameraBase); });
    Step("deferred query", [] { return Query(); });
    for (std::int16_t request = 0; request < 4; ++request) {
      Step("ccd information " + std::to_string(request), [request] {
        CcdInfoParams params{request};
        static std::uint8_t result[sizeof(CcdInfo)];
        return DuzUruCommand(CmdCcdInfo, &params, result);
      });
    }
    // After another kind, what the link leaves and the waiting start are
    // what may differ; the rest of the commands run on a fresh link.
    if (earlier != 0) {
      return;
    }
    for (std::uint16_t ccd = 0; ccd < 2; ++ccd) {
      const std::string c = " of CCD " + std::to_string(ccd);
      Step("start" + c, [ccd] { return Start(ccd, 1); });
      Step("queries" + c, [&] {
        std::int16_t result = ResOk;
        for (int i = 0; i < 20 && result == ResOk; ++i) {
          bench_.Advance(sim::Milliseconds(5));
          result = Query();
        }
        return result;
      });
      Step("end" + c, [ccd] {
        EndParams params{ccd};
        return DuzUruCommand(CmdEndExposure, &params, nullptr);
      });
      Step("offset" + c, [ccd] {
        ReadOffsetParams params{ccd};
        ReadOffsetResult result{};
        return DuzUruCommand(CmdReadOffset, &params, &result);
      });
      for (int mode = 0; mode <= 8; ++mode) {
        Step("line in mode " + std::to_string(mode) + c, [ccd, mode] {
          const auto word =
              static_cast<std::uint16_t>(mode >= 3 && mode <= 5 ? 0x100 | mode : mode);
          ReadoutParams params{ccd, word, 2, 8};
          std::uint16_t pixels[8]{};
          return DuzUruCommand(CmdReadoutLine, &params, pixels);
        });
      }
      Step("dump" + c, [ccd] {
        DumpParams params{ccd, 0, 2};
        return DuzUruCommand(CmdDumpLines, &params, nullptr);
      });
    }
    if (DualCcd(kind)) {
      Step("own deferred start", [] { return Start(1, kDeferBit | 100); });
      Step("own deferred query", [] { return Query(); });
    }
  }

  const std::string& Name() const { return name_; }
  const std::vector<std::pair<std::string, std::uint64_t>>& Hashes() const { return hashes_; }

 private:
  static std::int16_t Link(std::uint16_t base) {
    LinkParams params{0, base};
    LinkResult result{};
    return DuzUruCommand(CmdLink, &params, &result);
  }
  static std::int16_t Start(std::uint16_t ccd, std::uint32_t time) {
    StartParams params{ccd, time, 0, 0};
    return DuzUruCommand(CmdStartExposure, &params, nullptr);
  }
  static std::int16_t Query() {
    QueryParams params{CmdStartExposure};
    QueryResult status{};
    const std::int16_t result = DuzUruCommand(CmdQueryStatus, &params, &status);
    return result != ResOk ? result : static_cast<std::int16_t>(status.status);
  }

  template <typename Command>
  void Step(const std::string& step, Command command) {
    bench_.ClearTraffic();
    const std::int16_t result = command();
    TrafficHash hash;
    hash.Add(static_cast<std::uint16_t>(result));
    const sim::PortEvent* last = nullptr;
    for (const sim::PortEvent& e : bench_.Traffic()) {
      const bool write = e.kind == sim::PortEvent::kOut;
      // A run of reads of one port is a wait: how long it lasts is the
      // device's timing, not the driver's.
      const bool repeated =
          !write && last != nullptr && last->kind == sim::PortEvent::kIn && last->port == e.port;
      last = &e;
      if (repeated) {
        continue;
      }
      hash.Add(std::uint64_t{write ? 1u : 2u} << 32 | std::uint64_t{e.port} << 8 |
               (write ? e.value : 0u));
    }
    hashes_.emplace_back(step, hash.Value());
  }

  sim::Bench bench_;
  test::UsingMachine use_;
  std::string name_;
  std::vector<std::pair<std::string, std::uint64_t>> hashes_;
};

struct ScenarioHashes {
  std::string name;
  std::vector<std::pair<std::string, std::uint64_t>> hashes;
};

std::vector<ScenarioHashes> AllScenarios() {
  std::vector<ScenarioHashes> all;
  auto run = [&all](int kind, int earlier, int deferredCcd) {
    const Scenario s(kind, earlier, deferredCcd);
    all.push_back({s.Name(), s.Hashes()});
  };
  const int kinds[] = {KindCorvaA, KindCorvaB, KindLumio, KindCorvaP};
  for (int kind : kinds) {
    run(kind, 0, 0);
    for (int earlier : kinds) {
      if (DualCcd(earlier)) {
        run(kind, earlier, 0);
        run(kind, earlier, 1);
      }
    }
  }
  return all;
}

TEST(KindTraffic, EveryKindDependentCommandSendsTheRecordedTraffic) {
  const std::vector<ScenarioHashes> all = AllScenarios();
  if (std::getenv("CORVA_PRINT_TRAFFIC") != nullptr) {
    for (const ScenarioHashes& s : all) {
      for (const auto& [step, hash] : s.hashes) {
        std::printf("{\"%s\", \"%s\", 0x%016llxull},\n", s.name.c_str(), step.c_str(),
                    static_cast<unsigned long long>(hash));
      }
    }
    return;
  }
  std::size_t compared = 0;
  for (const ScenarioHashes& sh : all) {
    const ScenarioHashes* s = &sh;
    for (const auto& [step, hash] : s->hashes) {
      const StepHash* want = nullptr;
      for (const StepHash& e : kExpected) {
        if (s->name == e.scenario && step == e.step) {
          want = &e;
        }
      }
      ASSERT_NE(want, nullptr) << s->name << ": " << step << " has no recorded traffic";
      EXPECT_EQ(hash, want->hash) << s->name << ": " << step;
      ++compared;
    }
  }
  EXPECT_EQ(compared, std::size(kExpected));
}

}  // namespace
}  // namespace corva
