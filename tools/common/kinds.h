// The four camera kinds by the names the tools take and print for them.
#pragma once

#include <optional>
#include <string_view>

namespace corva::tools {

struct KindNames {
  int kind;                   // the kind number the camera reports
  std::string_view letter;    // "A"
  std::string_view name;      // "corva-a"
  std::string_view constant;  // "KindCorvaA", as corvaa32.h names it
};

// The names of a kind the driver supports; null for any other number.
const KindNames* FindKind(int kind);

// The kind a command-line word names, in any case: by its letter, its name,
// its constant or its number. Nothing for a word that names none of the four.
std::optional<int> KnownKind(std::string_view word);

bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace corva::tools
