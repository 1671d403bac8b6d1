// The daemon's signal, index and validation methods: listing the signals of
// the feedback index, lifecycle changes followed by a rebuild, the rebuild on
// its own, and the checks of the metadata files.
//
// Every operation takes the daemon's project root and works on the project's
// files; the lifecycle and rebuild operations may keep the index in a
// feedback::LiveIndex between calls, which changes what they read, never
// what they answer or write. They may run on any reader thread at the same
// time: rebuilds take the signal log's lock (feedback::Builder::RebuildIndex),
// so of two overlapping rebuilds the one that read the newer log writes last.
#pragma once

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "internal/feedback/index.h"
#include "internal/ipc/errors.h"

namespace vesk::daemon {

// MethodOutput: a method's result object (keys in the order they are
// written: maps in byte order, records in field order) or, instead, its
// protocol error.
struct MethodOutput {
  nlohmann::ordered_json Result;
  std::optional<ipc::daemonIPCError> Error;
};

// Every operation below that reads the signal log (or, for validation, any
// log) takes the stop of its request (ipc::daemonIPCServer::HandlerStop): once
// it is requested, because the client has gone or the daemon is stopping, the
// read ends, nothing is appended and no file changes, and the answer is
// CANCELED "operation canceled". A log past its cap (project/limits.h) is
// refused unread, as every reader of it refuses it ("failed to read
// signals.jsonl: too large: <path> (<size> bytes; limit <cap>)").

// IndexNotices: says in the daemon's log (`log`) that the stored feedback
// index was set aside (feedback::SetAsideNotice): once for as long as it is
// set aside for the same cause, however many requests read it, and again
// once it has read well in between. Any thread.
class IndexNotices {
 public:
  explicit IndexNotices(std::function<void(std::string_view)> log) : log_(std::move(log)) {}
  // Loaded: one load of the index, which set it aside for `setAside`, or
  // (none) did not.
  void Loaded(const std::optional<base::Error>& setAside);

 private:
  const std::function<void(std::string_view)> log_;
  std::mutex mu_;
  std::string said_;  // guarded by mu_: the notice standing; "" when none
};

// daemonGetSignals: the entries of the feedback index that pass the "state",
// "severity", "domain" and "scope" filters, newest last event first (equal
// instants by signal identifier in byte order), one page of them:
// {"count","nextCursor","offset","ok","signals","total"}. The index is that
// of the log as it is now (feedback::Builder::LoadIndex: the stored one with
// what was appended since folded in, or one built in memory from the log);
// nothing is written. A "state", "severity" or "domain" that is not empty and
// not one of its field's values (signal::UnknownFilterValue) is refused with
// INVALID_PARAMS naming it, {"param": <key>}, before the project is read. A
// "scope" of white space only matches nothing; one without ':' matches any
// kind whose targets hold it. "cursor", when a
// non-empty text reading as an integer, replaces "offset"; the offset is
// clamped to 0..total; "limit" <= 0 means no limit. A stored index that
// cannot be read is set aside for the log, and `notices` (when given) told.
MethodOutput daemonGetSignals(const std::string& root, const nlohmann::json& params,
                              std::stop_token stop = {}, IndexNotices* notices = nullptr);

// daemonMutateSignal: appends a lifecycle record of `eventType` for the
// "signalId" the log holds, then rebuilds the index:
// {"eventType","index","indexPath","note","ok","signalId"}, "index" being the
// rebuild's result. For "deferred" a non-empty "until" joins the note.
// Errors: INVALID_PARAMS "missing required param 'signalId'" for a blank id;
// for "deferred", INVALID_PARAMS {"param":"until"} naming an "until" that is
// not empty and not an RFC 3339 date or date-time (signal::InvalidUntil;
// nothing written);
// NOT_FOUND "signal '<id>' not found" (nothing written); INVALID_PARAMS
// "param 'note' is too long: ..." {"param":"note"} when the record would not
// fit one log line (nothing written); otherwise the failure converted by
// ipc::mapErrorToIPC. Once the record is written the change is made: a
// rebuild that fails then (a full disk, say) still answers the result, with
// "index" {"indexPath","ok":false,"rebuilt":false,"signalCount"} (the count
// as the log folds, left out when it cannot be read) and a "warning" naming
// the failure, so a client never repeats a change that was made.
// With `live`, the existence check and the rebuild go through it, reading
// only what was appended to the log since its last call when they can.
MethodOutput daemonMutateSignal(const std::string& root, std::string_view eventType,
                                const nlohmann::json& params, feedback::LiveIndex* live = nullptr,
                                std::stop_token stop = {});

// daemonRebuildIndex: the index rebuilt from the whole log and written whole:
// {"indexPath","ok","rebuilt","signalCount"}. With `live`, the index it keeps
// is replaced by this one.
MethodOutput daemonRebuildIndex(const std::string& root, feedback::LiveIndex* live = nullptr,
                                std::stop_token stop = {});

// daemonValidate: the check named by "target" (trimmed; "all" when absent or
// blank) over its fixed path below the root, without loading the project:
// {"ok","results","target"}, "ok" false when any result is invalid (still a
// successful call). Error: INVALID_PARAMS "unsupported validate target '<t>'".
MethodOutput daemonValidate(const std::string& root, const nlohmann::json& params,
                            std::stop_token stop = {});

// SignalAndIndexPaths: where the methods that write find the log and index.
struct SignalAndIndexPaths {
  std::string SignalLog;  // <metadata>/signals.jsonl
  std::string Index;      // <root>/indexes/feedback-state.json
};

// daemonSignalAndIndexPaths: loads the project at `root`, creates its metadata
// directory (when the loader finds none, <root>/metadata) and <root>/indexes
// with their missing parents (0755), and names the two files. Neither
// directory may be a symbolic link ("is a symbolic link: <path>"), which is
// never written through. Errors: the
// loader's, or the failure to create a directory.
base::Result<SignalAndIndexPaths> daemonSignalAndIndexPaths(const std::string& root);

}  // namespace vesk::daemon
