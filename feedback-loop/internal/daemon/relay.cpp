#include "internal/daemon/relay.h"

#include <sys/stat.h>
#include <unistd.h>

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

// scanLines: hands every event `r` yields to fn; `start` is the file offset
// at which `r` began, and `pos` follows each complete line.
base::Status scanLines(base::LineReader& r, uint64_t start, position& pos, const EventFn& fn) {
  std::string line;
  for (;;) {
    uint64_t before = start + r.Offset();
    base::Result<bool> next = r.Next(line);
    if (!next.ok()) return next.error();
    if (!*next) return base::Status::Ok();
    if (r.Terminated()) {
      pos.lastStart = before;
      pos.end = start + r.Offset();
      pos.lastLine = line;
    }
    if (std::optional<nlohmann::json> event = parseEventLine(line)) fn(std::move(*event));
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
    // An over-long line where a short one was means the file was rewritten.
    if (next.error().Is(&base::kErrTooLong)) return false;
    return next.error();
  }
  return *next && r->Terminated() && line == from.lastLine &&
         from.lastStart + r->Offset() == from.end;
}

// readEvents: the events of `path` in file order, handed to fn: those after
// `from` when it still describes the file, else all of them. Returns where
// the read stopped; a missing file gives an unknown position and no events.
base::Result<position> readEvents(const std::string& path, const position& from,
                                  const EventFn& fn) {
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
  if (base::Status s = scanLines(*r, start, pos, fn); !s.ok()) return s.error();
  return pos;
}

}  // namespace

base::Result<std::vector<nlohmann::json>> readEventsJSONL(const std::string& path) {
  std::vector<nlohmann::json> events;
  base::Result<position> pos =
      readEvents(path, position{}, [&](nlohmann::json&& e) { events.push_back(std::move(e)); });
  if (!pos.ok()) return pos.error();
  return events;
}

base::Status daemonEventRelay::markExisting(const std::string& path) {
  std::vector<std::string> ids;
  base::Result<position> pos = readEvents(path, position{}, [&](nlohmann::json&& e) {
    if (const std::string* id = eventID(e)) ids.push_back(*id);
  });
  if (!pos.ok()) return pos.error();
  for (std::string& id : ids) seen_.insert(std::move(id));
  pos_ = std::move(*pos);
  return base::Status::Ok();
}

base::Result<std::vector<nlohmann::json>> daemonEventRelay::drainNew(const std::string& path) {
  std::vector<nlohmann::json> events;
  base::Result<position> pos = readEvents(path, pos_, [&](nlohmann::json&& e) {
    if (eventID(e) != nullptr) events.push_back(std::move(e));
  });
  if (!pos.ok()) return pos.error();
  std::vector<nlohmann::json> fresh;
  for (nlohmann::json& e : events) {
    if (seen_.insert(*eventID(e)).second) fresh.push_back(std::move(e));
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
