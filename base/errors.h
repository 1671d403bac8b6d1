// Errors and results.
//
// base::Error carries a message, an optional cause, an optional sentinel for
// identity tests and the errno of an OS failure. Its text is "message" or,
// with a cause, "message: cause text" (Go's fmt.Errorf("...: %w", err)).
// Messages are exactly what the system prints: never prefix a kind.
#pragma once

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

// Sentinel identifies a family of errors for Is(). Declare one per family as
// `inline const base::Sentinel kErrNotFound{"not found"};`.
struct Sentinel {
  const char* name;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // New error whose text is "message: <cause text>".
  static Error Wrap(std::string message, Error cause);
  // OS failure: text "op path: strerror" in Go's lower-case form, e.g.
  // "open /x/y: no such file or directory". With an empty path: "op: ...".
  static Error FromErrno(std::string_view op, std::string_view path, int err);
  // Just Go's text of an errno ("no such file or directory").
  static std::string ErrnoText(int err);

  Error& WithSentinel(const Sentinel* s) {
    sentinel_ = s;
    return *this;
  }
  Error& WithErrno(int e) {
    errno_ = e;
    return *this;
  }

  // Full text, causes joined with ": ".
  std::string Text() const;
  // The message of this level only.
  const std::string& Message() const { return message_; }
  const Error* Cause() const { return cause_.get(); }
  // Errno of this error or, failing that, of its nearest cause with one; 0 if none.
  int Errno() const;
  // True when this error or any cause carries sentinel s.
  bool Is(const Sentinel* s) const;
  // Convenience for OS failures: Errno() == ENOENT.
  bool IsNotExist() const { return Errno() == ENOENT; }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  const Sentinel* sentinel_ = nullptr;
  int errno_ = 0;
};

// kErrCanceled: the one process-wide cancellation error, what an operation
// reports when its stop token was triggered. Go: context.Canceled, same text.
inline const Sentinel kErrCanceled{"context canceled"};
// Canceled: a fresh error carrying kErrCanceled, text "context canceled".
inline Error Canceled() { return Error(kErrCanceled.name).WithSentinel(&kErrCanceled); }

// Result<T>: a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Status: success or an Error (Result<void>).
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace base

// BASE_RETURN_IF_ERROR: evaluates a Status expression and returns it from the
// enclosing function when it failed. Decoders use it to report the first bad
// member of a record.
#define BASE_RETURN_IF_ERROR(expr)               \
  do {                                           \
    ::base::Status base_status_ = (expr);        \
    if (!base_status_.ok()) return base_status_; \
  } while (0)
