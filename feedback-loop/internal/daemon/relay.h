// The event relay: lines the external tool appends to metadata/events.jsonl
// become "vesk.zezi.event" events for subscribed clients, each event id once.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
// than 65,535 bytes, or a failure to open or read, fails the whole read and
// returns no events.
base::Result<std::vector<nlohmann::json>> readEventsJSONL(const std::string& path);

// seenEventIDs: a set of event ids kept compactly. The ids of a log read at
// start-up, however long, take 8 bytes each: their 64-bit hashes, sorted.
// Ids taken in one at a time later (the events actually relayed, a few per
// analysis) are kept whole. A fresh id counts as seen when its hash equals
// that of an id from the start-up read; for n such ids a chance of about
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
  std::vector<uint64_t> hashes_;  // sorted, no repeats
  std::unordered_set<std::string> ids_;
};

// eventIDScan: the "eventId" of an event-log line as markExisting reads it,
// in `id`; false when the line holds none. The same answer as decoding the
// line and taking its id (a text, not blank once trimmed, kept untrimmed),
// found by a syntax pass over the line without building its value. Lines the
// pass cannot settle alone (an escape in the id or in a top-level key, an id
// that is not plain ASCII, a repeated "eventId") are decoded whole.
bool eventIDScan(std::string_view line, std::string& id);

// daemonEventRelay: which event ids have been relayed, and how far the events
// file has been read. Used by the daemon's main task only; no lock.
//
// Reading is incremental: the relay remembers the file (device, inode) and
// the end of the last complete line it read, and reads only what follows. It
// reads the file from the start again when the file was replaced, became
// shorter than that point, or the line before that point no longer reads the
// same. A last line without a line feed is read, and read again once its line
// feed arrives; the seen ids keep it from being relayed twice. A line longer
// than 65,535 bytes holds no event the relay can read: it is passed over, and
// the events after it are relayed. A failed read leaves both the ids and the
// position as they were.
class daemonEventRelay {
 public:
  // markExisting: reads the whole file and takes in the id of every event in
  // it, so events present at start-up are never relayed. The ids are read
  // with eventIDScan and kept as hashes (see seenEventIDs), so a long log
  // costs 8 bytes a line; over-long lines are passed over. On failure
  // returns the error and changes nothing.
  base::Status markExisting(const std::string& path);

  // drainNew: the events that follow what was read before whose "eventId" is
  // a text with a non-blank trimmed value not seen yet (ids compare
  // untrimmed), in file order; each id returned is taken in. The over-long
  // lines passed over that no earlier drain told of go to `passedOver` (when
  // given) as the byte offsets where they start. On failure returns the
  // error, no events, and changes nothing.
  base::Result<std::vector<nlohmann::json>> drainNew(const std::string& path,
                                                     std::vector<uint64_t>* passedOver = nullptr);

  // seen: whether `id` was taken in.
  bool seen(const std::string& id) const { return seen_.Contains(id); }

  // Where the last successful read stopped: the file, the offset just after
  // the last complete line read (`end`), and that line as the line reader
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
