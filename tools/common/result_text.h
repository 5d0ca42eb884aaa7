// Names of the driver's result codes and what a user can do about each.
#pragma once

#include <cstdint>
#include <string_view>

namespace corva::tools {

// "ResBusy" for 22; "unknown result code" for numbers the driver does not use.
std::string_view ResultName(std::int16_t code);
// One sentence on what to check or try next.
std::string_view ResultAdvice(std::int16_t code);

}  // namespace corva::tools
