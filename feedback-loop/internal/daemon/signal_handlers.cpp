/*
 * Fills the signal, index and validation slots of a handler table with lambdas that run the daemon
 * operations for one root. Each lambda turns the operation's output into a protocol answer through
 * ToMethodResult, whose toValue converts ordered JSON into ipc::Value and keeps the key order of
 * objects.
 */
#include "internal/daemon/signal_handlers.h"

#include <memory>
#include <string_view>
#include <utility>

#include "internal/signal/signal.h"

namespace vesk::daemon {
namespace {

// toValue: an ordered JSON value as a protocol value. Objects become records,
// which keep the order their keys were written in (result objects are built
// in byte order already; a validation result keeps its field order).
ipc::Value toValue(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::boolean:
      return ipc::Value(j.get<bool>());
    // Signed and unsigned integers stay apart, so an unsigned value above the int64_t range is not
    // narrowed.
    case nlohmann::ordered_json::value_t::number_integer:
      return ipc::Value(j.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned:
      return ipc::Value(j.get<uint64_t>());
    case nlohmann::ordered_json::value_t::number_float:
      return ipc::Value(j.get<double>());
    case nlohmann::ordered_json::value_t::string:
      return ipc::Value(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      ipc::Value::List items;
      items.reserve(j.size());
      // Each element converts recursively, so the depth of recursion follows the nesting depth of
      // the JSON.
      for (const auto& e : j) items.push_back(toValue(e));
      return ipc::Value::MakeList(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      ipc::Value::Record fields;
      fields.reserve(j.size());
      // The fields are walked in ordered_json's insertion order, which the record keeps.
      for (auto it = j.begin(); it != j.end(); ++it) fields.emplace_back(it.key(), toValue(*it));
      return ipc::Value::MakeRecord(std::move(fields));
    }
    // Null and every other JSON type become a default-constructed ipc::Value.
    default:
      return ipc::Value();
  }
}

}  // namespace

ipc::MethodResult ToMethodResult(MethodOutput out) {
  // A set Error wins, and Result is not looked at.
  if (out.Error) return ipc::MethodResult(std::move(*out.Error));
  return ipc::MethodResult(toValue(out.Result));
}

void InstallSignalHandlers(ipc::daemonIPCHandlers& handlers, const std::string& root) {
  // Each call makes a fresh LiveIndex, so this table shares its cached index with no other.
  InstallSignalHandlers(handlers, root, std::make_shared<feedback::LiveIndex>());
}

void InstallSignalHandlers(ipc::daemonIPCHandlers& handlers, const std::string& root,
                           std::shared_ptr<feedback::LiveIndex> live,
                           std::function<std::stop_token()> requestStop,
                           std::shared_ptr<IndexNotices> notices) {
  // Without requestStop a default stop_token is handed out, which never reports a stop.
  auto stopOf = [requestStop = std::move(requestStop)] {
    return requestStop ? requestStop() : std::stop_token();
  };
  handlers.GetSignals = [root, stopOf, notices](const nlohmann::json& params) {
    return ToMethodResult(daemonGetSignals(root, params, stopOf(), notices.get()));
  };
  // The outer lambda holds references, but it runs only within this function; the inner lambda
  // copies root, live and stopOf, so the handlers outlive the arguments.
  auto lifecycle = [&root, &live, &stopOf](std::string_view eventType) {
    return [root, eventType, live, stopOf](const nlohmann::json& params) {
      return ToMethodResult(daemonMutateSignal(root, eventType, params, live.get(), stopOf()));
    };
  };
  handlers.SignalAck = lifecycle(signal::kEventAcknowledged);
  handlers.SignalDefer = lifecycle(signal::kEventDeferred);
  handlers.SignalResolve = lifecycle(signal::kEventResolved);
  handlers.SignalIgnore = lifecycle(signal::kEventIgnored);
  handlers.SignalArchive = lifecycle(signal::kEventArchived);
  // The rebuild handler takes no params and shares live with the lifecycle handlers.
  handlers.IndexRebuild = [root, live, stopOf] {
    return ToMethodResult(daemonRebuildIndex(root, live.get(), stopOf()));
  };
  handlers.Validate = [root, stopOf](const nlohmann::json& params) {
    return ToMethodResult(daemonValidate(root, params, stopOf()));
  };
}

}  // namespace vesk::daemon
