#include "internal/daemon/relay.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/files_guard.h"
#include "base/json.h"
#include "base/lines.h"
#include "base/text.h"
#include "internal/project/layout.h"
#include "internal/project/limits.h"

namespace vesk::daemon {

namespace {

using LineFn = std::function<void(std::string_view)>;
// Told where a line longer than the reader's limit starts.
using LongFn = std::function<void(uint64_t start)>;
// Told where the read stands after each complete line (read or passed over);
// false ends the read there.
using SettledFn = std::function<bool(const daemonEventRelay::position&)>;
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

// scanLines: hands every line `r` yields to fn, up to the first line that
// starts at or past `limit`; `start` is the file offset at which `r` began,
// and `pos` follows each complete line, which `settled` (when given) is then
// told of; the read ends there when it answers false. With `onLong`, a line longer than the reader's limit is passed
// over (onLong told where it starts) and, once complete, counts as the last
// line read, so the next read resumes after it; without, it fails the read.
base::Status scanLines(base::LineReader& r, uint64_t start, uint64_t limit, position& pos,
                       const LineFn& fn, const LongFn* onLong, const SettledFn* settled) {
  std::string line;
  for (;;) {
    uint64_t before = start + r.Offset();
    if (before >= limit) return base::Status::Ok();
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
        if (settled != nullptr && !(*settled)(pos)) return base::Status::Ok();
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
      if (settled != nullptr && !(*settled)(pos)) return base::Status::Ok();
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
// `from` when it still describes the file, else all of them, up to the size
// the file had when it was opened. Returns where the read stopped; a missing
// file gives an unknown position and no lines. Over-long lines are passed
// over when `onLong` is given (see scanLines); `settled` is told where the
// read stands after each complete line, and may end the read there.
base::Result<position> readLines(const std::string& path, const position& from, const LineFn& fn,
                                 const LongFn* onLong = nullptr,
                                 const SettledFn* settled = nullptr) {
  // Only a regular file (a FIFO or a device in its place would stall the
  // watch loop for good), and only one within its cap: a sparse file claims
  // terabytes while costing no disk, and would hold the loop for hours.
  base::Result<base::Fd> fd = base::files::OpenRegularUpTo(path, project::kMaxEventLogBytes);
  if (!fd.ok()) {
    if (fd.error().IsNotExist()) return position{};
    return fd.error();
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::Error::FromErrno("stat", path, errno);
  const auto limit =
      static_cast<uint64_t>(std::min<int64_t>(st.st_size, project::kMaxEventLogBytes));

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
  if (base::Status s = scanLines(*r, start, limit, pos, fn, onLong, settled); !s.ok()) {
    return s.error();
  }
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
  hashes.insert(hashes.end(), recent_.begin(), recent_.end());
  recent_.clear();
  hashes.insert(hashes.end(), hashes_.begin(), hashes_.end());
  std::sort(hashes.begin(), hashes.end());
  hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
  hashes.shrink_to_fit();
  hashes_ = std::move(hashes);
}

bool seenEventIDs::Contains(std::string_view id) const {
  const uint64_t h = Hash(id);
  return std::binary_search(hashes_.begin(), hashes_.end(), h) || recent_.contains(h);
}

bool seenEventIDs::Insert(const std::string& id) {
  const uint64_t h = Hash(id);
  if (std::binary_search(hashes_.begin(), hashes_.end(), h)) return false;
  if (!recent_.insert(h).second) return false;
  constexpr size_t kFoldAtLeast = size_t{1} << 12;
  if (recent_.size() >= std::max(kFoldAtLeast, hashes_.size() / 8)) fold();
  return true;
}

void seenEventIDs::fold() {
  std::vector<uint64_t> merged;
  merged.reserve(hashes_.size() + recent_.size());
  std::vector<uint64_t> added(recent_.begin(), recent_.end());
  std::sort(added.begin(), added.end());
  std::merge(hashes_.begin(), hashes_.end(), added.begin(), added.end(),
             std::back_inserter(merged));
  hashes_ = std::move(merged);
  recent_ = {};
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

base::Status daemonEventRelay::drainNew(const std::string& path, const SliceFn& onSlice,
                                        std::stop_token stop) {
  // The slice being read: its events (those with an id), the over-long lines
  // passed over in it, and the bytes of its lines.
  std::vector<nlohmann::json> events;
  std::vector<uint64_t> longLines;
  size_t bytes = 0;
  // handOn: the slice read so far goes to onSlice, and the relay stands at
  // `at`, its end.
  auto handOn = [&](const position& at) {
    eventSlice slice;
    for (nlohmann::json& e : events) {
      if (seen_.Insert(*eventID(e))) slice.events.push_back(std::move(e));
    }
    for (uint64_t start : longLines) {
      // A last line still without its line feed is read again at every
      // drain until it has one: it is told of once.
      const bool told = reported_.known && reported_.dev == at.dev && reported_.ino == at.ino &&
                        reported_.start == start;
      if (told) continue;
      reported_ = {true, at.dev, at.ino, start};
      slice.passedOver.push_back(start);
    }
    events.clear();
    longLines.clear();
    bytes = 0;
    pos_ = at;
    if (!slice.events.empty() || !slice.passedOver.empty()) onSlice(std::move(slice));
  };
  const LineFn keep = [&](std::string_view line) {
    bytes += line.size() + 1;
    std::optional<nlohmann::json> event = parseEventLine(line);
    if (event && eventID(*event) != nullptr) events.push_back(std::move(*event));
  };
  const LongFn passOver = [&](uint64_t start) { longLines.push_back(start); };
  // A stop ends the read between two slices: the relay stands at the end of
  // the last one handed on, where the next drain resumes.
  const SettledFn settled = [&](const position& at) {
    if (bytes < sliceBytes_) return true;
    handOn(at);
    return !stop.stop_requested();
  };
  // A copy: the read moves pos_ on as it hands slices on.
  const position from = pos_;
  base::Result<position> end = readLines(path, from, keep, &passOver, &settled);
  if (!end.ok()) return end.error();
  handOn(*end);
  return base::Status::Ok();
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
