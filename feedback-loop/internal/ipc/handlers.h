// The method handler table of one endpoint and the dispatch into it.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/answer_budget.h"
#include "internal/ipc/errors.h"
#include "internal/ipc/value.h"

namespace vesk::ipc {

// MethodResult: what a handler returns: a result value (null when the method
// has none) or an error, never both.
struct MethodResult {
  MethodResult() = default;
  MethodResult(Value result) : Result(std::move(result)) {}
  MethodResult(nlohmann::json result) : Result(std::move(result)) {}
  MethodResult(daemonIPCError error) : Error(std::move(error)) {}

  Value Result;
  std::optional<daemonIPCError> Error;
  // AnswerLease: for a result that is a tool's answer, the lease its value
  // is counted in (and only its value: what else the lease counted has been
  // let go). The endpoint counts the response line in it before building
  // the line, gives back the value's share once the line is built and the
  // value dropped, and keeps the lease with the line until it is written.
  std::shared_ptr<base::answer::Lease> AnswerLease;
};

// A slot of a method without parameters, and of one that takes the request's
// params object (an empty object when the request had none).
using NoParamsHandler = std::function<MethodResult()>;
using ParamsHandler = std::function<MethodResult(const nlohmann::json& params)>;

// daemonIPCHandlers: one slot per method, in slot order. A slot left empty
// answers METHOD_NOT_FOUND "operation not implemented". Handlers run on the
// reader thread of their endpoint, one at a time per endpoint; they return a
// result or an error and never write to the endpoint themselves.
struct daemonIPCHandlers {
  NoParamsHandler Ping;
  NoParamsHandler GetStatus;
  NoParamsHandler GetCapabilities;
  ParamsHandler Analyze;
  ParamsHandler Subscribe;
  ParamsHandler Unsubscribe;
  NoParamsHandler GetSubscriptions;
  ParamsHandler GetSignals;
  ParamsHandler SignalAck;
  ParamsHandler SignalDefer;
  ParamsHandler SignalResolve;
  ParamsHandler SignalIgnore;
  ParamsHandler SignalArchive;
  NoParamsHandler IndexRebuild;
  ParamsHandler Validate;
  ParamsHandler Cancel;
  NoParamsHandler Stop;
  ParamsHandler ParserParse;
  ParamsHandler ParserQuery;
  ParamsHandler GraphIngest;
  ParamsHandler GraphQuery;
  ParamsHandler GraphWrite;
};

// Dispatch: calls the handler of `method` (exact, case-sensitive name) with
// `params` where the method takes them. Nothing when the name is none of the
// 22 methods.
std::optional<MethodResult> Dispatch(const daemonIPCHandlers& handlers, std::string_view method,
                                     const nlohmann::json& params);

}  // namespace vesk::ipc
