/*
 * Answers an identification request from a record built locally and copied out whole, so a refused
 * request leaves the results untouched.
 */
#include "driver_info.h"

#include <cstring>

#include "corvaa32.h"

namespace corva {

namespace {
constexpr std::uint16_t kDriverVersion = 0x0256;  // 2.56, one decimal digit per nibble
constexpr char kDriverText[] = "DuzUru Ver 2.56WNT";
}  // namespace

std::int16_t GetDriverInfo(void* parameters, void* results) {
  DriverInfoParams request;
  std::memcpy(&request, parameters, sizeof request);
  if (request.request != 0) {
    return ResBadParameter;
  }
  DriverInfo info;
  std::memset(&info, 0, sizeof info);
  info.version = kDriverVersion;
  // sizeof counts the closing NUL, so 19 bytes go into the zeroed name.
  std::memcpy(info.name, kDriverText, sizeof kDriverText);
  info.finalWord = 0;
  std::memcpy(results, &info, sizeof info);
  return ResOk;
}

}  // namespace corva
