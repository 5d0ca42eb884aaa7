// Priority of the timing-sensitive spans: the pixel-by-pixel readout of a
// line, the read of the running interval-timer counter in two halves, and the
// counting of counter reloads. Each span runs raised (real-time class,
// time-critical thread) and puts back on its end the priority the process and
// the calling thread had when it began, so no command leaves the process
// raised. Spans nest: an inner span puts back the raised priority of the outer.
#pragma once

#include <cstdint>

namespace corva {

struct PrioritySnapshot {
  std::uint32_t priorityClass;
  std::int32_t threadPriority;
};

// Notes the present priority and raises it.
PrioritySnapshot RaisePriority();
// Puts back the priority noted by RaisePriority.
void RestorePriority(const PrioritySnapshot& before);

// A span run raised: raises the priority where the guard is made and puts
// back what it noted where the guard goes, by whatever path the span ends.
class RaisedPriority {
 public:
  RaisedPriority() : before_(RaisePriority()) {}
  ~RaisedPriority() { RestorePriority(before_); }
  RaisedPriority(const RaisedPriority&) = delete;
  RaisedPriority& operator=(const RaisedPriority&) = delete;

 private:
  PrioritySnapshot before_;
};

}  // namespace corva
