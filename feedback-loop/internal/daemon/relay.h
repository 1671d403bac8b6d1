// The event relay: lines the external tool appends to metadata/events.jsonl
// become "vesk.zezi.event" events for subscribed clients, each event id once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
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

// daemonEventRelay: which event ids have been relayed, and how far the events
// file has been read. Used by the daemon's main task only; no lock.
//
// Reading is incremental: the relay remembers the file (device, inode) and
// the end of the last complete line it read, and reads only what follows. It
// reads the file from the start again when the file was replaced, became
// shorter than that point, or the line before that point no longer reads the
// same. A last line without a line feed is read, and read again once its line
// feed arrives; the seen ids keep it from being relayed twice. A failed read
// leaves both the ids and the position as they were.
class daemonEventRelay {
 public:
  // markExisting: reads the whole file and takes in the id of every event in
  // it, so events present at start-up are never relayed. On failure returns
  // the error and changes nothing.
  base::Status markExisting(const std::string& path);

  // drainNew: the events that follow what was read before whose "eventId" is
  // a text with a non-blank trimmed value not seen yet (ids compare
  // untrimmed), in file order; each id returned is taken in. On failure
  // returns the error, no events, and changes nothing.
  base::Result<std::vector<nlohmann::json>> drainNew(const std::string& path);

  // seen: whether `id` was taken in.
  bool seen(const std::string& id) const { return seen_.count(id) != 0; }

  // Where the last successful read stopped: the file, the offset just after
  // the last complete line read (`end`), and that line as the line reader
  // returned it, starting at `lastStart`. Nothing to resume from while
  // `known` is false or `end` is 0.
  struct position {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t end = 0;
    uint64_t lastStart = 0;
    std::string lastLine;
  };

 private:
  std::unordered_set<std::string> seen_;
  position pos_;
};

// zeziEventPayload: the payload of "vesk.zezi.event" for one relayed event:
// "source" "events.jsonl" and the whole "event"; "op" and "status" (as
// written) when they are texts that are not blank after trimming; "target" and
// "run" when they are objects.
nlohmann::json zeziEventPayload(const nlohmann::json& event);

}  // namespace vesk::daemon
