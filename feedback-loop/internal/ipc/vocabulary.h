// The protocol's vocabulary, version 1: the 22 method names, the 15 event
// topics and the capabilities document through which a client learns them.
#pragma once

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::ipc {

// kProtocolVersion: the one version this daemon speaks.
inline constexpr int kProtocolVersion = 1;

// kMethods: every method name, in the order the capabilities document lists
// them. Names are matched exactly and case-sensitively.
inline constexpr std::array<std::string_view, 22> kMethods = {
    "vesk.ping",          "vesk.getStatus",      "vesk.getCapabilities",
    "vesk.subscribe",     "vesk.unsubscribe",    "vesk.getSubscriptions",
    "vesk.analyze",       "vesk.cancel",         "vesk.getSignals",
    "vesk.signal.ack",    "vesk.signal.defer",   "vesk.signal.resolve",
    "vesk.signal.ignore", "vesk.signal.archive", "vesk.index.rebuild",
    "vesk.validate",      "vesk.parser.parse",   "vesk.parser.query",
    "vesk.graph.ingest",  "vesk.graph.query",    "vesk.graph.write",
    "vesk.stop",
};

// daemonSupportedTopics: every event topic, in the order the capabilities
// document and the topic error list them. "vesk.parser.progress" and
// "vesk.graph.ingest.progress" can be subscribed to although nothing emits them.
inline constexpr std::array<std::string_view, 15> daemonSupportedTopics = {
    "daemon.started",
    "daemon.stopped",
    "vesk.analysis.started",
    "vesk.analysis.queued",
    "vesk.analysis.progress",
    "vesk.analysis.active",
    "vesk.analysis.completed",
    "vesk.parser.started",
    "vesk.parser.progress",
    "vesk.parser.completed",
    "vesk.graph.ingest.started",
    "vesk.graph.ingest.progress",
    "vesk.graph.ingest.completed",
    "vesk.fs.changed",
    "vesk.zezi.event",
};

// IsMethod: whether `name` is exactly one of the 22 methods.
bool IsMethod(std::string_view name);
// IsSupportedTopic: whether `topic` is exactly one of the 15 topics.
bool IsSupportedTopic(std::string_view topic);

// daemonIPCCapabilities: the capabilities document, built afresh on every call:
// {"methodMeta": {name: {"stability":"stable"}...}, "methods": [22 names],
//  "protocolVersion": 1, "topicMeta": {...}, "topics": [15 topics],
//  "transport": {"configured": transport trimmed, "supported": ["stdio","uds"]}}.
// Its objects are maps, so base::json::Writer::Value writes their keys in byte
// order; the lists keep the orders above.
nlohmann::json daemonIPCCapabilities(std::string_view transport);

// invalidDaemonTopics: the given topics, each trimmed of white space, blank
// ones skipped, that are not among the 15, without duplicates and sorted in
// byte order; empty when all are supported.
std::vector<std::string> invalidDaemonTopics(const std::vector<std::string>& topics);

}  // namespace vesk::ipc
