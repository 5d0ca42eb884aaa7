// A one-line progress bar on a terminal.
#pragma once

#include <cstdio>
#include <string>

namespace corva::capture {

class ProgressBar {
 public:
  // Draws nothing unless enabled; a bar for a stream that is no terminal
  // would fill log files with carriage returns.
  // `decimals`: how the figures are written ("1.5/3.0 s", "12/1020 lines").
  ProgressBar(std::FILE* stream, std::string label, double total, std::string unit, int decimals,
              bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void Update(double done);
  // Draws the bar full and ends its line.
  void Finish();

  // The text of the bar at a given point, without the carriage return.
  static std::string Render(const std::string& label, double done, double total,
                            const std::string& unit, int decimals, int width);

 private:
  std::FILE* stream_;
  std::string label_;
  double total_;
  std::string unit_;
  int decimals_;
  bool enabled_;
  bool finished_ = false;
  int lastPermille_ = -1;
};

// Whether a stream is a terminal.
bool IsTerminal(std::FILE* stream);

}  // namespace corva::capture
