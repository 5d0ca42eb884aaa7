// How the tools name a failure: a driver result code by its name, number
// and advice, any other error by its message.
#pragma once

#include <string>
#include <system_error>

namespace corva::tools {

// "ResNoCamera (1): no camera answered on the port: ..." for a driver
// result code; the message of anything else.
std::string FailureText(std::error_code error);

}  // namespace corva::tools
