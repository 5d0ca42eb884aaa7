/*
 * Runs CLI11's parser and turns each exception it handles into one line of text, naming the option
 * as the user typed it. The help layout is set on the same app separately.
 */
#include "command_line.h"

#include <algorithm>

namespace corva::tools {
namespace {

// The spelling the user gave an option: the last argument that names it.
std::string Spelled(const CLI::Option& option, const std::vector<std::string>& arguments,
                    const std::string& fallback) {
  // Cutting at '=' lets "--output=x" match "--output". A joined form such as "-ofile" matches no
  // name and gets the fallback.
  for (auto a = arguments.rbegin(); a != arguments.rend(); ++a) {
    const std::string name = a->substr(0, a->find('='));
    if (option.check_name(name)) return name;
  }
  return fallback;
}

class Layout final : public CLI::Formatter {
 public:
  explicit Layout(std::string usage) : usage_(std::move(usage)) {}
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (usage_.empty()) return CLI::Formatter::make_usage(app, std::move(name));
    return usage_ + "\n";
  }

 private:
  std::string usage_;
};

}  // namespace

std::string ParseCommandLine(CLI::App& app, const std::vector<std::string>& arguments,
                             const CommandLineWords& words) {
  // CLI11's vector overload takes the arguments last first.
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  try {
    app.parse(reversed);
  } catch (const OptionMistake& mistake) {
    return mistake.what();
  } catch (const CLI::ExtrasError&) {
    // ExtrasError is itself a ParseError, so its handler has to come before the general one.
    const std::vector<std::string> extras = app.remaining();
    return words.stray(extras.empty() ? std::string() : extras.front());
  } catch (const CLI::ParseError& error) {
    // "--output: 1 required TEXT missing", "help was given a disallowed
    // flag override": the option comes first.
    const std::string what = error.what();
    // The first colon or space ends the name: "--output" from the first form, "help" from the
    // second, which then gains its dashes.
    std::string name = what.substr(0, std::min(what.find(':'), what.find(' ')));
    if (name.rfind("-", 0) != 0) name = "--" + name;
    const CLI::Option* option = app.get_option_no_throw(name);
    // Text that names no known option is passed on unchanged.
    if (option == nullptr) return what;
    const std::string spelled = Spelled(*option, arguments, name);
    if (option->get_expected_min() == 0) return spelled + " takes no value";
    // Looked up by the name from CLI11's message, not the typed one: "-o" still finds the entry
    // for "--output".
    const auto needs = words.needs.find(name);
    return spelled + " needs " + (needs != words.needs.end() ? needs->second : "a value");
  }
  return {};
}

void UseHelpLayout(CLI::App& app, std::size_t column, std::string usage) {
  // Called without a name, this removes CLI11's built-in help flag.
  app.set_help_flag();
  auto formatter = std::make_shared<Layout>(std::move(usage));
  formatter->column_width(column);
  formatter->label("OPTIONS", "options");
  app.formatter(formatter);
}

}  // namespace corva::tools
