/*
 * Maps between kind numbers and their names through one constant table, which both lookups scan
 * from the top. FindKind returns a pointer into that table, valid for the whole run.
 */
#include "kinds.h"

#include <array>
#include <string>

#include "corvaa32.h"

namespace corva::tools {
namespace {

constexpr std::array<KindNames, 4> kKinds{{
    {KindCorvaA, "A", "corva-a", "KindCorvaA"},
    {KindCorvaB, "B", "corva-b", "KindCorvaB"},
    {KindLumio, "Lumio", "lumio", "KindLumio"},
    {KindCorvaP, "P", "corva-p", "KindCorvaP"},
}};

}  // namespace

const KindNames* FindKind(int kind) {
  for (const KindNames& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

std::optional<int> KnownKind(std::string_view word) {
  for (const KindNames& k : kKinds) {
    // The number is compared as text, so a leading zero or a plus sign does not match.
    if (EqualNoCase(word, k.letter) || EqualNoCase(word, k.name) || EqualNoCase(word, k.constant) ||
        word == std::to_string(k.kind)) {
      return k.kind;
    }
  }
  return std::nullopt;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only, independent of the locale.
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace corva::tools
