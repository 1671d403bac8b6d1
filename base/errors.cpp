#include "base/errors.h"

#include <cstring>

namespace base {

Error Error::Wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::ErrnoText(int err) {
  // strerror's texts are capitalised; Go's syscall texts are the same words in
  // lower case ("No such file or directory" -> "no such file or directory").
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string text = s ? s : "unknown error";
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    // Keep acronyms like "I/O" intact: lower only a leading capital followed by
    // a lower-case letter or a space.
    if (text.size() == 1 || !(text[1] >= 'A' && text[1] <= 'Z')) {
      text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
  }
  return text;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += ErrnoText(err);
  Error e(std::move(msg));
  e.errno_ = err;
  return e;
}

std::string Error::Text() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    if (!out.empty() && !c->message_.empty()) out += ": ";
    out += c->message_;
  }
  return out;
}

int Error::Errno() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::Is(const Sentinel* s) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->sentinel_ == s) return true;
  }
  return false;
}

}  // namespace base
