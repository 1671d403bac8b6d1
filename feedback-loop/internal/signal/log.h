// The signal log: identifiers, the signal state hash, and the readers and
// writers of metadata/signals.jsonl.
//
// Every writer holds an exclusive flock(2) on the log while it works, and
// writes each record and its line feed with one write(2), so concurrent
// writers (the analyze command, the signal command, the daemon) never tear a
// line and never record one finding twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "base/fd.h"
#include "internal/signal/signal.h"

namespace vesk::signal {

// kMaxLineBytes: the longest record the log's readers accept (the 64 KiB line
// buffer less the line feed). Writers refuse longer records.
inline constexpr size_t kMaxLineBytes = 65535;

// kErrRecordTooLong marks the writers' refusal of an over-long record.
inline const base::Sentinel kErrRecordTooLong{"signal event record too long"};

// normalizeMessageForHashing: every run of ASCII digits, optionally followed
// by a full stop and more digits, becomes "N" ("65.2%" -> "N%", "1.2.3" ->
// "N.N", "R2D2" -> "RNDN").
std::string normalizeMessageForHashing(std::string_view message);

// ReadSignalLog: calls fn for every record of the log at `path` that decodes,
// in file order, until fn returns false. A missing file is an empty log. Empty lines, lines that do
// not decode (not JSON, not an object, a member of the wrong type, a bad
// timestamp) and lines longer than the reader's limit are skipped. A log
// larger than project::kMaxSignalLogBytes is refused unread (a sparse one
// costs no disk, yet would take hours to read through). Once `stop` is
// requested the read ends with base::kErrCanceled.
// Errors: "failed to open signals.jsonl: %v", "failed to read signals.jsonl:
// %v" (not a regular file, "too large: <path> (<size> bytes; limit <cap>)",
// a read error, "context canceled").
base::Status ReadSignalLog(const std::string& path,
                           const std::function<bool(SignalEventRecord&)>& fn,
                           std::stop_token stop = {});

// LogExtent: how far a read of the log went, in bytes from the start of the
// file: the read began at `start`; `end` is just after the last line it read
// that ended with a line feed (or was dropped as over-long); `cut` tells that
// a last line without a line feed was read after it.
struct LogExtent {
  uint64_t start = 0;
  uint64_t end = 0;
  bool cut = false;
};

// ReadSignalLogFrom: ReadSignalLog of the log open on `fd`, from where the
// descriptor stands, which must be extent.start (the start of a line). Fills
// `extent` as it reads, also when fn stops the read early. The caller
// opened the log and checked its size (OpenSignalLog).
// Errors: "failed to read signals.jsonl: %v".
base::Status ReadSignalLogFrom(int fd, const std::function<bool(SignalEventRecord&)>& fn,
                               LogExtent& extent, std::stop_token stop = {});

// OpenSignalLog: the log at `path` opened for reading as ReadSignalLog opens
// it: a regular file of at most project::kMaxSignalLogBytes. Errors as
// base::files::OpenRegularUpTo, unwrapped (a missing log is IsNotExist).
base::Result<base::Fd> OpenSignalLog(const std::string& path);

// SignalExists: true when any record of the log carries `signalID` as its own
// "signalId" (lifecycle records included); false for a missing log. Only the
// lines that may hold the identifier are decoded. Errors as ReadSignalLog.
base::Result<bool> SignalExists(const std::string& logPath, const std::string& signalID,
                                std::stop_token stop = {});

// SignalGenerator: carries the operations; holds no state, so any number may
// exist. All identifiers come from base::NewULID.
class SignalGenerator {
 public:
  std::string GenerateSignalID() const;
  std::string GenerateSignalEventID() const;

  // ComputeSignalStateHash: lower-case hex SHA-256 of the compact JSON
  // {"domain","message" (normalised),"scope":{"kind","targets"},"severity"}.
  // The identifier and the provenance are not part of it.
  base::Result<std::string> ComputeSignalStateHash(const Signal& signal) const;

  // FindExistingSignalIDByHash: the record's own "signalId" of the first
  // "detected" record (in file order) whose embedded signal has `hash`, or ""
  // when there is none. A record with an empty own "signalId" names no signal
  // and is passed over, so it cannot make every later run detect anew.
  base::Result<std::string> FindExistingSignalIDByHash(const std::string& logPath,
                                                       const std::string& hash) const;

  // WriteSignalDetectedEvent: appends a "detected" record for `signal` unless
  // the log already holds one with the same state hash (whatever became of it
  // since). A finding the log holds whose message is not the one the log
  // shows for it (the message of its last detected record that names its
  // signal; the figures changed) gets a restatement (see SignalEventRecord);
  // one whose message is the same gets nothing. On success signal.SignalID
  // holds the identifier under which the log holds the finding (the earlier
  // one, or a fresh one replacing the rules' identifier). When a new record
  // could not be written the signal keeps the identifier it came with; when a
  // restatement could not be, it carries the identifier the log holds it by
  // and the error tells that its new message was not recorded.
  base::Status WriteSignalDetectedEvent(const std::string& logPath, Signal& signal) const;

  // WriteSignalDetectedEvents: the same for many findings with one read of the
  // log and one lock held across the whole batch; the results equal those of
  // calling WriteSignalDetectedEvent for each signal in order, except that of
  // several findings of one signal in the batch only the first can restate
  // it (so a batch found again unchanged writes nothing). Returns one Status
  // per signal, in order.
  std::vector<base::Status> WriteSignalDetectedEvents(const std::string& logPath,
                                                      std::span<Signal> signals) const;

  // WriteSignalEvent: appends a lifecycle record (any event type text) with an
  // all-empty embedded signal and `note` (omitted when empty). Does not check
  // that the signal exists; callers use SignalExists first.
  //
  // Both writers refuse a log that is not a regular file, or is larger than
  // project::kMaxSignalLogBytes ("failed to read signals.jsonl: too large:
  // ..."), before writing: its readers refuse it, so a record appended to it
  // would change no state anyone can see. A record that would take the log
  // past that cap is refused the same way, unwritten ("too large: <path>
  // (<size the log would reach> bytes; limit <cap>)"); one that fits exactly
  // is written. In a batch each record is judged as it comes.
  base::Status WriteSignalEvent(const std::string& logPath, const std::string& signalID,
                                const std::string& eventType, const std::string& note) const;
};

}  // namespace vesk::signal
