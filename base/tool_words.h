// Words put on another program's command line. A tool reads a word that
// begins with "-" as an option wherever it stands, so an id, a name or a
// path that came from a package, a request or a tool's answer must never be
// one: a scene id "--log-file=x" in a package's metadata would otherwise
// choose where the tool writes its log.
#pragma once

#include <optional>
#include <string_view>

#include "base/errors.h"

namespace base::tool {

// TakenForOption: whether `word`, given to a tool as a positional word, could
// be read as an option: it begins with "-" once the blanks around it are
// trimmed (values that arrive in requests are trimmed before they are used).
bool TakenForOption(std::string_view word);

// RefuseOptionWord: nothing when `word` may be a positional word of a tool's
// command line; else "<what> must not begin with '-'". Every value from
// outside the program that becomes such a word passes this before any tool
// starts.
//
//   RefuseOptionWord("scene id", "--log-file=x")  ->  "scene id must not begin with '-'"
std::optional<Error> RefuseOptionWord(std::string_view what, std::string_view word);

}  // namespace base::tool
