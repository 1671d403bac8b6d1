// Analyses submitted to the workbench's daemon: the checks before each
// submission and the one-request-per-connection call.
#include <chrono>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/text.h"
#include "internal/cli/adapter.h"
#include "internal/cli/vesk_socket.h"

namespace workbench::cli {
namespace {

// The dial gets 2 seconds. The write and the read of one exchange share 10 seconds unless the
// caller passes its own deadline.
constexpr std::chrono::milliseconds kConnectTimeout(2000);
constexpr std::chrono::seconds kExchangeTimeout(10);

// requestLine: the request as a JSON encoder writes a map: keys in byte order,
// then "\n".
std::string requestLine(std::string_view method, const nlohmann::json& params) {
  base::json::Writer w;
  w.BeginObject();
  // The id is "tui-" followed by the current wall-clock time in Unix nanoseconds.
  w.Key("id").String("tui-" + std::to_string(base::RealClock().Now().UnixNanos()));
  w.Key("method").String(method);
  // The three session checks pass a null params, which goes on the wire as {}.
  w.Key("params").Value(params.is_null() ? nlohmann::json::object() : params);
  w.Key("type").String("req");
  w.Key("v").Int(1);
  w.EndObject();
  return w.Take() + "\n";
}

// textMember: obj[key] when it is a text, else "".
std::string textMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key and a non-text value, such as the number 7, both give "", which callers treat as
  // absent.
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// submit: the argument checks shared by the six operations, then the
// submission with the id under `idKey` (none when idKey is empty).
base::Status submit(const Adapter& adapter, std::stop_token stop, const std::string& package,
                    std::string_view operation, const char* idKey, const std::string& id,
                    const char* idMissing) {
  // The path is checked before the id, so AnalyzeScene with both empty reports the path. Neither
  // check trims, so an id of " " passes and is sent.
  if (package.empty()) return base::Error("zezi path is required");
  nlohmann::json extra = nlohmann::json::object();
  // Only the per-item operations pass an idKey. The three "all" operations pass nullptr and send
  // no id key.
  if (idKey != nullptr) {
    if (id.empty()) return base::Error(idMissing);
    extra[idKey] = id;
  }
  return adapter.analyzeViaVESK(std::move(stop), package, operation, extra);
}

}  // namespace

base::Result<std::string> canonicalPath(std::string_view path) {
  return base::paths::Canonical(path);
}

// Both paths are made canonical first, so a link and its target, or "a/../a/" and "a", compare
// equal. The first canonicalisation failure is returned as it is.
base::Result<bool> pathsReferToSameLocation(std::string_view a, std::string_view b) {
  base::Result<std::string> ca = canonicalPath(a);
  if (!ca) return ca.error();
  base::Result<std::string> cb = canonicalPath(b);
  if (!cb) return cb.error();
  return *ca == *cb;
}

base::Status Adapter::AnalyzeScene(std::stop_token stop, const std::string& package,
                                   const std::string& sceneID) const {
  return submit(*this, std::move(stop), package, "analyze-scene", "sceneId", sceneID,
                "scene id is required");
}

base::Status Adapter::AnalyzeAllScenes(std::stop_token stop, const std::string& package) const {
  return submit(*this, std::move(stop), package, "analyze-all-scenes", nullptr, "", nullptr);
}

base::Status Adapter::AnalyzeAllCharacters(std::stop_token stop,
                                           const std::string& package) const {
  return submit(*this, std::move(stop), package, "analyze-all-characters", nullptr, "", nullptr);
}

base::Status Adapter::AnalyzeAllLocations(std::stop_token stop, const std::string& package) const {
  return submit(*this, std::move(stop), package, "analyze-all-locations", nullptr, "", nullptr);
}

base::Status Adapter::AnalyzeCharacter(std::stop_token stop, const std::string& package,
                                       const std::string& characterID) const {
  return submit(*this, std::move(stop), package, "analyze-character", "characterId", characterID,
                "character id is required");
}

base::Status Adapter::AnalyzeLocation(std::stop_token stop, const std::string& package,
                                      const std::string& locationID) const {
  return submit(*this, std::move(stop), package, "analyze-location", "locationId", locationID,
                "location id is required");
}

base::Status Adapter::analyzeViaVESK(std::stop_token stop, const std::string& package,
                                     std::string_view operation, const nlohmann::json& extra,
                                     std::optional<base::unixsock::Deadline> deadline) const {
  // The three session checks run first. Any failure is wrapped as a VESKSession CLIError, and no
  // analysis request is sent.
  base::Status checked = ensureVESKSession(stop, package, deadline);
  if (!checked.ok()) {
    return WrapError("VESKSession", "failed daemon bootstrap checks", checked.error());
  }
  // These six keys are always sent. The provider and the id key from extra may be added, giving
  // six to eight params.
  nlohmann::json params = {
      {"projectPath", package}, {"operation", operation}, {"wait", false},
      {"verbose", true},        {"logLevel", "debug"},    {"logFormat", "logfmt"},
  };
  if (std::string provider = AIProvider(); !provider.empty()) params["provider"] = provider;
  if (extra.is_object()) {
    // Keys from extra are assigned last, so they overwrite any base key with the same name.
    for (const auto& [key, value] : extra.items()) params[key] = value;
  }
  // The result is not inspected: any successful reply counts as submitted.
  base::Result<nlohmann::json> submitted = veskCall(std::move(stop), "vesk.analyze", params, deadline);
  if (!submitted) {
    return WrapError("VESKAnalyze", "failed to submit analysis request", submitted.error());
  }
  return base::Status::Ok();
}

base::Status Adapter::ensureVESKSession(std::stop_token stop, const std::string& package,
                                        std::optional<base::unixsock::Deadline> deadline) {
  const nlohmann::json none;
  base::Result<nlohmann::json> ping = veskCall(stop, "vesk.ping", none, deadline);
  // Each check opens its own connection, in the order ping, status, capabilities. The first
  // failure returns here unwrapped, and the later checks are skipped.
  if (!ping) return ping.error();

  base::Result<nlohmann::json> status = veskCall(stop, "vesk.getStatus", none, deadline);
  if (!status) return status.error();
  // An empty or non-text project skips the comparison, so a daemon that reports no project accepts
  // any package.
  if (std::string project = textMember(*status, "project"); !project.empty()) {
    base::Result<bool> same = pathsReferToSameLocation(project, package);
    if (!same) return base::Error::Wrap("failed to compare daemon project path", same.error());
    if (!*same) {
      return base::Error("daemon project mismatch: daemon=" + project + " requested=" + package);
    }
  }

  base::Result<nlohmann::json> capabilities =
      veskCall(std::move(stop), "vesk.getCapabilities", none, deadline);
  if (!capabilities) return capabilities.error();
  auto methods = capabilities->find("methods");
  if (methods != capabilities->end() && methods->is_array()) {
    for (const nlohmann::json& m : *methods) {
      // Only an exact, case-sensitive text "vesk.analyze" inside a "methods" array counts.
      // Elements of any other kind are skipped.
      if (m.is_string() && m.get<std::string>() == "vesk.analyze") return base::Status::Ok();
    }
  }
  return base::Error("daemon does not advertise required method 'vesk.analyze'");
}

base::Result<nlohmann::json> Adapter::veskCall(std::stop_token stop, std::string_view method,
                                               const nlohmann::json& params,
                                               std::optional<base::unixsock::Deadline> deadline) {
  // The address and trusted pid are read again on every call, so a later PublishVeskDaemon or
  // ClearVeskDaemon takes effect at once.
  base::Result<VeskConnection> where = veskConnectionFromEnv();
  if (!where) return where.error();
  base::Result<VeskConn> conn = VeskConn::Dial(stop, where->Address, where->TrustedPid, kConnectTimeout);
  if (!conn) return base::Error::Wrap("dial daemon", conn.error());
  // One deadline covers both the write and the read below. The default is 10 seconds counted from
  // after the dial.
  conn->SetDeadline(deadline.value_or(std::chrono::steady_clock::now() + kExchangeTimeout));

  if (base::Status sent = conn->Write(requestLine(method, params)); !sent.ok()) {
    return base::Error::Wrap("encode request", sent.error());
  }
  base::Result<std::string> line = conn->ReadLine(stop);
  if (!line) return base::Error::Wrap("read response", line.error());

  base::Result<nlohmann::json> reply = base::json::Parse(*line);
  if (!reply) return base::Error::Wrap("parse response", reply.error());
  // A literal null reply becomes an empty object, so it falls through to "daemon request failed".
  if (reply->is_null()) *reply = nlohmann::json::object();
  if (!reply->is_object()) {
    return base::Error::Wrap("parse response",
                             base::json::TypeMismatch(*reply, "map[string]interface {}"));
  }

  auto ok = reply->find("ok");
  // Only the boolean true counts as success, so "ok":"true" is a failure. A result that is missing
  // or is not an object is returned as {}.
  if (ok != reply->end() && ok->is_boolean() && ok->get<bool>()) {
    auto result = reply->find("result");
    if (result != reply->end() && result->is_object()) return *result;
    return nlohmann::json::object();
  }
  nlohmann::json failure = nlohmann::json::object();
  if (auto e = reply->find("error"); e != reply->end() && e->is_object()) failure = *e;
  // Code and message are trimmed, and a non-text code or message counts as empty. With only a
  // message, the text starts with ": ", as in ": msg".
  std::string code(base::text::TrimSpace(textMember(failure, "code")));
  std::string message(base::text::TrimSpace(textMember(failure, "message")));
  if (code.empty() && message.empty()) return base::Error("daemon request failed");
  base::Error refused(code + ": " + message);
  // The comparison uses the trimmed code, so " BUSY " counts as "BUSY" while "busy" does not.
  if (code == "BUSY") refused.WithSentinel(&kErrDaemonBusy);
  return refused;
}

}  // namespace workbench::cli
