#include "internal/daemon/relay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/text.h"
#include "internal/project/layout.h"

namespace vesk::daemon {

namespace {

using LineFn = std::function<void(std::string_view)>;
// Told where a line longer than the reader's limit starts.
using LongFn = std::function<void(uint64_t start)>;
using EventFn = std::function<void(nlohmann::json&&)>;
using position = daemonEventRelay::position;

// eventID: the event's "eventId" when it is a text that is not blank after
// trimming; the id itself stays untrimmed.
const std::string* eventID(const nlohmann::json& event) {
  auto it = event.find("eventId");
  if (it == event.end() || !it->is_string()) return nullptr;
  const std::string& id = it->get_ref<const std::string&>();
  if (base::text::TrimSpace(id).empty()) return nullptr;
  return &id;
}

// parseEventLine: the object a line holds; nothing for a blank line, broken
// JSON or JSON that is not an object. A bare null reads as an empty object.
std::optional<nlohmann::json> parseEventLine(std::string_view line) {
  std::string_view trimmed = base::text::TrimSpace(line);
  if (trimmed.empty()) return std::nullopt;
  base::Result<nlohmann::json> v = base::json::Parse(trimmed);
  if (!v.ok()) return std::nullopt;
  if (v->is_null()) return nlohmann::json::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

// eachEvent: a line handler that hands the event a line holds to fn.
LineFn eachEvent(const EventFn& fn) {
  return [&fn](std::string_view line) {
    if (std::optional<nlohmann::json> event = parseEventLine(line)) fn(std::move(*event));
  };
}

// scanLines: hands every line `r` yields to fn; `start` is the file offset
// at which `r` began, and `pos` follows each complete line. With `onLong`, a
// line longer than the reader's limit is passed over (onLong told where it
// starts) and, once complete, counts as the last line read, so the next read
// resumes after it; without, it fails the read.
base::Status scanLines(base::LineReader& r, uint64_t start, position& pos, const LineFn& fn,
                       const LongFn* onLong) {
  std::string line;
  for (;;) {
    uint64_t before = start + r.Offset();
    base::Result<bool> next = r.Next(line);
    if (!next.ok()) {
      if (onLong == nullptr || !next.error().Is(&base::kErrTooLong)) return next.error();
      if (base::Status skipped = r.SkipLongLine(); !skipped.ok()) return skipped.error();
      (*onLong)(before);
      if (r.Terminated()) {
        pos.lastStart = before;
        pos.end = start + r.Offset();
        pos.lastLine.clear();
        pos.lastPassedOver = true;
      }
      continue;
    }
    if (!*next) return base::Status::Ok();
    fn(line);
    if (r.Terminated()) {
      pos.lastStart = before;
      pos.end = start + r.Offset();
      // Taken over rather than copied: the next read refills `line`.
      pos.lastLine.swap(line);
      pos.lastPassedOver = false;
    }
  }
}

// resumable: whether the file open on fd still holds, unchanged, the line
// that ended the last read at `from`; if so the reader `r` has just passed it.
base::Result<bool> resumable(int fd, const struct stat& st, const position& from,
                             std::optional<base::LineReader>& r) {
  if (!from.known || from.end == 0 || from.dev != st.st_dev || from.ino != st.st_ino ||
      static_cast<uint64_t>(st.st_size) < from.end) {
    return false;
  }
  if (::lseek(fd, static_cast<off_t>(from.lastStart), SEEK_SET) < 0) return false;
  r.emplace(fd);
  std::string line;
  base::Result<bool> next = r->Next(line);
  if (!next.ok()) {
    if (!next.error().Is(&base::kErrTooLong)) return next.error();
    // An over-long line where a short one was means the file was rewritten;
    // one passed over last time is taken to be the same while it still ends
    // where that one did.
    if (!from.lastPassedOver) return false;
    if (base::Status skipped = r->SkipLongLine(); !skipped.ok()) return skipped.error();
    return r->Terminated() && from.lastStart + r->Offset() == from.end;
  }
  return !from.lastPassedOver && *next && r->Terminated() && line == from.lastLine &&
         from.lastStart + r->Offset() == from.end;
}

// readLines: the lines of `path` in file order, handed to fn: those after
// `from` when it still describes the file, else all of them. Returns where
// the read stopped; a missing file gives an unknown position and no lines.
// Over-long lines are passed over when `onLong` is given (see scanLines).
base::Result<position> readLines(const std::string& path, const position& from,
                                 const LineFn& fn, const LongFn* onLong = nullptr) {
  // Only a regular file: a FIFO or a device in its place would stall the
  // watch loop for good.
  base::Result<base::Fd> fd = base::files::OpenRegular(path);
  if (!fd.ok()) {
    if (fd.error().IsNotExist()) return position{};
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Error::FromErrno("stat", path, errno);

  std::optional<base::LineReader> r;
  base::Result<bool> resume = resumable(fd->get(), st, from, r);
  if (!resume.ok()) return resume.error();
  position pos;
  uint64_t start = 0;
  if (*resume) {
    pos = from;
    start = from.lastStart;
  } else {
    if (::lseek(fd->get(), 0, SEEK_SET) < 0) return base::Error::FromErrno("seek", path, errno);
    r.emplace(fd->get());
    pos.known = true;
    pos.dev = st.st_dev;
    pos.ino = st.st_ino;
  }
  if (base::Status s = scanLines(*r, start, pos, fn, onLong); !s.ok()) return s.error();
  return pos;
}

// decodedEventID: the id of the event a line holds, the slow and sure way.
bool decodedEventID(std::string_view line, std::string& id) {
  std::optional<nlohmann::json> event = parseEventLine(line);
  if (!event) return false;
  const std::string* found = eventID(*event);
  if (found == nullptr) return false;
  id = *found;
  return true;
}

bool plainASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b < 0x80 && c != '\\';
  });
}

}  // namespace

uint64_t seenEventIDs::Hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

void seenEventIDs::AddHashes(std::vector<uint64_t> hashes) {
  hashes.insert(hashes.end(), hashes_.begin(), hashes_.end());
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  hashes.shrink_to_fit();
  hashes_ = std::move(hashes);
}

bool seenEventIDs::Contains(std::string_view id) const {
  if (std::binary_search(hashes_.begin(), hashes_.end(), Hash(id))) return true;
  return ids_.find(std::string(id)) != ids_.end();
}

bool seenEventIDs::Insert(const std::string& id) {
  if (std::binary_search(hashes_.begin(), hashes_.end(), Hash(id))) return false;
  return ids_.insert(id).second;
}

bool eventIDScan(std::string_view line, std::string& id) {
  std::string_view trimmed = base::text::TrimSpace(line);
  // Only an object can carry an id; a line that starts otherwise is another
  // value, null (an empty object) or no JSON at all.
  if (trimmed.empty() || trimmed.front() != '{') return false;
  std::optional<base::json::RawMember> member;
  bool unsettled = false;
  base::Status valid = base::json::ScanMembers(trimmed, [&](const base::json::RawMember& m) {
    if (m.KeyEscaped) {
      // The key may spell "eventId" in escapes.
      unsettled = true;
    } else if (m.Key == "eventId") {
      if (member) unsettled = true;  // which of the two counts is the decoder's business
      member = m;
    }
  });
  // The pass fails exactly where decoding fails: no event, no id.
  if (!valid.ok()) return false;
  if (unsettled) return decodedEventID(line, id);
  if (!member || member->Kind != '"') return false;
  std::string_view text = member->Value.substr(1, member->Value.size() - 2);
  // Escapes and bytes beyond ASCII may read otherwise once decoded.
  if (!plainASCII(text)) return decodedEventID(line, id);
  if (base::text::TrimSpace(text).empty()) return false;
  id.assign(text);
  return true;
}

base::Result<std::vector<nlohmann::json>> readEventsJSONL(const std::string& path) {
  std::vector<nlohmann::json> events;
  EventFn keep = [&](nlohmann::json&& e) { events.push_back(std::move(e)); };
  base::Result<position> pos = readLines(path, position{}, eachEvent(keep));
  if (!pos.ok()) return pos.error();
  return events;
}

base::Status daemonEventRelay::markExisting(const std::string& path) {
  std::vector<uint64_t> hashes;
  std::string id;
  // An over-long line holds no event anyone could read; one already there
  // at start-up is passed over without a word, as it would not be relayed.
  const LongFn passOver = [](uint64_t) {};
  base::Result<position> pos = readLines(
      path, position{},
      [&](std::string_view line) {
        if (eventIDScan(line, id)) hashes.push_back(seenEventIDs::Hash(id));
      },
      &passOver);
  if (!pos.ok()) return pos.error();
  seen_.AddHashes(std::move(hashes));
  pos_ = std::move(*pos);
  return base::Status::Ok();
}

base::Result<std::vector<nlohmann::json>> daemonEventRelay::drainNew(
    const std::string& path, std::vector<uint64_t>* passedOver) {
  std::vector<nlohmann::json> events;
  EventFn keep = [&](nlohmann::json&& e) {
    if (eventID(e) != nullptr) events.push_back(std::move(e));
  };
  std::vector<uint64_t> longLines;
  const LongFn passOver = [&](uint64_t start) { longLines.push_back(start); };
  base::Result<position> pos = readLines(path, pos_, eachEvent(keep), &passOver);
  if (!pos.ok()) return pos.error();
  std::vector<nlohmann::json> fresh;
  for (nlohmann::json& e : events) {
    if (seen_.Insert(*eventID(e))) fresh.push_back(std::move(e));
  }
  for (uint64_t start : longLines) {
    // A last line still without its line feed is read again at every drain
    // until it has one: it is told of once.
    const bool told = reported_.known && reported_.dev == pos->dev && reported_.ino == pos->ino &&
                      reported_.start == start;
    if (told) continue;
    reported_ = {true, pos->dev, pos->ino, start};
    if (passedOver != nullptr) passedOver->push_back(start);
  }
  pos_ = std::move(*pos);
  return fresh;
}

nlohmann::json zeziEventPayload(const nlohmann::json& event) {
  nlohmann::json payload = nlohmann::json::object();
  payload["source"] = project::kEventLogName;
  payload["event"] = event;
  for (const char* key : {"op", "status"}) {
    auto it = event.find(key);
    if (it != event.end() && it->is_string() &&
        !base::text::TrimSpace(it->get_ref<const std::string&>()).empty()) {
      payload[key] = *it;
    }
  }
  for (const char* key : {"target", "run"}) {
    auto it = event.find(key);
    if (it != event.end() && it->is_object()) payload[key] = *it;
  }
  return payload;
}

}  // namespace vesk::daemon
