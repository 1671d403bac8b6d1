#include "internal/signal/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/files.h"
#include "base/files_guard.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/paths.h"
#include "base/sha.h"
#include "base/text.h"
#include "base/ulid.h"
#include "internal/project/limits.h"

namespace vesk::signal {

namespace {

// Identifiers are ULIDs of 26 characters.
constexpr size_t kIDLength = 26;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// mayHold: whether a trimmed line can decode to a record with `text` in the
// member the caller looks for. A line without escapes holds each text value
// as written, so one that lacks the text cannot; a line with an escape is
// decoded to find out.
bool mayHold(std::string_view line, std::string_view text) {
  return text.empty() || line.find(text) != std::string_view::npos ||
         line.find('\\') != std::string_view::npos;
}

// readRecords: the log's records in file order, from where `fd` stands.
// With a `needle`, lines that cannot hold it (see mayHold) are passed over
// without decoding. `extent`, when given, learns how far the read went.
base::Status readRecords(int fd, const std::function<bool(SignalEventRecord&)>& fn,
                         std::string_view needle = {}, LogExtent* extent = nullptr,
                         std::stop_token stop = {}) {
  base::LineReader reader(fd);
  reader.SetStop(std::move(stop));
  std::string line;
  for (;;) {
    auto next = reader.Next(line);
    if (!next.ok()) {
      // An over-long line must not hide the records after it: drop it and
      // read on, as with any other line that does not decode.
      if (next.error().Is(&base::kErrTooLong)) {
        base::Status skipped = reader.SkipLongLine();
        if (!skipped.ok()) return base::Error::Wrap("failed to read signals.jsonl", skipped.error());
        if (extent != nullptr) extent->end = extent->start + reader.Offset();
        continue;
      }
      return base::Error::Wrap("failed to read signals.jsonl", next.error());
    }
    if (!*next) return base::Status::Ok();
    if (extent != nullptr) {
      if (reader.Terminated()) {
        extent->end = extent->start + reader.Offset();
      } else {
        extent->cut = true;
      }
    }
    std::string_view trimmed = base::text::TrimSpace(line);
    if (trimmed.empty()) continue;
    if (!mayHold(trimmed, needle)) continue;
    auto record = ParseSignalEventLine(trimmed);
    if (!record.ok()) continue;
    if (!fn(*record)) return base::Status::Ok();
  }
}

base::Status createParent(const std::string& logPath) {
  std::string dir = base::paths::Dir(logPath);
  if (dir.empty() || dir == ".") return base::Status::Ok();
  // The log is written only in a directory of its own: a link in the place
  // of the metadata directory would carry every record out of the project.
  base::Status s = base::files::MkdirAllReal(dir, 0755);
  if (!s.ok()) return base::Error::Wrap("failed to create metadata directory", s.error());
  return base::Status::Ok();
}

// openLocked: the log opened for reading and appending (created 0644 when
// missing, never through a symbolic link) with an exclusive flock held until
// the descriptor is closed.
// Anything but a regular file (a FIFO, a directory), and a log past its cap,
// is refused as unreadable before a record is read from it or poured into it.
base::Result<base::Fd> openLocked(const std::string& logPath) {
  auto fd = base::files::OpenLocked(logPath, O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK,
                                    0644, base::files::LockMode::kWait);
  if (!fd.ok()) {
    if (fd.error().Is(&base::files::kErrLock)) {
      return base::Error::Wrap("failed to lock signals.jsonl", fd.error());
    }
    return base::Error::Wrap("failed to open signals.jsonl", fd.error());
  }
  if (base::Status s =
          base::files::RequireRegularUpTo(fd->get(), logPath, project::kMaxSignalLogBytes);
      !s.ok()) {
    return base::Error::Wrap("failed to read signals.jsonl", s.error());
  }
  return fd;
}

base::Status checkLength(size_t size) {
  if (size <= kMaxLineBytes) return base::Status::Ok();
  base::Error e(fmt::format(
      "failed to write signal event: record is {} bytes, longer than the {} bytes a signal log "
      "line may hold",
      size, kMaxLineBytes));
  e.WithSentinel(&kErrRecordTooLong);
  return e;
}

// The longest form a timestamp of this moment can take (nine fraction
// digits), so a record checked with it cannot grow when written later.
base::Time longestNow() {
  base::Time now = base::Time::NowUTC();
  return base::Time::FromUnix(now.UnixSeconds(), 1, 0);
}

// appendRecord: record plus line feed through the locked descriptor
// (O_APPEND puts it at the end whatever was read before); a write that fails
// leaves the log as it was. A record that would carry the log past its cap
// is refused unwritten, with the error of a log already past it: the log's
// readers would refuse the log from then on.
base::Status appendRecord(int fd, const std::string& logPath, std::string_view encoded) {
  base::Status written =
      base::files::AppendLineToUpTo(fd, encoded, logPath, project::kMaxSignalLogBytes);
  if (written.ok()) return written;
  if (written.error().Is(&base::files::kErrTooLarge)) {
    return base::Error::Wrap("failed to read signals.jsonl", written.error());
  }
  return base::Error::Wrap("failed to write signal event", written.error());
}

// appendChecked: `record` encoded, refused unwritten when its line would be
// longer than the log's readers take, else appended as appendRecord does.
base::Status appendChecked(int fd, const std::string& logPath, const SignalEventRecord& record) {
  std::string encoded = EncodeSignalEventRecord(record);
  if (base::Status s = checkLength(encoded.size()); !s.ok()) return s;
  return appendRecord(fd, logPath, encoded);
}

}  // namespace

std::string normalizeMessageForHashing(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  size_t i = 0;
  while (i < message.size()) {
    if (!isDigit(message[i])) {
      out.push_back(message[i++]);
      continue;
    }
    while (i < message.size() && isDigit(message[i])) ++i;
    if (i < message.size() && message[i] == '.') {
      ++i;
      while (i < message.size() && isDigit(message[i])) ++i;
    }
    out.push_back('N');
  }
  return out;
}

namespace {

base::Status readLog(const std::string& path, const std::function<bool(SignalEventRecord&)>& fn,
                     std::string_view needle, std::stop_token stop = {}) {
  auto fd = OpenSignalLog(path);
  if (!fd.ok()) {
    if (fd.error().IsNotExist()) return base::Status::Ok();
    // The file opened, but is nothing to read.
    if (fd.error().Is(&base::files::kErrNotRegular) || fd.error().Is(&base::files::kErrTooLarge)) {
      return base::Error::Wrap("failed to read signals.jsonl", fd.error());
    }
    return base::Error::Wrap("failed to open signals.jsonl", fd.error());
  }
  return readRecords(fd->get(), fn, needle, nullptr, std::move(stop));
}

// idNeedle: the text every line holding `id` as a decoded text value
// contains, or "" (no filtering) for an id a decoded value may carry without
// its bytes being in the line: a replacement character (what invalid UTF-8
// in the line reads as), or an id that is not valid UTF-8 itself.
std::string_view idNeedle(std::string_view id) {
  if (base::json::SanitizeUTF8(id) != id) return {};
  if (id.find("\xef\xbf\xbd") != std::string_view::npos) return {};
  return id;
}

}  // namespace

base::Result<base::Fd> OpenSignalLog(const std::string& path) {
  return base::files::OpenRegularUpTo(path, project::kMaxSignalLogBytes);
}

base::Status ReadSignalLog(const std::string& path,
                           const std::function<bool(SignalEventRecord&)>& fn,
                           std::stop_token stop) {
  return readLog(path, fn, {}, std::move(stop));
}

base::Status ReadSignalLogFrom(int fd, const std::function<bool(SignalEventRecord&)>& fn,
                               LogExtent& extent, std::stop_token stop) {
  return readRecords(fd, fn, {}, &extent, std::move(stop));
}

base::Result<bool> SignalExists(const std::string& logPath, const std::string& signalID,
                                std::stop_token stop) {
  bool found = false;
  // Only the lines that may name the signal are decoded: a long log is read
  // through, not decoded through.
  base::Status s = readLog(
      logPath,
      [&](SignalEventRecord& record) {
        if (record.SignalID == signalID) found = true;
        return !found;
      },
      idNeedle(signalID), std::move(stop));
  if (!s.ok()) return s.error();
  return found;
}

std::string SignalGenerator::GenerateSignalID() const { return base::NewULID(); }

std::string SignalGenerator::GenerateSignalEventID() const { return base::NewULID(); }

base::Result<std::string> SignalGenerator::ComputeSignalStateHash(const Signal& signal) const {
  base::json::Writer w;
  w.BeginObject();
  w.Key("domain").String(signal.Domain);
  w.Key("message").String(normalizeMessageForHashing(signal.Message));
  w.Key("scope");
  WriteJSON(w, signal.Scope);
  w.Key("severity").String(signal.Severity);
  w.EndObject();
  return base::Sha256Hex(w.str());
}

base::Result<std::string> SignalGenerator::FindExistingSignalIDByHash(
    const std::string& logPath, const std::string& hash) const {
  std::string found;
  base::Status s = readLog(
      logPath,
      [&](SignalEventRecord& record) {
        if (record.EventType != kEventDetected || record.SignalID.empty()) return true;
        auto h = ComputeSignalStateHash(record.Signal);
        if (!h.ok() || *h != hash) return true;
        found = record.SignalID;
        return false;
      },
      kEventDetected);
  if (!s.ok()) return s.error();
  return found;
}

base::Status SignalGenerator::WriteSignalDetectedEvent(const std::string& logPath,
                                                       Signal& signal) const {
  return WriteSignalDetectedEvents(logPath, std::span<Signal>(&signal, 1)).front();
}

std::vector<base::Status> SignalGenerator::WriteSignalDetectedEvents(
    const std::string& logPath, std::span<Signal> signals) const {
  std::vector<base::Status> results(signals.size());
  std::vector<bool> pending(signals.size(), false);
  std::vector<std::string> hashes(signals.size());
  auto failPending = [&](const base::Error& e) {
    for (size_t i = 0; i < signals.size(); ++i) {
      if (pending[i]) results[i] = e;
    }
    return results;
  };

  // Hash every finding and refuse, before touching the log, a record that
  // could not be read back.
  bool anyPending = false;
  for (size_t i = 0; i < signals.size(); ++i) {
    auto h = ComputeSignalStateHash(signals[i]);
    if (!h.ok()) {
      results[i] = base::Error::Wrap("failed to compute signal state hash", h.error());
      continue;
    }
    hashes[i] = std::move(*h);
    SignalEventRecord probe;
    probe.SignalEventID = std::string(kIDLength, '0');
    probe.SignalID = probe.SignalEventID;
    probe.EventType = std::string(kEventDetected);
    probe.Timestamp = longestNow();
    probe.Signal = signals[i];
    probe.Signal.SignalID = probe.SignalID;
    base::Status length = checkLength(EncodeSignalEventRecord(probe).size());
    if (!length.ok()) {
      results[i] = length;
      continue;
    }
    pending[i] = true;
    anyPending = true;
  }
  if (!anyPending) return results;

  base::Status dir = createParent(logPath);
  if (!dir.ok()) return failPending(dir.error());

  auto locked = openLocked(logPath);
  if (!locked.ok()) return failPending(locked.error());
  int fd = locked->get();

  // One pass over the log, while the lock keeps other writers out, finds the
  // first detected record of every hash this batch asks about, and what the
  // log shows of each signal so found: the details of its last detected record
  // that names its signal, as the index takes them.
  std::unordered_map<std::string, std::string> known;
  struct Shown {
    base::Time detectedAt;               // of the signal's first detected record
    std::optional<std::string> message;  // none: no record gives details
    bool claimed = false;                // a finding of this batch spoke for it
  };
  std::unordered_map<std::string, Shown> shown;
  for (size_t i = 0; i < signals.size(); ++i) {
    if (pending[i]) known.emplace(hashes[i], std::string());
  }
  auto details = [](const SignalEventRecord& record) -> std::optional<std::string> {
    if (record.Signal.SignalID.empty()) return std::nullopt;
    return record.Signal.Message;
  };
  base::Status read = readRecords(fd, [&](SignalEventRecord& record) {
    if (record.EventType != kEventDetected || record.SignalID.empty()) return true;
    if (auto it = shown.find(record.SignalID); it != shown.end()) {
      if (auto message = details(record)) it->second.message = std::move(message);
      return true;
    }
    auto h = ComputeSignalStateHash(record.Signal);
    if (!h.ok()) return true;
    auto it = known.find(*h);
    if (it != known.end() && it->second.empty()) {
      it->second = record.SignalID;
      shown.emplace(record.SignalID, Shown{record.Timestamp, details(record)});
    }
    return true;
  }, kEventDetected);
  if (!read.ok()) {
    return failPending(base::Error::Wrap("failed to check for existing signal", read.error()));
  }

  for (size_t i = 0; i < signals.size(); ++i) {
    if (!pending[i]) continue;
    std::string& existing = known[hashes[i]];
    if (!existing.empty()) {
      signals[i].SignalID = existing;
      Shown& logged = shown[existing];
      if (logged.claimed) continue;
      logged.claimed = true;
      if (logged.message == signals[i].Message) continue;
      // The same finding with other figures: restated under its identifier,
      // at the time of its detection, so that no reader takes it for a step
      // in the signal's lifecycle.
      SignalEventRecord record;
      record.SignalEventID = GenerateSignalEventID();
      record.SignalID = existing;
      record.EventType = std::string(kEventDetected);
      record.Timestamp = logged.detectedAt;
      record.Signal = signals[i];
      record.Restatement = true;
      if (base::Status s = appendChecked(fd, logPath, record); !s.ok()) {
        results[i] = s;
        continue;
      }
      logged.message = signals[i].Message;
      continue;
    }
    SignalEventRecord record;
    record.SignalEventID = GenerateSignalEventID();
    record.SignalID = GenerateSignalID();
    record.EventType = std::string(kEventDetected);
    record.Timestamp = base::Time::NowUTC();
    record.Signal = signals[i];
    record.Signal.SignalID = record.SignalID;
    if (base::Status s = appendChecked(fd, logPath, record); !s.ok()) {
      results[i] = s;
      continue;
    }
    existing = record.SignalID;
    signals[i].SignalID = record.SignalID;
    shown.insert_or_assign(existing, Shown{record.Timestamp, record.Signal.Message, true});
  }
  return results;
}

base::Status SignalGenerator::WriteSignalEvent(const std::string& logPath,
                                               const std::string& signalID,
                                               const std::string& eventType,
                                               const std::string& note) const {
  SignalEventRecord record;
  record.SignalEventID = GenerateSignalEventID();
  record.SignalID = signalID;
  record.EventType = eventType;
  record.Timestamp = longestNow();
  record.Note = note;
  base::Status length = checkLength(EncodeSignalEventRecord(record).size());
  if (!length.ok()) return length;

  base::Status dir = createParent(logPath);
  if (!dir.ok()) return dir;
  auto locked = openLocked(logPath);
  if (!locked.ok()) return locked.error();

  // The time is taken under the lock, so records of concurrent writers are
  // stamped in the order they land in the file.
  record.Timestamp = base::Time::NowUTC();
  return appendChecked(locked->get(), logPath, record);
}

}  // namespace vesk::signal
