/*
 * Builds the printable text of an error, looking up name and advice only for codes of the driver's
 * category.
 */
#include "error_text.h"

#include "corva/camera.h"

namespace corva::tools {

std::string FailureText(std::error_code error) {
  if (error.category() != DriverCategory()) return error.message();
  return std::string(ResultName(error.value())) + " (" + std::to_string(error.value()) +
         "): " + std::string(ResultAdvice(error.value()));
}

}  // namespace corva::tools
