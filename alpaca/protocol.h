// The Alpaca protocol's side of a request and of its answer: parameters as
// the standard reads them (a query's names in any case, a form body's in
// their own), the ASCOM error numbers, and the JSON and ImageBytes answers.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corva::alpaca {

// ASCOM's error numbers, in an HTTP 200 answer.
enum AscomError : int {
  kNoError = 0,
  kNotImplemented = 0x400,
  kInvalidValue = 0x401,
  kValueNotSet = 0x402,
  kNotConnected = 0x407,
  kInvalidOperation = 0x40B,
  kActionNotImplemented = 0x40C,
  kDriverError = 0x500,
};

class Parameters {
 public:
  // From a query string, names compared in any case.
  static Parameters FromQuery(std::string_view query);
  // From an application/x-www-form-urlencoded body, names as they stand.
  static Parameters FromForm(std::string_view body);
  std::optional<std::string> Get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> items_;
  bool anyCase_ = false;
};

std::string UrlDecode(std::string_view text);

// What a member answers: a value (or none, for a PUT), an ASCOM error, or a
// request that is no valid request at all (HTTP 400, with the reason).
struct Answer {
  std::optional<nlohmann::json> value;
  int error = kNoError;
  std::string message;
  std::optional<std::string> badRequest;
  // ImageArray's image: the server sends it as JSON or as ImageBytes.
  std::shared_ptr<const std::vector<std::uint16_t>> pixels;
  int width = 0;
  int height = 0;

  static Answer Of(nlohmann::json v) {
    Answer a;
    a.value = std::move(v);
    return a;
  }
  static Answer Done() { return {}; }
  static Answer Error(int number, std::string text) {
    Answer a;
    a.error = number;
    a.message = std::move(text);
    return a;
  }
  static Answer Bad(std::string reason) {
    Answer a;
    a.badRequest = std::move(reason);
    return a;
  }
};

// Typed parameters: nullopt and the answer to give when missing or not of
// the type (HTTP 400).
struct Parsed {
  template <typename T>
  struct Of {
    std::optional<T> value;
    Answer bad;
  };
};
Parsed::Of<long long> IntegerParameter(const Parameters& p, std::string_view name);
Parsed::Of<double> NumberParameter(const Parameters& p, std::string_view name);
Parsed::Of<bool> BooleanParameter(const Parameters& p, std::string_view name);

// The JSON body of an answer, transaction numbers included.
std::string JsonBody(const Answer& a, std::uint32_t clientTransaction,
                     std::uint32_t serverTransaction);
// The ImageBytes body: the 44-byte header, then the image's pixels (x
// outer, y inner) as unsigned 16-bit values, or the error's message.
std::vector<std::uint8_t> ImageBytesBody(const Answer& a, std::uint32_t clientTransaction,
                                         std::uint32_t serverTransaction);
// The same as ImageArray's JSON value: Type 2, Rank 2, x outer.
std::string ImageArrayJson(const std::vector<std::uint16_t>& rows, int width, int height,
                           std::uint32_t clientTransaction, std::uint32_t serverTransaction);

}  // namespace corva::alpaca
