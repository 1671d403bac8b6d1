#include "internal/feedback/index.h"

#include <fcntl.h>

#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/paths.h"
#include "internal/signal/log.h"

namespace vesk::feedback {

namespace json = base::json;

std::string EncodeFeedbackState(const FeedbackState& state) {
  return json::Indent(json::Encode(state));
}

base::Result<FeedbackState> Builder::BuildIndex(const std::string& logPath) const {
  FeedbackState state;
  state.Version = std::string(kIndexVersion);

  // Per signal, the time and event type of its newest record so far; a record
  // replaces it only when strictly newer, so ties go to the first in the file.
  struct Newest {
    base::Time at;
    std::string eventType;
  };
  std::map<std::string, Newest> newest;

  base::Status s = signal::ReadSignalLog(logPath, [&](signal::SignalEventRecord& record) {
    auto [it, created] = state.Signals.try_emplace(record.SignalID);
    SignalEntry& entry = it->second;
    if (created) {
      entry.SignalID = record.SignalID;
      entry.State = std::string(signal::kEventDetected);
      entry.FirstSeen = record.Timestamp;
      entry.LastEvent = record.Timestamp;
      newest.emplace(record.SignalID, Newest{record.Timestamp, record.EventType});
    } else {
      if (record.Timestamp > entry.LastEvent) entry.LastEvent = record.Timestamp;
      if (record.Timestamp < entry.FirstSeen) entry.FirstSeen = record.Timestamp;
      Newest& n = newest[record.SignalID];
      if (record.Timestamp > n.at) n = Newest{record.Timestamp, record.EventType};
    }
    ++entry.EventCount;
    if (record.EventType == signal::kEventDetected && !record.Signal.SignalID.empty()) {
      entry.Severity = std::move(record.Signal.Severity);
      entry.Domain = std::move(record.Signal.Domain);
      entry.Scope = std::move(record.Signal.Scope);
      entry.Message = std::move(record.Signal.Message);
      entry.Provenance = std::move(record.Signal.Provenance);
    }
    return true;
  });
  if (!s.ok()) return s.error();

  for (auto& [id, entry] : state.Signals) {
    entry.State = std::move(newest[id].eventType);
    ++state.Statistics.Total;
    ++state.Statistics.ByState[entry.State];
    ++state.Statistics.BySeverity[entry.Severity];
    ++state.Statistics.ByDomain[entry.Domain];
  }
  state.GeneratedAt = base::Time::NowUTC();
  return state;
}

base::Status Builder::WriteIndex(const std::string& indexPath, const FeedbackState& state) const {
  std::string dir = base::paths::Dir(indexPath);
  if (!dir.empty() && dir != ".") {
    base::Status s = base::files::MkdirAll(dir, 0755);
    if (!s.ok()) return base::Error::Wrap("failed to create indexes directory", s.error());
  }
  base::Status s = base::files::WriteFileAtomic(indexPath, EncodeFeedbackState(state), 0644);
  if (!s.ok()) return base::Error::Wrap("failed to write feedback state", s.error());
  return base::Status::Ok();
}

base::Result<FeedbackState> Builder::LoadIndex(const std::string& indexPath,
                                               const std::string& logPath) const {
  if (!base::files::Stat(indexPath).ok()) return BuildIndex(logPath);
  auto data = base::files::ReadRegularFile(indexPath);
  if (!data.ok()) return base::Error::Wrap("failed to read feedback state", data.error());
  auto parsed = json::Parse(*data);
  if (!parsed.ok()) return base::Error::Wrap("failed to parse feedback state", parsed.error());
  FeedbackState state;
  base::Status s = json::DecodeJSON(*parsed, state);
  if (!s.ok()) return base::Error::Wrap("failed to parse feedback state", s.error());
  return state;
}

base::Result<FeedbackState> Builder::RebuildIndex(const std::string& logPath,
                                                  const std::string& indexPath) const {
  auto writeFailure = [](base::Error e) { return std::move(e.WithSentinel(&kErrIndexWrite)); };

  std::string dir = base::paths::Dir(indexPath);
  if (dir.empty()) dir = ".";
  base::Status made = base::files::MkdirAll(dir, 0755);
  if (!made.ok()) {
    // Without the directory there is nothing to lock and nothing to write;
    // a log that cannot be read is still the first thing to report.
    auto built = BuildIndex(logPath);
    if (!built.ok()) return built.error();
    return writeFailure(base::Error::Wrap("failed to create indexes directory", made.error()));
  }
  auto dirLock =
      base::files::OpenLocked(dir, O_RDONLY | O_DIRECTORY, 0, base::files::LockMode::kWait);
  if (!dirLock.ok()) {
    return writeFailure(base::Error::Wrap("failed to lock indexes directory", dirLock.error()));
  }

  // The log's own lock keeps its writers out until the index is in place. A
  // log that does not exist yet has no lock to take; the directory lock still
  // orders this rebuild against every other.
  base::Fd logLock;
  // Without blocking: a FIFO in the log's place must not stall the rebuild
  // (the read that follows refuses it).
  auto locked =
      base::files::OpenLocked(logPath, O_RDONLY | O_NONBLOCK, 0, base::files::LockMode::kWait);
  if (locked.ok()) {
    logLock = std::move(locked).value();
  } else if (locked.error().Is(&base::files::kErrLock)) {
    return base::Error::Wrap("failed to lock signals.jsonl", locked.error());
  } else if (!locked.error().IsNotExist()) {
    return base::Error::Wrap("failed to open signals.jsonl", locked.error());
  }

  auto state = BuildIndex(logPath);
  if (!state.ok()) return state.error();
  base::Status written = WriteIndex(indexPath, *state);
  if (!written.ok()) return writeFailure(written.error());
  return state;
}

}  // namespace vesk::feedback
