// The feedback index (indexes/feedback-state.json): the signal log folded
// into one entry per signal with its current state, plus counts.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>

#include "base/errors.h"
#include "base/json.h"
#include "base/record.h"
#include "base/sha.h"
#include "base/time.h"
#include "internal/signal/signal.h"

namespace vesk::feedback {

inline constexpr std::string_view kIndexVersion = "1.0";

// SignalEntry: one signal. Details come from its last "detected" record
// (a restatement included) and stay empty without one.
struct SignalEntry {
  std::string SignalID;
  std::string State;  // event type of the newest record
  signal::Severity Severity;
  signal::Domain Domain;
  signal::Scope Scope;
  std::string Message;
  signal::Provenance Provenance;
  base::Time FirstSeen;  // with the offset of the record it came from
  base::Time LastEvent;
  int64_t EventCount = 0;

  static constexpr auto JSONRecord() {
    using base::json::Member;
    using E = SignalEntry;
    return base::json::Record<E>(
        "feedback.SignalEntry", Member("signalId", &E::SignalID), Member("state", &E::State),
        Member("severity", &E::Severity), Member("domain", &E::Domain), Member("scope", &E::Scope),
        Member("message", &E::Message), Member("provenance", &E::Provenance),
        Member("firstSeen", &E::FirstSeen), Member("lastEvent", &E::LastEvent),
        Member("eventCount", &E::EventCount));
  }
};

// Statistics: counts over the entries; entries without a "detected" record
// count under the empty text for severity and domain.
struct Statistics {
  int64_t Total = 0;
  std::map<std::string, int64_t> ByState;
  std::map<std::string, int64_t> BySeverity;
  std::map<std::string, int64_t> ByDomain;

  static constexpr auto JSONRecord() {
    using base::json::kAlways;
    using base::json::Member;
    constexpr std::string_view kCounts = "map[string]int";
    return base::json::Record<Statistics>(
        "feedback.Statistics", Member("total", &Statistics::Total),
        Member("byState", &Statistics::ByState, kAlways, kCounts),
        Member("bySeverity", &Statistics::BySeverity, kAlways, kCounts),
        Member("byDomain", &Statistics::ByDomain, kAlways, kCounts));
  }
};

// SignalLogMark: the part of the signal log an index was folded from: the
// log's first `Size` bytes, whose SHA-256 is `SHA256` (lower-case hex). An
// index answers only while the log still starts with those bytes; what was
// appended after them is folded in as it is read.
struct SignalLogMark {
  int64_t Size = -1;  // -1: no part of any log (a damaged record)
  std::string SHA256;

  // Usable: whether some log can match it.
  bool Usable() const;
};

// Written as {"size","sha256"}. Decoding never fails: a value of another
// shape reads as a mark no log matches, so a damaged record makes the readers
// fold the log rather than refuse the index.
void WriteJSON(base::json::Writer& w, const SignalLogMark& mark);
base::Status DecodeJSON(const nlohmann::json& v, SignalLogMark& mark);

// FeedbackState: the index document. Signals are keyed by identifier, written
// in byte order (for identifiers made here, the order of creation); an empty
// map is written as {} (never null), so an empty index reads back as a valid
// one. "signalLog", last and left out when absent, tells which bytes of the
// log the index holds; indexes written without it are never answered from.
struct FeedbackState {
  std::string Version;
  base::Time GeneratedAt;
  std::map<std::string, SignalEntry> Signals;
  feedback::Statistics Statistics;
  std::optional<SignalLogMark> SignalLog;

  static constexpr auto JSONRecord() {
    using base::json::kOmitEmpty;
    using base::json::Member;
    using F = FeedbackState;
    return base::json::Record<F>(
        "feedback.FeedbackState", Member("version", &F::Version),
        Member("generatedAt", &F::GeneratedAt), Member("signals", &F::Signals),
        Member("statistics", &F::Statistics), Member("signalLog", &F::SignalLog, kOmitEmpty));
  }
};

// The records above are written with base::json::WriteJSON and read with
// base::json::DecodeJSON (see base/record.h).

// EncodeFeedbackState: the file's bytes, two-space indented, no final line feed.
std::string EncodeFeedbackState(const FeedbackState& state);

// kErrIndexWrite marks the failures of RebuildIndex that came from writing the
// index (as opposed to reading the log), so callers can tell the two apart.
inline const base::Sentinel kErrIndexWrite{"failed to write feedback index"};

// SetAsideNotice: what a reader says, once, of a stored index LoadIndex set
// aside for `cause`: "feedback index unreadable (<cause>); read the signal
// log".
std::string SetAsideNotice(const base::Error& cause);

// Every read of the log below (BuildIndex, LoadIndex, RebuildIndex and the
// LiveIndex's) refuses a log past project::kMaxSignalLogBytes unread, with the
// errors of signal::ReadSignalLog, and ends with base::kErrCanceled once its
// `stop` is requested; a rebuild so ended writes nothing.

// Builder: carries the operations; holds no state.
class Builder {
 public:
  // BuildIndex: folds the signal log at `logPath` (a missing log gives an
  // empty index). The state of a signal is the event type of its newest record
  // by timestamp; among records sharing the newest timestamp the first in the
  // file wins. A signal's details are those of its last detected record in
  // the file that names its signal; a restatement (signal::SignalEventRecord)
  // changes nothing else. Nothing is written, and the result carries no
  // SignalLog mark.
  // Errors: "failed to open signals.jsonl: %v", "failed to read signals.jsonl: %v".
  base::Result<FeedbackState> BuildIndex(const std::string& logPath,
                                         std::stop_token stop = {}) const;

  // WriteIndex: replaces the file at `indexPath` atomically (a reader never
  // sees half an index), creating its directory (0755) when missing; that
  // directory must be a real one ("is a symbolic link: <dir>").
  // Errors: "failed to create indexes directory: %v",
  // "failed to write feedback state: %v".
  base::Status WriteIndex(const std::string& indexPath, const FeedbackState& state) const;

  // LoadIndex: the index of the log as it is now, never an older one. The
  // stored index is used when its SignalLog mark matches the log (a missing
  // log counts as empty): the log still starts with the bytes it was folded
  // from, and the records appended since are folded in (statistics counted
  // again, "generatedAt" then the time of the fold). When the index file
  // cannot be examined (missing), or it has no usable mark, or the log was
  // cut short, replaced or rewritten since, the result is BuildIndex of the
  // log. Nothing is written. A stored index that cannot be read as one (not
  // a regular file, larger than project::kMaxFeedbackIndexBytes and refused
  // unread, not JSON, not an index) is damaged derived data: it is set aside
  // like a stale one, never blocking on a FIFO, and `setAside`, when given,
  // learns why ("not a regular file: <path>", "too large: <path> (...)", the
  // JSON error), for the caller to say so (SetAsideNotice).
  // Errors: those of BuildIndex.
  base::Result<FeedbackState> LoadIndex(const std::string& indexPath, const std::string& logPath,
                                        std::stop_token stop = {},
                                        std::optional<base::Error>* setAside = nullptr) const;

  // RebuildIndex: BuildIndex of the log, marked with the bytes it read (see
  // SignalLogMark), then WriteIndex to `indexPath`, as one
  // step that no other rebuild and no writer of the log can interleave with.
  // From before the log is read until the new index is renamed into place it
  // holds an exclusive flock on the index's directory (which serialises all
  // rebuilds, also while the log does not exist yet) and, when the log exists,
  // on the log (the lock its writers take). So an index built from an older log
  // is never written over one built from a newer log, in this process or any
  // other. Blocks while another rebuild or a log writer holds a lock.
  // Errors: those of BuildIndex, "failed to lock signals.jsonl: %v",
  // "failed to lock indexes directory: %v", and those of WriteIndex, the
  // latter carrying kErrIndexWrite. A failure to create the index directory
  // is reported only when the log itself can be read. The index is written
  // over whatever stands in its place (a damaged index, a FIFO) by the
  // atomic rename; a directory there fails the write.
  base::Result<FeedbackState> RebuildIndex(const std::string& logPath, const std::string& indexPath,
                                           std::stop_token stop = {}) const;
};

// LiveIndex: the feedback index of a signal log, kept in memory between the
// rebuilds of a long-running process, so that a rebuild after a few appended
// records reads only those. Any number of threads may share one.
//
// What a rebuild read is continued only while the log still starts with it:
// the same file (device and inode), no shorter, and the same bytes in the
// first and the last 4 KiB of what was read; anything else (a log replaced,
// cut short or rewritten at either end, a last line still without its line
// feed, a failed read) makes the next rebuild read the whole log.
class LiveIndex {
 public:
  // Rebuild: what Builder::RebuildIndex does (the same locks, the same file
  // written, the same errors), reading only the records appended since the
  // last Rebuild when what it read can be continued, and the whole log when
  // `whole` is set. The index written equals the one a full build of the log
  // gives, "generatedAt" aside; its mark's digest is carried on from the
  // bytes read before. Returns its statistics.
  base::Result<Statistics> Rebuild(const std::string& logPath, const std::string& indexPath,
                                   bool whole = false, std::stop_token stop = {});

  // Exists: signal::SignalExists of the log. Without reading the log when
  // the last Rebuild found the signal and the log still starts with what
  // that one read (and is not past its cap).
  base::Result<bool> Exists(const std::string& logPath, const std::string& signalID,
                            std::stop_token stop = {});

 private:
  // What the kept index was folded from: the log up to `end`, whose first
  // and last bytes (at most 4 KiB each) are `head` and `tail`.
  struct logMark {
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t end = 0;
    std::string head;
    std::string tail;
  };

  // startsAsRead: whether the log open on fd (described by st) still starts
  // with what mark_ describes. REQUIRES: mu_ held.
  bool startsAsRead(int fd, const struct stat& st) const;
  // refresh: the kept index brought up to the end of the log (read whole
  // with `whole`). REQUIRES: mu_ held.
  base::Result<const FeedbackState*> refresh(const std::string& logPath, bool whole,
                                             const std::stop_token& stop);

  std::mutex mu_;
  std::string logPath_;                 // guarded by mu_
  std::optional<FeedbackState> state_;  // guarded by mu_
  std::optional<logMark> mark_;         // guarded by mu_; none: state_ is not continued
  // The digest of the log's bytes up to mark_->end, while mark_ is set.
  std::optional<base::Sha256> digest_;  // guarded by mu_
};

}  // namespace vesk::feedback
