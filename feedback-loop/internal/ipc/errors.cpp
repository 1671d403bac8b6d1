/*
 * Turns internal failures into protocol errors. A fixed table maps each classified sentinel to a
 * code, and ErrorCode scans it in order. mapErrorToIPC falls back from an IO_ERROR result to
 * special errors and then to substrings of the message.
 */
#include "internal/ipc/errors.h"

#include <array>
#include <utility>

#include "base/answer_budget.h"

namespace vesk::ipc {
namespace {

struct SentinelCode {
  const base::Sentinel* sentinel;
  std::string_view code;
};

// The table is built once, as a function-local static. Order matters because the first sentinel an
// error matches wins: a chain carrying both not-found and canceled yields NOT_FOUND.
const std::array<SentinelCode, 17>& sentinelCodes() {
  static const std::array<SentinelCode, 17> table = {{
      {&kErrInvalidParams, kCodeInvalidParams},
      {&kErrMissingParam, kCodeInvalidParams},
      {&kErrUnsupportedOperation, kCodeInvalidParams},
      {&kErrInvalidParamValue, kCodeInvalidParams},
      {&kErrNotFound, kCodeNotFound},
      {&kErrAlreadyExists, kCodeInvalidParams},
      {&kErrBusy, kCodeBusy},
      {&kErrQueueFull, kCodeBusy},
      {&kErrNotImplemented, kCodeMethodNotFound},
      {&kErrEngine, kCodeEngineError},
      {&kErrIO, kCodeIOError},
      {&kErrParse, kCodeSchemaError},
      {&kErrValidation, kCodeSchemaError},
      {&kErrSchemaValidation, kCodeSchemaError},
      {&kErrInvalidFormat, kCodeSchemaError},
      {&kErrOperationFailed, kCodeEngineError},
      {&kErrOperationCanceled, kCodeCanceled},
  }};
  return table;
}

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

}  // namespace

void daemonIPCError::WriteJSON(base::json::Writer& w) const {
  w.BeginObject().Key("code").String(Code).Key("message").String(Message);
  // Details is written only when it is a non-empty object, so a default error writes just code and
  // message.
  if (Details.is_object() && !Details.empty()) w.Key("details").Value(Details);
  w.EndObject();
}

daemonIPCError invalidParamsError(std::string message, std::string_view param) {
  daemonIPCError e{std::string(kCodeInvalidParams), std::move(message)};
  e.Details["param"] = std::string(param);
  return e;
}

base::Error SentinelError(const base::Sentinel& s) { return base::Error(s.name).WithSentinel(&s); }

std::string ErrorCode(const base::Error& err) {
  for (const SentinelCode& sc : sentinelCodes()) {
    if (err.Is(sc.sentinel)) return std::string(sc.code);
  }
  // An error with no listed sentinel falls to IO_ERROR, even when its text equals a sentinel's.
  return std::string(kCodeIOError);
}

std::string ErrorCode(const base::Status& status) {
  if (status.ok()) return "";
  return ErrorCode(status.error());
}

daemonIPCError mapErrorToIPC(const base::Error& err) {
  std::string message = err.Text();
  std::string code = ErrorCode(err);
  // The lambda moves message, so each path below calls it at most once.
  auto make = [&](std::string_view c) {
    return daemonIPCError{std::string(c), std::move(message)};
  };
  // Only IO_ERROR, from kErrIO or from no sentinel, reaches the rules below. For example, kErrIO
  // wrapped by "signal 'x' not found" becomes NOT_FOUND.
  if (code != kCodeIOError) return daemonIPCError{std::move(code), std::move(message)};
  // The answers in flight took all the room there is: busy, not broken.
  if (err.Is(&base::answer::kErrNoRoom)) return make(kCodeBusy);
  if (err.Is(&base::kErrCanceled)) {
    return daemonIPCError{std::string(kCodeCanceled), "operation canceled"};
  }
  // These substring checks run in this order and are case-sensitive. So "missing required param
  // 'x' not found" is INVALID_PARAMS, and lower-case "invalid record" stays IO_ERROR.
  if (contains(message, "missing required param")) return make(kCodeInvalidParams);
  if (contains(message, "unsupported analyze operation")) return make(kCodeInvalidParams);
  if (contains(message, "not found")) return make(kCodeNotFound);
  if (contains(message, "validate target")) return make(kCodeInvalidParams);
  if (contains(message, "failed to parse") || contains(message, "Invalid")) {
    return make(kCodeSchemaError);
  }
  return make(kCodeIOError);
}

std::optional<daemonIPCError> mapErrorToIPC(const base::Status& status) {
  if (status.ok()) return std::nullopt;
  return mapErrorToIPC(status.error());
}

}  // namespace vesk::ipc
