/*
 * Maps each vocabulary method name to a pointer to its slot in daemonIPCHandlers, and Dispatch
 * calls the slot for a name. It finds the entry by a linear scan over the 22 entries. The variant
 * records whether the slot takes the params object, and an empty slot answers the not-implemented
 * error.
 */
#include "internal/ipc/handlers.h"

#include <array>
#include <variant>

namespace vesk::ipc {
namespace {

using Slot = std::variant<NoParamsHandler daemonIPCHandlers::*, ParamsHandler daemonIPCHandlers::*>;

// One table row: the exact method name and the member pointer of its slot.
struct Entry {
  std::string_view method;
  Slot slot;
};

using H = daemonIPCHandlers;
// The names are those of the vocabulary, in its order.
constexpr std::array<Entry, 22> kTable = {{
    {"vesk.ping", &H::Ping},
    {"vesk.getStatus", &H::GetStatus},
    {"vesk.getCapabilities", &H::GetCapabilities},
    {"vesk.subscribe", &H::Subscribe},
    {"vesk.unsubscribe", &H::Unsubscribe},
    {"vesk.getSubscriptions", &H::GetSubscriptions},
    {"vesk.analyze", &H::Analyze},
    {"vesk.cancel", &H::Cancel},
    {"vesk.getSignals", &H::GetSignals},
    {"vesk.signal.ack", &H::SignalAck},
    {"vesk.signal.defer", &H::SignalDefer},
    {"vesk.signal.resolve", &H::SignalResolve},
    {"vesk.signal.ignore", &H::SignalIgnore},
    {"vesk.signal.archive", &H::SignalArchive},
    {"vesk.index.rebuild", &H::IndexRebuild},
    {"vesk.validate", &H::Validate},
    {"vesk.parser.parse", &H::ParserParse},
    {"vesk.parser.query", &H::ParserQuery},
    {"vesk.graph.ingest", &H::GraphIngest},
    {"vesk.graph.query", &H::GraphQuery},
    {"vesk.graph.write", &H::GraphWrite},
    {"vesk.stop", &H::Stop},
}};

// The answer of a slot that holds no function, in the IPC error form.
MethodResult notImplemented() { return mapErrorToIPC(SentinelError(kErrNotImplemented)); }

}  // namespace

std::optional<MethodResult> Dispatch(const daemonIPCHandlers& handlers, std::string_view method,
                                     const nlohmann::json& params) {
  for (const Entry& e : kTable) {
    if (e.method != method) continue;
    // A slot is either kind. When it is not the no-params kind, the std::get below cannot throw.
    if (auto* s = std::get_if<NoParamsHandler H::*>(&e.slot)) {
      // Bound by reference through the member pointer, so the std::function is not copied.
      const NoParamsHandler& fn = handlers.*(*s);
      return fn ? fn() : notImplemented();
    }
    const ParamsHandler& fn = handlers.*std::get<ParamsHandler H::*>(e.slot);
    return fn ? fn(params) : notImplemented();
  }
  // Nothing for an unknown name, so the caller can answer method-not-found.
  return std::nullopt;
}

}  // namespace vesk::ipc
