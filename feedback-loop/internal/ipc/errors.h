// Protocol errors: the ten codes, the error record of one request, the 17
// classified failures (sentinels) and the one conversion of any failure into a
// protocol error.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace vesk::ipc {

// The ten codes, compared exactly.
inline constexpr std::string_view kCodeInvalidRequest = "INVALID_REQUEST";
inline constexpr std::string_view kCodeInvalidParams = "INVALID_PARAMS";
inline constexpr std::string_view kCodeMethodNotFound = "METHOD_NOT_FOUND";
inline constexpr std::string_view kCodeBusy = "BUSY";
inline constexpr std::string_view kCodeProjectMismatch = "PROJECT_MISMATCH";
inline constexpr std::string_view kCodeNotFound = "NOT_FOUND";
inline constexpr std::string_view kCodeEngineError = "ENGINE_ERROR";
inline constexpr std::string_view kCodeIOError = "IO_ERROR";
inline constexpr std::string_view kCodeSchemaError = "SCHEMA_ERROR";
inline constexpr std::string_view kCodeCanceled = "CANCELED";

// daemonIPCError: the error of one request, built fresh for every failure.
// Written as {"code","message"} plus "details" (keys in byte order) only when
// Details has at least one entry.
struct daemonIPCError {
  std::string Code;
  std::string Message;
  // An object (text -> any JSON value); empty when there are no details.
  nlohmann::json Details = nlohmann::json::object();

  // WriteJSON: the error object as one JSON value.
  void WriteJSON(base::json::Writer& w) const;
  bool operator==(const daemonIPCError&) const = default;
};

// invalidParamsError: INVALID_PARAMS `message` with details {"param": param}.
daemonIPCError invalidParamsError(std::string message, std::string_view param);

// The 17 classified failures. Each is one process-wide value compared by
// identity (base::Error::Is, so a wrapping error matches too); ErrorCode tests
// them in this order.
inline const base::Sentinel kErrInvalidParams{"invalid parameters"};
inline const base::Sentinel kErrMissingParam{"missing required parameter"};
inline const base::Sentinel kErrUnsupportedOperation{"unsupported operation"};
inline const base::Sentinel kErrInvalidParamValue{"invalid parameter value"};
inline const base::Sentinel kErrNotFound{"resource not found"};
inline const base::Sentinel kErrAlreadyExists{"resource already exists"};
inline const base::Sentinel kErrBusy{"daemon is busy"};
inline const base::Sentinel kErrQueueFull{"operation queue is full"};
inline const base::Sentinel kErrNotImplemented{"operation not implemented"};
inline const base::Sentinel kErrEngine{"engine error during execution"};
inline const base::Sentinel kErrIO{"input/output error"};
inline const base::Sentinel kErrParse{"failed to parse data"};
inline const base::Sentinel kErrValidation{"validation error"};
inline const base::Sentinel kErrSchemaValidation{"schema validation error"};
inline const base::Sentinel kErrInvalidFormat{"invalid format"};
inline const base::Sentinel kErrOperationFailed{"operation failed"};
inline const base::Sentinel kErrOperationCanceled{"operation canceled"};

// SentinelError: a fresh error whose text is the sentinel's message and which
// carries it (SentinelError(kErrBusy).Text() == "daemon is busy").
base::Error SentinelError(const base::Sentinel& s);

// ErrorCode: the code of the first of the 17 sentinels that `err` is or wraps;
// "IO_ERROR" for any other error; "" for success.
std::string ErrorCode(const base::Error& err);
std::string ErrorCode(const base::Status& status);

// mapErrorToIPC: the protocol error for a failed operation, never with
// details, by the first rule that applies:
//   a sentinel code other than IO_ERROR -> {code, full text};
//   a refusal of the budget for tool answers in flight
//     (base::answer::kErrNoRoom) -> {BUSY, full text}, e.g. "tool answers in
//     flight exceed the 832 MiB limit; try again later";
//   the cancellation error (base::kErrCanceled) anywhere in the chain ->
//     {CANCELED, "operation canceled"} (its own text is never shown);
//   then by case-sensitive substrings of the full text: "missing required
//   param" and "unsupported analyze operation" -> INVALID_PARAMS, "not found"
//   -> NOT_FOUND, "validate target" -> INVALID_PARAMS, "failed to parse" or
//   "Invalid" -> SCHEMA_ERROR; otherwise IO_ERROR.
daemonIPCError mapErrorToIPC(const base::Error& err);
// Same for a status: nothing for success.
std::optional<daemonIPCError> mapErrorToIPC(const base::Status& status);

}  // namespace vesk::ipc
