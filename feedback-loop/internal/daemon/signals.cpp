#include "internal/daemon/signals.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/files_guard.h"
#include "base/json.h"
#include "base/record.h"
#include "base/text.h"
#include "internal/feedback/filter.h"
#include "internal/feedback/index.h"
#include "internal/ipc/params.h"
#include "internal/project/layout.h"
#include "internal/project/loader.h"
#include "internal/signal/lifecycle.h"
#include "internal/signal/log.h"
#include "internal/signal/signal.h"
#include "internal/validate/targets.h"
#include "internal/validate/validate.h"

namespace vesk::daemon {

namespace {

using ordered_json = nlohmann::ordered_json;

MethodOutput failure(const base::Error& err) { return {ordered_json(), ipc::mapErrorToIPC(err)}; }
MethodOutput success(ordered_json result) { return {std::move(result), std::nullopt}; }

// textParam: the value of `key` exactly as sent when it is a text, else "".
std::string textParam(const nlohmann::json& params, std::string_view key) {
  const nlohmann::json* v = ipc::paramValue(params, key);
  if (v == nullptr || !v->is_string()) return {};
  return v->get<std::string>();
}

bool isBlank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

// signalItem: one listed signal, a map written in key order; the scope is a
// record {"kind","targets"} with absent targets as null.
ordered_json signalItem(const feedback::SignalEntry& e) {
  ordered_json scope = ordered_json::object();
  scope["kind"] = e.Scope.Kind;
  scope["targets"] = e.Scope.Targets ? ordered_json(*e.Scope.Targets) : ordered_json(nullptr);
  ordered_json item = ordered_json::object();
  item["domain"] = e.Domain;
  item["eventCount"] = e.EventCount;
  item["firstSeen"] = e.FirstSeen.FormatRFC3339Nano();
  item["lastEvent"] = e.LastEvent.FormatRFC3339Nano();
  item["message"] = e.Message;
  item["scope"] = std::move(scope);
  item["severity"] = e.Severity;
  item["signalId"] = e.SignalID;
  item["state"] = e.State;
  return item;
}

// The rebuild behind both "vesk.index.rebuild" and the lifecycle methods;
// `whole` reads the whole log even when `live` could continue its last read.
base::Result<ordered_json> rebuildIndex(const SignalAndIndexPaths& paths, feedback::LiveIndex* live,
                                        bool whole, const std::stop_token& stop) {
  int64_t total = 0;
  if (live != nullptr) {
    auto stats = live->Rebuild(paths.SignalLog, paths.Index, whole, stop);
    if (!stats.ok()) return stats.error();
    total = stats->Total;
  } else {
    auto state = feedback::Builder().RebuildIndex(paths.SignalLog, paths.Index, stop);
    if (!state.ok()) return state.error();
    total = state->Statistics.Total;
  }
  ordered_json result = ordered_json::object();
  result["indexPath"] = paths.Index;
  result["ok"] = true;
  result["rebuilt"] = true;
  result["signalCount"] = total;
  return result;
}

// unwrittenIndex: the "index" of a lifecycle answer whose rebuild failed:
// the rebuild's keys, "ok" and "rebuilt" false, and "signalCount" as the log
// folds now (left out when the log cannot be read either).
ordered_json unwrittenIndex(const SignalAndIndexPaths& paths, const std::stop_token& stop) {
  ordered_json index = ordered_json::object();
  index["indexPath"] = paths.Index;
  index["ok"] = false;
  index["rebuilt"] = false;
  if (auto state = feedback::Builder().BuildIndex(paths.SignalLog, stop); state.ok()) {
    index["signalCount"] = state->Statistics.Total;
  }
  return index;
}

}  // namespace

void IndexNotices::Loaded(const std::optional<base::Error>& setAside) {
  std::string notice = setAside ? feedback::SetAsideNotice(*setAside) : std::string();
  {
    std::lock_guard lock(mu_);
    if (notice == said_) return;
    said_ = notice;
  }
  if (!notice.empty() && log_) log_(notice);
}

base::Result<SignalAndIndexPaths> daemonSignalAndIndexPaths(const std::string& root) {
  project::Loader loader;
  if (base::Status s = loader.Load(root); !s.ok()) return s.error();
  // Both directories are written (the signal log, the index) only as
  // directories of their own, never through a link out of the project.
  std::string metadataDir = loader.ResolveMetadataDir();
  if (metadataDir.empty()) metadataDir = loader.GetLayout().MetadataDir();
  if (base::Status s = base::files::MkdirAllReal(metadataDir, 0755); !s.ok()) return s.error();
  const project::Layout layout(loader.GetProjectPath(), metadataDir);
  if (base::Status s = base::files::MkdirAllReal(layout.IndexDir(), 0755); !s.ok()) {
    return s.error();
  }
  return SignalAndIndexPaths{layout.SignalLog(), layout.FeedbackIndex()};
}

MethodOutput daemonGetSignals(const std::string& root, const nlohmann::json& params,
                              std::stop_token stop, IndexNotices* notices) {
  // A value that names no state, severity or domain would list nothing, an
  // answer that reads as a clean project.
  for (std::string_view field : {"state", "severity", "domain"}) {
    if (auto problem = signal::UnknownFilterValue(field, textParam(params, field))) {
      return {ordered_json(), ipc::invalidParamsError(std::move(*problem), field)};
    }
  }
  project::Loader loader;
  base::Status loaded = loader.Load(root);
  if (!loaded.ok()) return failure(loaded.error());
  std::string metadataDir = loader.ResolveMetadataDir();
  if (metadataDir.empty()) metadataDir = loader.GetLayout().MetadataDir();
  const project::Layout layout(loader.GetProjectPath(), metadataDir);
  std::optional<base::Error> setAside;
  auto index =
      feedback::Builder().LoadIndex(layout.FeedbackIndex(), layout.SignalLog(), stop, &setAside);
  if (notices != nullptr) notices->Loaded(setAside);
  if (!index.ok()) return failure(index.error());

  feedback::SignalFilter filter{textParam(params, "state"), textParam(params, "severity"),
                                textParam(params, "domain"), textParam(params, "scope")};
  const bool blankFilter =
      std::ranges::any_of(std::initializer_list<const std::string*>{&filter.State, &filter.Severity,
                                                                    &filter.Domain, &filter.Scope},
                          [](const std::string* f) { return !f->empty() && isBlank(*f); });

  const int64_t limit = ipc::intParam(params, "limit", 0);
  int64_t offset = ipc::intParam(params, "offset", 0);
  if (std::string cursor = textParam(params, "cursor"); !cursor.empty()) {
    offset = ipc::intReading(nlohmann::json(cursor)).value_or(offset);
  }

  std::vector<const feedback::SignalEntry*> selection;
  if (!blankFilter) {
    for (const auto& [id, entry] : index->Signals) {
      if (filter.Accepts(entry)) selection.push_back(&entry);
    }
  }
  std::sort(selection.begin(), selection.end(),
            [](const feedback::SignalEntry* a, const feedback::SignalEntry* b) {
              if (a->LastEvent != b->LastEvent) return a->LastEvent > b->LastEvent;
              return a->SignalID < b->SignalID;
            });

  const int64_t total = static_cast<int64_t>(selection.size());
  offset = std::clamp<int64_t>(offset, 0, total);
  int64_t end = total;
  std::string nextCursor;
  if (limit > 0 && limit < total - offset) {
    end = offset + limit;
    nextCursor = std::to_string(end);
  }
  ordered_json page = ordered_json::array();
  for (int64_t i = offset; i < end; ++i) page.push_back(signalItem(*selection[i]));

  ordered_json result = ordered_json::object();
  result["count"] = end - offset;
  result["nextCursor"] = nextCursor;
  result["offset"] = offset;
  result["ok"] = true;
  result["signals"] = std::move(page);
  result["total"] = total;
  return success(std::move(result));
}

MethodOutput daemonMutateSignal(const std::string& root, std::string_view eventType,
                                const nlohmann::json& params, feedback::LiveIndex* live,
                                std::stop_token stop) {
  // The identifier is used exactly as sent, white space included.
  const std::string signalID = textParam(params, "signalId");
  if (isBlank(signalID)) return failure(base::Error("missing required param 'signalId'"));
  std::string until;
  if (eventType == signal::kEventDeferred) {
    until = textParam(params, "until");
    if (auto problem = signal::InvalidUntil("until", until)) {
      return {ordered_json(), ipc::invalidParamsError(std::move(*problem), "until")};
    }
  }
  const std::string note = signal::LifecycleNote(eventType, textParam(params, "note"), until);

  auto paths = daemonSignalAndIndexPaths(root);
  if (!paths.ok()) return failure(paths.error());
  auto exists = live != nullptr ? live->Exists(paths->SignalLog, signalID, stop)
                                : signal::SignalExists(paths->SignalLog, signalID, stop);
  if (!exists.ok()) return failure(exists.error());
  if (!*exists) return failure(base::Error(fmt::format("signal '{}' not found", signalID)));
  // Nobody is left to be told of the change, or the daemon is going: it is
  // not made.
  if (stop.stop_requested()) return failure(base::Canceled());

  base::Status written = signal::SignalGenerator().WriteSignalEvent(paths->SignalLog, signalID,
                                                                    std::string(eventType), note);
  if (!written.ok()) {
    // A record longer than a log line would hide every later signal from the
    // log's readers; it is the request's note that is too long.
    if (written.error().Is(&signal::kErrRecordTooLong)) {
      return {ordered_json(),
              ipc::invalidParamsError(
                  fmt::format("param 'note' is too long: the record would exceed the {} bytes a "
                              "signal log line may hold",
                              signal::kMaxLineBytes),
                  "note")};
    }
    return failure(written.error());
  }

  ordered_json result = ordered_json::object();
  result["eventType"] = eventType;
  auto rebuilt = rebuildIndex(*paths, live, false, stop);
  if (rebuilt.ok()) {
    result["index"] = std::move(rebuilt).value();
  } else {
    // The record is in the log, and the log is what every reader folds: the
    // change is made. Answering the index's failure would have a client
    // that retries append the change twice.
    result["index"] = unwrittenIndex(*paths, stop);
  }
  result["indexPath"] = paths->Index;
  result["note"] = note;
  result["ok"] = true;
  result["signalId"] = signalID;
  if (!rebuilt.ok()) {
    result["warning"] = fmt::format(
        "the {} record was written, but the index was not: {}; readers fold the log into it "
        "until the next rebuild",
        eventType, rebuilt.error().Text());
  }
  return success(std::move(result));
}

MethodOutput daemonRebuildIndex(const std::string& root, feedback::LiveIndex* live,
                                std::stop_token stop) {
  auto paths = daemonSignalAndIndexPaths(root);
  if (!paths.ok()) return failure(paths.error());
  auto rebuilt = rebuildIndex(*paths, live, true, stop);
  if (!rebuilt.ok()) return failure(rebuilt.error());
  return success(std::move(rebuilt).value());
}

MethodOutput daemonValidate(const std::string& root, const nlohmann::json& params,
                            std::stop_token stop) {
  const std::string target = ipc::stringParam(params, "target", "all");
  const validate::Target* only = nullptr;
  if (target != "all") {
    only = validate::FindTarget(target);
    if (only == nullptr) {
      return failure(base::Error(fmt::format("unsupported validate target '{}'", target)));
    }
  }

  // The fixed paths below the root: the project is not loaded, and a file
  // that is missing is the check's finding.
  const project::Layout layout = project::Layout::ForRoot(root);
  std::map<std::string_view, ordered_json> results;  // written in byte order
  bool ok = true;
  for (const validate::Target& t : validate::Targets()) {
    if (only != nullptr && &t != only) continue;
    // The checks never fail as a call: every problem is in the result.
    validate::ValidationResult r = t.Run(layout, stop);
    // Stopped part way, the results say nothing of the files.
    if (stop.stop_requested()) return failure(base::Canceled());
    ok = ok && r.Valid;
    base::json::Writer w;
    base::json::WriteJSON(w, r);
    auto encoded = base::json::ParseOrdered(w.str());
    if (!encoded.ok()) return failure(encoded.error());
    results.emplace(t.Name, std::move(encoded).value());
  }

  ordered_json resultMap = ordered_json::object();
  for (auto& [name, r] : results) resultMap[std::string(name)] = std::move(r);
  ordered_json result = ordered_json::object();
  result["ok"] = ok;
  result["results"] = std::move(resultMap);
  result["target"] = target;
  return success(std::move(result));
}

}  // namespace vesk::daemon
