// Checks of a client's new values against the property they are for, made
// before anything (the base class or ours) applies them. Each gives the
// reason the values are refused, naming the limit, or nothing when they may
// be applied.
#pragma once

#include <indipropertynumber.h>
#include <indipropertyswitch.h>
#include <indipropertytext.h>

#include <cstddef>
#include <optional>
#include <string>

namespace corva::indi {

// The longest text the driver takes; longer ones are refused before they
// are stored or echoed.
inline constexpr std::size_t kLongestText = 1024;

// Every member named must be one of the property's, and the switches it
// leaves On must keep the property's rule (one of many: exactly one).
std::optional<std::string> CheckSwitches(const INDI::PropertySwitch& p, const ISState* states,
                                         char* names[], int n);
// Every member named must be one of the property's, and every value finite
// and within the member's range (where it has one).
std::optional<std::string> CheckNumbers(const INDI::PropertyNumber& p, const double values[],
                                        char* names[], int n);
// Every member named must be one of the property's, and no text longer than
// kLongestText.
std::optional<std::string> CheckTexts(const INDI::PropertyText& p, char* texts[], char* names[],
                                      int n);

// "%g" of a number, for messages.
std::string NumberText(double v);

}  // namespace corva::indi
