/*
 * Finds the number of a camera kind from its letter, word, constant or decimal number, comparing
 * without regard to case; a word that fits no entry of Kinds() gives nullopt.
 */
#include "kinds.h"

#include <string>

#include "corva/camera.h"

namespace corva::tools {

std::optional<int> KnownKind(std::string_view word) {
  for (const KindNames& k : Kinds()) {
    const int number = static_cast<int>(k.kind);
    if (EqualNoCase(word, k.letter) || EqualNoCase(word, k.word) || EqualNoCase(word, k.constant) ||
        word == std::to_string(number)) {
      return number;
    }
  }
  return std::nullopt;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, so the result does not depend on the locale.
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace corva::tools
