#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

namespace corva::capture {
namespace {
constexpr int kBarWidth = 30;
constexpr std::size_t kLabelWidth = 8;
}  // namespace

bool IsTerminal(std::FILE* stream) { return isatty(fileno(stream)) == 1; }

ProgressBar::ProgressBar(std::FILE* stream, std::string label, double total, std::string unit,
                         int decimals, bool enabled)
    : stream_(stream),
      label_(std::move(label)),
      total_(total),
      unit_(std::move(unit)),
      decimals_(decimals),
      enabled_(enabled) {
  Update(0);
}

ProgressBar::~ProgressBar() {
  // A bar cut short by a failure still ends its line, so that the message
  // that follows starts on a line of its own.
  if (enabled_ && !finished_) std::fputc('\n', stream_);
}

std::string ProgressBar::Render(const std::string& label, double done, double total,
                                const std::string& unit, int decimals, int width) {
  double fraction = total > 0 ? std::clamp(done / total, 0.0, 1.0) : 1.0;
  int filled = static_cast<int>(std::lround(fraction * width));
  std::string text = label;
  // Labels of bars that follow each other line up.
  if (text.size() < kLabelWidth) text.append(kLabelWidth - text.size(), ' ');
  text += " [";
  text.append(static_cast<std::size_t>(filled), '#');
  text.append(static_cast<std::size_t>(width - filled), ' ');
  char tail[128];
  std::snprintf(tail, sizeof tail, "] %3d%% %.*f/%.*f %s", static_cast<int>(fraction * 100),
                decimals, std::min(done, total), decimals, total, unit.c_str());
  return text + tail;
}

void ProgressBar::Update(double done) {
  if (!enabled_ || finished_) return;
  int permille = total_ > 0 ? static_cast<int>(std::clamp(done / total_, 0.0, 1.0) * 1000) : 1000;
  // Redrawing only when the figure moves keeps a fast readout from spending
  // its time on the terminal.
  if (permille == lastPermille_) return;
  lastPermille_ = permille;
  std::fprintf(stream_, "\r%s", Render(label_, done, total_, unit_, decimals_, kBarWidth).c_str());
  std::fflush(stream_);
}

void ProgressBar::Finish() {
  if (!enabled_ || finished_) return;
  lastPermille_ = -1;
  Update(total_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
  finished_ = true;
}

}  // namespace corva::capture
