/*
 * Serializes the daemon's run counters and one analysis summary as JSON objects through a writer,
 * with each key written in a fixed order.
 */
#include "internal/daemon/stats.h"

namespace vesk::daemon {

void WriteJSON(base::json::Writer& w, const daemonRunStats& s) {
  w.BeginObject();
  w.Key("total").Int(s.Total);
  w.Key("succeeded").Int(s.Succeeded);
  w.Key("partial").Int(s.Partial);
  w.Key("failed").Int(s.Failed);
  w.EndObject();
}

void WriteJSON(base::json::Writer& w, const daemonAnalyzeSummary& s) {
  w.BeginObject();
  w.Key("signalsEmitted").Int(s.SignalsEmitted);
  w.Key("scopeKind").String(s.ScopeKind);
  w.Key("scopeTargets").StringList(s.ScopeTargets);
  // An empty Stderr leaves the key out entirely instead of writing an empty string.
  if (!s.Stderr.empty()) w.Key("stderr").String(s.Stderr);
  w.EndObject();
}

}  // namespace vesk::daemon
