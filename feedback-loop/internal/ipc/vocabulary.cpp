/*
 * Answers membership questions about the fixed method and topic tables and derives the
 * capabilities document from them. IsMethod and IsSupportedTopic scan the arrays linearly with
 * exact, case-sensitive comparison. daemonIPCCapabilities copies both tables into new JSON on each
 * call, and invalidDaemonTopics trims its input before reusing IsSupportedTopic.
 */
#include "internal/ipc/vocabulary.h"

#include <algorithm>

#include "base/text.h"

namespace vesk::ipc {

bool IsMethod(std::string_view name) {
  return std::find(kMethods.begin(), kMethods.end(), name) != kMethods.end();
}

bool IsSupportedTopic(std::string_view topic) {
  return std::find(daemonSupportedTopics.begin(), daemonSupportedTopics.end(), topic) !=
         daemonSupportedTopics.end();
}

// Every method and topic gets the same {"stability":"stable"} entry. Only the transport comes from
// the caller, and it is trimmed, so " uds " is reported as "uds".
nlohmann::json daemonIPCCapabilities(std::string_view transport) {
  const nlohmann::json stable = {{"stability", "stable"}};
  nlohmann::json methods = nlohmann::json::array();
  nlohmann::json methodMeta = nlohmann::json::object();
  for (std::string_view m : kMethods) {
    methods.emplace_back(std::string(m));
    methodMeta[std::string(m)] = stable;
  }
  nlohmann::json topics = nlohmann::json::array();
  nlohmann::json topicMeta = nlohmann::json::object();
  for (std::string_view t : daemonSupportedTopics) {
    topics.emplace_back(std::string(t));
    topicMeta[std::string(t)] = stable;
  }
  nlohmann::json doc = nlohmann::json::object();
  doc["protocolVersion"] = kProtocolVersion;
  doc["transport"] = {{"configured", std::string(base::text::TrimSpace(transport))},
                      {"supported", nlohmann::json::array({"stdio", "uds"})}};
  doc["methods"] = std::move(methods);
  doc["topics"] = std::move(topics);
  doc["methodMeta"] = std::move(methodMeta);
  doc["topicMeta"] = std::move(topicMeta);
  return doc;
}

std::vector<std::string> invalidDaemonTopics(const std::vector<std::string>& topics) {
  std::vector<std::string> out;
  for (const std::string& raw : topics) {
    std::string_view t = base::text::TrimSpace(raw);
    if (t.empty() || IsSupportedTopic(t)) continue;
    out.emplace_back(t);
  }
  // Sorting must come before std::unique, which drops only adjacent repeats. For example, "a" and
  // " a " both trim to "a" and end up as one entry.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vesk::ipc
