// The simulated bench with the telescope accessory on port 0x378, for tests
// of the telescope link end to end.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.h"
#include "corva/sim/bench.h"
#include "corva/sim/scope_accessory.h"
#include "corvaa32.h"
#include "recording_machine.h"

namespace corva::test {

class ScopeBench : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kBase = 0x378;  // selector 2

  ScopeBench() : accessory(bench.Clock()), use_(bench) {
    bench.Attach(kBase, accessory);
    bench.Record(true);
  }

  std::int16_t Link(std::uint16_t selector = 2, std::uint16_t portBase = 0,
                    ScopeLinkResult* result = nullptr) {
    LinkParams params = {selector, portBase};
    return OrxDrvCommand(ScopeCmdLink, &params, result);
  }

  // Links and forgets the link's traffic.
  void LinkUp() {
    ASSERT_EQ(Link(), ResOk);
    Forget();
  }

  void Forget() {
    bench.ClearTraffic();
    accessory.ClearRecords();
  }

  // Bytes written to a data register since the traffic was last cleared.
  Bytes DataWrites(std::uint16_t base = kBase) const { return bench.Writes(base); }

  Bytes LastDataWrites(std::size_t count, std::uint16_t base = kBase) const {
    const Bytes writes = DataWrites(base);
    return writes.size() < count
               ? writes
               : Bytes(writes.end() - static_cast<std::ptrdiff_t>(count), writes.end());
  }

  // The data-register writes as the latch bytes they strobe (each one goes
  // out as b, b + 0x80, b + 0x80, b).
  Bytes Latches() const {
    const Bytes writes = DataWrites();
    Bytes latches;
    EXPECT_EQ(writes.size() % 4, 0u);
    for (std::size_t i = 0; i + 3 < writes.size(); i += 4) {
      EXPECT_EQ(writes[i + 1], writes[i] | 0x80) << "latch write " << i / 4;
      EXPECT_EQ(writes[i + 2], writes[i] | 0x80) << "latch write " << i / 4;
      EXPECT_EQ(writes[i + 3], writes[i]) << "latch write " << i / 4;
      latches.push_back(writes[i]);
    }
    return latches;
  }

  sim::Bench bench;
  sim::ScopeAccessory accessory;

 private:
  UsingMachine use_;
};

}  // namespace corva::test
