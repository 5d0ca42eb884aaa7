/*
 * Turns query strings and form bodies into typed parameters, and answers into JSON or binary
 * bodies. Split cuts the text into decoded pairs, Parameters looks them up by name, and the typed
 * readers give back either a value or the Answer::Bad that becomes an HTTP 400. On the way out
 * both image writers take pixels stored row by row and send them column by column. Nothing is kept
 * between calls, apart from the pairs inside a Parameters object.
 */
#include "protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "kinds.h"

namespace corva::alpaca {
namespace {

using tools::EqualNoCase;

// Cuts first and decodes afterwards, so an encoded %26 or %3D stays part of its name or value.
// Empty items are dropped and a name without '=' gets an empty value: "a=1&&b" gives a="1" and
// b="". Just the first '=' divides, so "k=x=y" gives k="x=y".
std::vector<std::pair<std::string, std::string>> Split(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> items;
  while (!text.empty()) {
    const std::size_t amp = text.find('&');
    const std::string_view item = text.substr(0, amp);
    if (!item.empty()) {
      const std::size_t eq = item.find('=');
      items.emplace_back(UrlDecode(item.substr(0, eq)), eq == std::string_view::npos
                                                            ? std::string()
                                                            : UrlDecode(item.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return items;
}

// Writes the low byte first whatever the host's byte order: 44 becomes 2C 00 00 00. The caller
// must leave four bytes from `at` on.
void Put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::size_t kHeader = 44;
constexpr std::uint32_t kInt32 = 2;
constexpr std::uint32_t kUInt16 = 8;

std::vector<std::uint8_t> Header(std::uint32_t error, std::uint32_t client, std::uint32_t server,
                                 std::uint32_t rank, std::uint32_t x, std::uint32_t y,
                                 std::size_t extra) {
  std::vector<std::uint8_t> out(kHeader + extra, 0);
  Put32(out, 0, 1);  // metadata version
  Put32(out, 4, error);
  Put32(out, 8, client);
  Put32(out, 12, server);
  Put32(out, 16, static_cast<std::uint32_t>(kHeader));
  // Two element types: the image counts as 32-bit integers for the client, while its pixels travel
  // as unsigned 16-bit values, half the size.
  Put32(out, 20, kInt32);
  Put32(out, 24, kUInt16);
  Put32(out, 28, rank);
  Put32(out, 32, x);
  Put32(out, 36, y);
  Put32(out, 40, 0);
  return out;
}

}  // namespace

std::string UrlDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // Without two hex digits after it, a '%' is kept as it stands, as in "%4" at the end or
      // "%zz". The digit checks also keep std::stoi from throwing.
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() &&
               std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Parameters Parameters::FromQuery(std::string_view query) {
  Parameters p;
  p.items_ = Split(query);
  p.anyCase_ = true;
  return p;
}

Parameters Parameters::FromForm(std::string_view body) {
  Parameters p;
  p.items_ = Split(body);
  return p;
}

// The first of several equal names wins. A name present without a value gives an empty string, not
// nullopt.
std::optional<std::string> Parameters::Get(std::string_view name) const {
  for (const auto& [key, value] : items_) {
    if (anyCase_ ? EqualNoCase(key, name) : key == name) return value;
  }
  return std::nullopt;
}

Parsed::Of<long long> IntegerParameter(const Parameters& p, std::string_view name) {
  std::optional<std::string> text = p.Get(name);
  if (!text) return {std::nullopt, Answer::Bad("missing parameter " + std::string(name))};
  long long value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  // The whole text must be used up, so "12x" is refused, as are a leading space, a leading '+' and
  // a number too large for long long.
  if (ec != std::errc() || ptr != end || text->empty()) {
    return {std::nullopt, Answer::Bad(std::string(name) + " is not an integer: '" + *text + "'")};
  }
  return {value, {}};
}

Parsed::Of<double> NumberParameter(const Parameters& p, std::string_view name) {
  std::optional<std::string> text = p.Get(name);
  if (!text) return {std::nullopt, Answer::Bad("missing parameter " + std::string(name))};
  char* end = nullptr;
  const double value = std::strtod(text->c_str(), &end);
  // Comparing with the string's true end also refuses text with a zero byte inside, such as a
  // decoded "1%002". The isfinite test turns away "nan", "inf" and overflows such as "1e999".
  if (text->empty() || end != text->c_str() + text->size() || !std::isfinite(value)) {
    return {std::nullopt, Answer::Bad(std::string(name) + " is not a number: '" + *text + "'")};
  }
  return {value, {}};
}

Parsed::Of<bool> BooleanParameter(const Parameters& p, std::string_view name) {
  std::optional<std::string> text = p.Get(name);
  if (!text) return {std::nullopt, Answer::Bad("missing parameter " + std::string(name))};
  if (EqualNoCase(*text, "true")) return {true, {}};
  if (EqualNoCase(*text, "false")) return {false, {}};
  return {std::nullopt, Answer::Bad(std::string(name) + " is not a boolean: '" + *text + "'")};
}

std::string JsonBody(const Answer& a, std::uint32_t client, std::uint32_t server) {
  nlohmann::ordered_json body;
  // Without a value the key is left out altogether, rather than sent as null.
  if (a.value) body["Value"] = *a.value;
  body["ClientTransactionID"] = client;
  body["ServerTransactionID"] = server;
  body["ErrorNumber"] = a.error;
  body["ErrorMessage"] = a.message;
  return body.dump();
}

std::vector<std::uint8_t> ImageBytesBody(const Answer& a, std::uint32_t client,
                                         std::uint32_t server) {
  if (a.pixels) {
    const auto w = static_cast<std::size_t>(a.width);
    const auto h = static_cast<std::size_t>(a.height);
    std::vector<std::uint8_t> out = Header(0, client, server, 2, static_cast<std::uint32_t>(w),
                                           static_cast<std::uint32_t>(h), 2 * w * h);
    std::uint8_t* p = out.data() + kHeader;
    const std::vector<std::uint16_t>& rows = *a.pixels;
    // Walks x outside and y inside over row-ordered pixels. For width 3 and height 2 it reads
    // indices 0, 3, 1, 4, 2, 5, and the body is 44 + 12 = 56 bytes. The vector must hold at least
    // width times height values.
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t y = 0; y < h; ++y) {
        const std::uint16_t v = rows[y * w + x];
        *p++ = static_cast<std::uint8_t>(v & 0xFF);
        *p++ = static_cast<std::uint8_t>(v >> 8);
      }
    }
    return out;
  }
  // An error has rank 0 and no dimensions; the message follows the header without a terminating
  // zero, its length being whatever remains of the body.
  std::vector<std::uint8_t> out =
      Header(static_cast<std::uint32_t>(a.error), client, server, 0, 0, 0, a.message.size());
  std::memcpy(out.data() + kHeader, a.message.data(), a.message.size());
  return out;
}

std::string ImageArrayJson(const std::vector<std::uint16_t>& rows, int width, int height,
                           std::uint32_t client, std::uint32_t server) {
  // Written by hand: a full frame is some ten megabytes of numbers.
  std::string out;
  const auto w = static_cast<std::size_t>(width);
  const auto h = static_cast<std::size_t>(height);
  // A pixel takes at most five digits and a comma, hence six bytes each. For the same reason
  // to_chars can't run out of room in the eight-byte buffer, and its error code isn't looked at.
  out.reserve(64 + w * h * 6);
  out += "{\"Type\":2,\"Rank\":2,\"Value\":[";
  char number[8];
  for (std::size_t x = 0; x < w; ++x) {
    out += x == 0 ? "[" : ",[";
    for (std::size_t y = 0; y < h; ++y) {
      if (y != 0) out += ',';
      auto [end, ec] = std::to_chars(number, number + sizeof number, rows[y * w + x]);
      out.append(number, end);
    }
    out += ']';
  }
  out += "],\"ClientTransactionID\":" + std::to_string(client) +
         ",\"ServerTransactionID\":" + std::to_string(server) +
         ",\"ErrorNumber\":0,\"ErrorMessage\":\"\"}";
  return out;
}

}  // namespace corva::alpaca
