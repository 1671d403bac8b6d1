/*
 * Refuses a word that a tool would read as an option, after trimming the blanks around it.
 */
#include "base/tool_words.h"

#include <string>

#include "base/text.h"

namespace base::tool {

// Trimming first means " -x" is refused too.
bool TakenForOption(std::string_view word) { return text::TrimSpace(word).starts_with('-'); }

std::optional<Error> RefuseOptionWord(std::string_view what, std::string_view word) {
  if (!TakenForOption(word)) return std::nullopt;
  return Error(std::string(what) + " must not begin with '-'");
}

}  // namespace base::tool
