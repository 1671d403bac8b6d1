/*
 * Checks a request's params object against a per-method table before its handler runs.
 * methodChecks builds, once, a list of Check entries for each method name. validateIPCParams finds
 * the entry whose name equals the method exactly and runs its checks through runCheck in table
 * order, stopping at the first error. methodPages reads the same table to see whether a method
 * takes an integer limit. Each Check pairs a Kind with a key, and runCheck looks the key up with
 * paramValue and applies that Kind's rule; only the topics rule reads the params as a whole, in
 * topicsCheck. A key may appear under several Kinds, and then each rule runs in turn.
 */
#include "internal/ipc/validate.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "base/tool_words.h"
#include "internal/ipc/params.h"
#include "internal/ipc/vocabulary.h"

namespace vesk::ipc {
namespace {

// The rule a Check applies. An absent key is accepted by every kind except kRequiredText, kTopics
// and kPresent. A key present with null is not absent, so null fails the text, flag, integer and
// mode kinds.
enum class Kind {
  kOptionalText,
  kRequiredText,
  kFlag,
  kInteger,
  kTopics,
  kMode,           // "vesk.subscribe"'s "mode"
  kNumericCursor,  // "vesk.getSignals"'s "cursor"
  kPresent,        // "vesk.graph.write"'s "data": any value, null included
  kNoLeadingDash,  // a value that becomes a positional argument of the tool
};

// One rule on one key; the key views a string literal from the table, so it stays valid for the
// whole program.
struct Check {
  Kind kind;
  std::string_view key;
};

// All rules for one method name, run in the order of the vector.
struct MethodChecks {
  std::string_view method;
  std::vector<Check> checks;
};

// Gives every key the same kind, keeping their order: texts(kFlag, {"allowQueue", "wait"}) yields
// two flag checks, allowQueue first.
std::vector<Check> texts(Kind kind, std::initializer_list<std::string_view> keys) {
  std::vector<Check> out;
  for (std::string_view k : keys) out.push_back({kind, k});
  return out;
}

// Joins the lists end to end; the order of parts is the order the checks run, which is why the
// kNoLeadingDash lists come last in their methods.
std::vector<Check> concat(std::initializer_list<std::vector<Check>> parts) {
  std::vector<Check> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The static table is built on the first call and reused. Lookups scan it linearly by exact name,
// so a name listed twice would have its later entry ignored by validateIPCParams.
const std::vector<MethodChecks>& methodChecks() {
  using enum Kind;
  // Order inside an entry matters: vesk.getSignals lists cursor under kOptionalText before
  // kNumericCursor, so a cursor of 4 is refused as not a string, while the numeric rule only ever
  // sees strings.
  static const std::vector<MethodChecks> table = {
      {"vesk.subscribe", {{kTopics, "topics"}, {kMode, "mode"}}},
      {"vesk.unsubscribe", {{kTopics, "topics"}}},
      {"vesk.analyze",
       concat({texts(kOptionalText, {"trigger"}), texts(kRequiredText, {"projectPath"}),
               texts(kOptionalText,
                     {"operation", "command", "provider", "apiKey", "config", "logLevel",
                      "logFormat", "logFile", "sceneId", "characterId", "locationId", "entityId"}),
               texts(kFlag, {"allowQueue", "wait", "save", "force", "verbose"})})},
      {"vesk.getSignals",
       concat({texts(kOptionalText, {"state", "severity", "domain", "scope", "cursor"}),
               texts(kNumericCursor, {"cursor"}), texts(kInteger, {"limit", "offset"})})},
      {"vesk.signal.ack",
       concat({texts(kRequiredText, {"signalId"}), texts(kOptionalText, {"note"})})},
      {"vesk.signal.defer",
       concat({texts(kRequiredText, {"signalId"}), texts(kOptionalText, {"note", "until"})})},
      {"vesk.signal.resolve",
       concat({texts(kRequiredText, {"signalId"}), texts(kOptionalText, {"note"})})},
      {"vesk.signal.ignore",
       concat({texts(kRequiredText, {"signalId"}), texts(kOptionalText, {"note"})})},
      {"vesk.signal.archive",
       concat({texts(kRequiredText, {"signalId"}), texts(kOptionalText, {"note"})})},
      {"vesk.validate", texts(kOptionalText, {"target"})},
      {"vesk.parser.parse", concat({texts(kRequiredText, {"projectPath", "inputFile"}),
                                    texts(kOptionalText, {"trigger", "format"}),
                                    texts(kFlag, {"allowQueue", "wait", "noConsolidate"}),
                                    texts(kNoLeadingDash, {"inputFile"})})},
      {"vesk.parser.query", concat({texts(kRequiredText, {"projectPath", "queryType"}),
                                    texts(kOptionalText, {"sceneId", "format", "sortBy"}),
                                    texts(kInteger, {"limit", "offset"})})},
      {"vesk.graph.ingest",
       concat({texts(kRequiredText, {"projectPath"}), texts(kFlag, {"allowQueue", "wait"})})},
      {"vesk.graph.query", concat({texts(kRequiredText, {"projectPath"}),
                                   texts(kOptionalText, {"subcommand", "type", "sceneId"}),
                                   texts(kNoLeadingDash, {"subcommand"})})},
      {"vesk.graph.write",
       concat({texts(kRequiredText, {"projectPath", "entityType"}), texts(kPresent, {"data"}),
               texts(kNoLeadingDash, {"entityType"})})},
      {"vesk.cancel", texts(kFlag, {"clearQueue"})},
  };
  return table;
}

// Puts key into the single {} of pattern; fmt::runtime is needed because pattern is a runtime
// string_view, not a compile-time format string. For example, keyed("param '{}' must be a bool",
// "wait") gives "param 'wait' must be a bool".
std::string keyed(std::string_view pattern, std::string_view key) {
  return fmt::format(fmt::runtime(pattern), key);
}

// Three stages, each able to end in an error: the key must exist (null counts as existing),
// parseTopicParams must yield at least one topic, and invalidDaemonTopics must report none. The
// last error adds the offending names and the full supported list to the details, so a client can
// correct its request.
std::optional<daemonIPCError> topicsCheck(const nlohmann::json& params) {
  if (paramValue(params, "topics") == nullptr) {
    return invalidParamsError("missing required param 'topics'", "topics");
  }
  std::vector<std::string> topics = parseTopicParams(params);
  if (topics.empty()) {
    return invalidParamsError("param 'topics' must contain one or more topic strings", "topics");
  }
  std::vector<std::string> invalid = invalidDaemonTopics(topics);
  if (invalid.empty()) return std::nullopt;
  daemonIPCError e =
      invalidParamsError("param 'topics' contains unsupported topic name(s)", "topics");
  e.Details["invalidTopics"] = invalid;
  // Rebuilt on each failure from daemonSupportedTopics, in that list's order.
  nlohmann::json supported = nlohmann::json::array();
  for (std::string_view t : daemonSupportedTopics) supported.emplace_back(std::string(t));
  e.Details["supportedTopics"] = std::move(supported);
  return e;
}

// Topics is handled before the lookup because it does not judge one value. For the other kinds, v
// is null only when the key is absent; a JSON null is a real pointer and is judged by its type.
std::optional<daemonIPCError> runCheck(const Check& c, const nlohmann::json& params) {
  if (c.kind == Kind::kTopics) return topicsCheck(params);
  const nlohmann::json* v = paramValue(params, c.key);
  switch (c.kind) {
    case Kind::kOptionalText:
      if (v != nullptr && !v->is_string()) {
        return invalidParamsError(keyed("param '{}' must be a string", c.key), c.key);
      }
      return std::nullopt;
    case Kind::kRequiredText:
      if (v == nullptr) {
        return invalidParamsError(keyed("missing required param '{}'", c.key), c.key);
      }
      if (!v->is_string()) {
        return invalidParamsError(keyed("param '{}' must be a string", c.key), c.key);
      }
      // Whitespace-only counts as empty, so "  " is refused though it is a string; the value
      // itself is left untouched.
      if (base::text::TrimSpace(v->get_ref<const std::string&>()).empty()) {
        return invalidParamsError(keyed("param '{}' must be a non-empty string", c.key), c.key);
      }
      return std::nullopt;
    case Kind::kFlag:
      if (v != nullptr && !v->is_boolean()) {
        return invalidParamsError(keyed("param '{}' must be a bool", c.key), c.key);
      }
      return std::nullopt;
    case Kind::kInteger:
      // Any JSON number passes, fractional or negative, such as 2.5 or -3; only strings go through
      // the decimal parse.
      if (v == nullptr || v->is_number()) return std::nullopt;
      if (v->is_string() && parseDecimalInt(v->get_ref<const std::string&>())) {
        return std::nullopt;
      }
      return invalidParamsError(keyed("param '{}' must be an integer", c.key), c.key);
    case Kind::kMode:
      if (v == nullptr) return std::nullopt;
      if (!v->is_string()) return invalidParamsError("param 'mode' must be a string", "mode");
      // The comparison is exact and case-sensitive, so "ADD" and "" both fail.
      if (*v != "replace" && *v != "add" && *v != "remove") {
        return invalidParamsError("param 'mode' must be one of replace|add|remove", "mode");
      }
      return std::nullopt;
    case Kind::kNumericCursor: {
      // Non-string values are left to the kOptionalText rule listed earlier for the same key.
      // Blank strings pass, so "" and "  " are accepted while "abc" fails.
      if (v == nullptr || !v->is_string()) return std::nullopt;
      const std::string& s = v->get_ref<const std::string&>();
      if (base::text::TrimSpace(s).empty() || parseDecimalInt(s)) return std::nullopt;
      return invalidParamsError("param 'cursor' must be a numeric string", "cursor");
    }
    case Kind::kPresent:
      // Only presence is tested: null or any other value passes.
      if (v == nullptr) return invalidParamsError(keyed("param '{}' is required", c.key), c.key);
      return std::nullopt;
    case Kind::kNoLeadingDash:
      // Absent and non-string values are skipped here. RefuseOptionWord gets the label "param
      // 'key'" and the raw value; its error text becomes the message, with the key as the param
      // detail.
      if (v == nullptr || !v->is_string()) return std::nullopt;
      if (std::optional<base::Error> refused = base::tool::RefuseOptionWord(
              keyed("param '{}'", c.key), v->get_ref<const std::string&>())) {
        return invalidParamsError(refused->Text(), c.key);
      }
      return std::nullopt;
    // Already answered before the switch; this case keeps the switch covering every kind.
    case Kind::kTopics:
      break;
  }
  return std::nullopt;
}

}  // namespace

// True when the method's checks include an integer rule on "limit"; in this table that is
// vesk.getSignals and vesk.parser.query. Names not in the table give false.
bool methodPages(std::string_view method) {
  for (const MethodChecks& mc : methodChecks()) {
    if (mc.method != method) continue;
    for (const Check& c : mc.checks) {
      if (c.kind == Kind::kInteger && c.key == "limit") return true;
    }
  }
  return false;
}

// The name is compared as given, with no trimming or case folding, so " vesk.analyze" matches no
// entry and passes.
std::optional<daemonIPCError> validateIPCParams(std::string_view method,
                                                const nlohmann::json& params) {
  for (const MethodChecks& mc : methodChecks()) {
    if (mc.method != method) continue;
    for (const Check& c : mc.checks) {
      if (auto err = runCheck(c, params)) return err;
    }
    // Returns after the matching entry even when every check passes, so later entries are not
    // scanned.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace vesk::ipc
