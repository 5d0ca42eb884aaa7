/*
 * Tests a client's message against the property as it stands and words the first problem found as
 * a sentence for the client. The checks of switches, numbers and texts each run CheckNames first
 * and look at the values only once it passes. Nothing is stored and the property is left
 * unchanged, so applying the values is up to the caller.
 */
#include "client_checks.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace corva::indi {
namespace {

// A member's name as a client sent it, cut short for a message.
std::string Quoted(const char* name) {
  if (name == nullptr) return "(none)";
  const std::size_t length = strnlen(name, 64);
  std::string text(1, '"');
  text.append(name, length);
  text += '"';
  if (length == 64) text += "...";
  return text;
}

// Once this returns nullopt, names[0] to names[n - 1] are non-null and findWidgetByName finds each
// of them; the callers' loops rely on that.
template <typename Property>
std::optional<std::string> CheckNames(const Property& p, char* names[], int n) {
  if (n <= 0) return std::string(p.getName()) + ": the message names no member.";
  for (int i = 0; i < n; ++i) {
    if (names[i] == nullptr || p.findWidgetByName(names[i]) == nullptr) {
      return Quoted(names[i]) + " is not a member of " + p.getName() + ".";
    }
  }
  return std::nullopt;
}

}  // namespace

std::string NumberText(double v) {
  // Ten significant digits keep 1234567 readable, where plain %g would give 1.23457e+06.
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

std::optional<std::string> CheckSwitches(const INDI::PropertySwitch& p, const ISState* states,
                                         char* names[], int n) {
  if (auto problem = CheckNames(p, names, n)) return problem;
  // The states the property would have: a one-of-many message replaces
  // them all, any other changes the members it names.
  const bool replaces = p.getRule() == ISR_1OFMANY;
  std::vector<bool> on(p.size());
  // With A On, a message of only B On leaves one switch On under ISR_1OFMANY, but two under
  // ISR_ATMOST1, which is refused unless it also turns A Off.
  for (std::size_t i = 0; i < p.size(); ++i) on[i] = !replaces && p[i].getState() == ISS_ON;
  for (int k = 0; k < n; ++k) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      // If a name comes twice, its last state counts.
      if (std::strcmp(p[i].getName(), names[k]) == 0) on[i] = states[k] == ISS_ON;
    }
  }
  std::size_t count = 0;
  for (const bool b : on) count += b ? 1 : 0;
  if (p.getRule() == ISR_1OFMANY && count != 1) {
    return std::string(p.getName()) + ": exactly one switch must be On, the message leaves " +
           std::to_string(count) + ".";
  }
  if (p.getRule() == ISR_ATMOST1 && count > 1) {
    return std::string(p.getName()) + ": at most one switch may be On, the message leaves " +
           std::to_string(count) + ".";
  }
  return std::nullopt;
}

std::optional<std::string> CheckNumbers(const INDI::PropertyNumber& p, const double values[],
                                        char* names[], int n) {
  if (auto problem = CheckNames(p, names, n)) return problem;
  for (int k = 0; k < n; ++k) {
    const auto* w = p.findWidgetByName(names[k]);
    const double v = values[k];
    // This must come before the range test: comparisons with NaN are false, so NaN would pass it.
    if (!std::isfinite(v)) {
      return std::string(p.getName()) + "." + w->getName() + " must be a finite number.";
    }
    const double low = w->getMin();
    const double high = w->getMax();
    // A member whose minimum equals its maximum, such as 0 and 0, has no range.
    if (low < high && (v < low || v > high)) {
      return std::string(p.getName()) + "." + w->getName() + " = " + NumberText(v) +
             " is outside " + NumberText(low) + " to " + NumberText(high) + ".";
    }
  }
  return std::nullopt;
}

std::optional<std::string> CheckTexts(const INDI::PropertyText& p, char* texts[], char* names[],
                                      int n) {
  if (auto problem = CheckNames(p, names, n)) return problem;
  for (int k = 0; k < n; ++k) {
    // Looking one character past the limit tells 1024, accepted, from 1025, refused, without
    // scanning the rest.
    if (texts[k] == nullptr || strnlen(texts[k], kLongestText + 1) > kLongestText) {
      return std::string(p.getName()) + "." + names[k] + " is longer than " +
             std::to_string(kLongestText) + " characters.";
    }
  }
  return std::nullopt;
}

}  // namespace corva::indi
