// The tools' command lines on CLI11, with the tools' own words for a
// mistake: "-o needs a file name", "--help takes no value", "unknown option
// '--frobnicate' (see --help)".
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace corva::tools {

// A value an option cannot take, thrown by the option's callback with the
// whole message.
class OptionMistake : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CommandLineWords {
  // What each option that takes a value needs, by its long name:
  // {"--output", "a file name"}.
  std::map<std::string, std::string> needs;
  // The message for an argument that is no option of the program.
  std::function<std::string(const std::string& argument)> stray;
};

// Parses the arguments after the program name; empty on success, else the
// mistake. Options and flags spelled with "=value" keep CLI11's rules
// except that a flag takes no value.
std::string ParseCommandLine(CLI::App& app, const std::vector<std::string>& arguments,
                             const CommandLineWords& words);

// The tools' help layout on CLI11's formatter: no help flag of CLI11's own
// (the tools declare theirs), option names in a column `column` wide, and
// the options' descriptions as written, a line break in one continuing under
// the column. A `usage` given stands for CLI11's one-line usage.
void UseHelpLayout(CLI::App& app, std::size_t column = 27, std::string usage = {});

}  // namespace corva::tools
