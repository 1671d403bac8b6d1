#include "internal/domain/title.h"

#include "base/text.h"

namespace workbench::domain {

base::Status ValidateTitle(std::string_view title) {
  if (base::text::TrimSpace(title).empty()) return base::Error("title cannot be empty");
  if (base::text::RuneCount(title) > 255) return base::Error("title cannot exceed 255 characters");
  return base::Status::Ok();
}

namespace {

bool isForbidden(char c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return false;
  }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

std::string NormalizeProjectFilename(std::string_view title) {
  // Forbidden characters first, so "a / b" keeps three underscores: the slash
  // is no longer a blank neighbour when the run of blanks is replaced.
  std::string out;
  out.reserve(title.size());
  bool inBlanks = false;
  for (char c : title) {
    if (isBlank(c)) {
      if (!inBlanks) out.push_back('_');
      inBlanks = true;
      continue;
    }
    inBlanks = false;
    out.push_back(isForbidden(c) ? '_' : c);
  }
  size_t begin = out.find_first_not_of('_');
  if (begin == std::string::npos) return "project";
  size_t end = out.find_last_not_of('_');
  return out.substr(begin, end - begin + 1);
}

}  // namespace workbench::domain
