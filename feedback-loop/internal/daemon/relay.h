// The event relay: lines the external tool appends to metadata/events.jsonl
// become "vesk.zezi.event" events for subscribed clients, each event id once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace vesk::daemon {

// readEventsJSONL: every line of the file that is a JSON object, in file
// order, as a generic object (a line holding only null gives {}). Blank
// lines, lines that are not JSON and JSON that is not an object are skipped
// without notice. A missing file gives no events and no error. A line longer
// than 65,535 bytes, a file past project::kMaxEventLogBytes, or a failure to
// open or read, fails the whole read and returns no events.
base::Result<std::vector<nlohmann::json>> readEventsJSONL(const std::string& path);

// seenEventIDs: a set of event ids kept compactly: every id as its 64-bit
// hash, 8 bytes an id, so neither a long log read at start-up nor a long
// append relayed later holds its ids whole. A fresh id counts as seen when its
// hash equals that of an id taken in before: for n ids a chance of about
// n / 2^64 per fresh id (5e-14 for a million), the price of not holding a
// log's worth of ids in memory.
class seenEventIDs {
 public:
  // Hash: the 64-bit hash the set keeps for an id.
  static uint64_t Hash(std::string_view id);

  // AddHashes: takes in the ids whose hashes `hashes` holds (any order,
  // repeats allowed).
  void AddHashes(std::vector<uint64_t> hashes);
  // Insert: takes `id` in; false when it counted as seen already.
  bool Insert(const std::string& id);
  bool Contains(std::string_view id) const;

 private:
  // fold: the recent hashes join the sorted ones.
  void fold();

  std::vector<uint64_t> hashes_;  // sorted, no repeats
  // Taken in one at a time since the last fold, none of them in hashes_.
  // Folded once they number an eighth of hashes_ (or a few thousand), so an
  // id costs a merge of a few words however many come.
  std::unordered_set<uint64_t> recent_;
};

// eventIDScan: the "eventId" of an event-log line as markExisting reads it,
// in `id`; false when the line holds none. The same answer as decoding the
// line and taking its id (a text, not blank once trimmed, kept untrimmed),
// found by a syntax pass over the line without building its value. Lines the
// pass cannot settle alone (an escape in the id or in a top-level key, an id
// that is not plain ASCII, a repeated "eventId") are decoded whole.
bool eventIDScan(std::string_view line, std::string& id);

// kEventSliceBytes: how much of the event log the relay decodes and hands on
// at a time. An append is read, decoded and handed on a slice at a time and
// each slice let go before the next, so a large append costs the relay its
// slice, not its size, and its first events go out before the rest is read.
inline constexpr size_t kEventSliceBytes = size_t{4} << 20;

// eventSlice: what one slice of the event log holds for the subscribers.
struct eventSlice {
  // The events with an id not seen before, in file order (see drainNew).
  std::vector<nlohmann::json> events;
  // Where the over-long lines passed over in the slice start, those that no
  // earlier slice told of.
  std::vector<uint64_t> passedOver;
};

// daemonEventRelay: which event ids have been relayed, and how far the events
// file has been read. Used by the daemon's main task only; no lock.
//
// Reading is incremental: the relay remembers the file (device, inode) and
// the end of the last complete line it read, and reads only what follows. It
// reads the file from the start again when the file was replaced, became
// shorter than that point, or the line before that point no longer reads the
// same. A read goes up to the size the file had when it was opened: what is
// appended meanwhile waits for the next read, so a log that never stops
// growing cannot hold the relay for good. A last line without a line feed is
// read, and read again once its line feed arrives; the seen ids keep it from
// being relayed twice. A line longer than 65,535 bytes holds no event the
// relay can read: it is passed over, and the events after it are relayed.
//
// The file is opened only when it is a regular file of at most
// project::kMaxEventLogBytes; past that it is refused unread with "too
// large: <path> (<size> bytes; limit <cap>)" (base::files::kErrTooLarge), by
// markExisting and drainNew alike, and nothing of it is relayed.
class daemonEventRelay {
 public:
  // `sliceBytes`: the size of a slice (see kEventSliceBytes); a slice ends
  // with the first whole line that reaches it.
  explicit daemonEventRelay(size_t sliceBytes = kEventSliceBytes) : sliceBytes_(sliceBytes) {}

  // markExisting: reads the whole file and takes in the id of every event in
  // it, so events present at start-up are never relayed. The ids are read
  // with eventIDScan and kept as hashes (see seenEventIDs), so a long log
  // costs 8 bytes a line; over-long lines are passed over. On failure
  // returns the error and changes nothing.
  base::Status markExisting(const std::string& path);

  // SliceFn: takes one slice; it is let go when the call returns.
  using SliceFn = std::function<void(eventSlice&&)>;

  // drainNew: the events that follow what was read before whose "eventId" is
  // a text with a non-blank trimmed value not seen yet (ids compare
  // untrimmed), in file order, handed to `onSlice` a slice at a time (a
  // slice with neither events nor lines passed over is not handed on); each
  // id handed on is taken in. A slice is handed on once its last line is
  // read, and from then on the relay stands at its end: a read that fails
  // later returns the error and leaves the ids and the position as the last
  // slice handed on left them, so nothing handed on is handed on again and
  // nothing after it is lost. A stop of `stop` ends the read after the
  // slice being handed on, with the relay standing at its end (so a daemon
  // that stops is not held by a large append), and the drain returns Ok.
  base::Status drainNew(const std::string& path, const SliceFn& onSlice,
                        std::stop_token stop = {});

  // seen: whether `id` was taken in.
  bool seen(const std::string& id) const { return seen_.Contains(id); }

  // Where the relay stands (where its last read stopped, or the end of the
  // last slice it handed on): the file, the offset just after the last
  // complete line read (`end`), and that line as the line reader
  // returned it, starting at `lastStart` (empty, with `lastPassedOver`, for
  // an over-long line passed over). Nothing to resume from while `known` is
  // false or `end` is 0.
  struct position {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t end = 0;
    uint64_t lastStart = 0;
    std::string lastLine;
    bool lastPassedOver = false;
  };

 private:
  // The over-long line last told of: the file and where the line starts.
  struct passedOverLine {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t start = 0;
  };

  const size_t sliceBytes_;
  seenEventIDs seen_;
  position pos_;
  passedOverLine reported_;
};

// zeziEventPayload: the payload of "vesk.zezi.event" for one relayed event:
// "source" "events.jsonl" and the whole "event"; "op" and "status" (as
// written) when they are texts that are not blank after trimming; "target" and
// "run" when they are objects.
nlohmann::json zeziEventPayload(const nlohmann::json& event);

}  // namespace vesk::daemon
