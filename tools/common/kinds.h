// The camera kinds by the words the tools take for them (the names are the
// camera layer's: corva::Kinds()).
#pragma once

#include <optional>
#include <string_view>

namespace corva::tools {

// The kind a command-line word names, in any case: by its letter, its name,
// its constant or its number. Nothing for a word that names none of the four.
std::optional<int> KnownKind(std::string_view word);

bool EqualNoCase(std::string_view a, std::string_view b);

}  // namespace corva::tools
