#include "internal/feedback/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/files_guard.h"
#include "base/paths.h"
#include "base/text.h"
#include "internal/project/limits.h"
#include "internal/signal/log.h"

namespace vesk::feedback {

namespace json = base::json;

std::string EncodeFeedbackState(const FeedbackState& state) {
  return json::Indent(json::Encode(state));
}

bool SignalLogMark::Usable() const {
  return Size >= 0 && SHA256.size() == 64 && std::all_of(SHA256.begin(), SHA256.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

void WriteJSON(json::Writer& w, const SignalLogMark& mark) {
  w.BeginObject();
  w.Key("size").Int(mark.Size);
  w.Key("sha256").String(mark.SHA256);
  w.EndObject();
}

base::Status DecodeJSON(const nlohmann::json& v, SignalLogMark& mark) {
  SignalLogMark read;
  const nlohmann::json* size = v.is_object() ? json::Find(v, "size") : nullptr;
  const nlohmann::json* digest = v.is_object() ? json::Find(v, "sha256") : nullptr;
  if (size == nullptr || digest == nullptr || !json::GetInt(*size, read.Size).ok() ||
      !json::GetString(*digest, read.SHA256).ok() || !read.Usable()) {
    read = SignalLogMark{};
  }
  mark = std::move(read);
  return base::Status::Ok();
}

namespace {

// takeDetails: the finding of a detected record as the entry's details.
void takeDetails(SignalEntry& entry, signal::Signal& found) {
  entry.Severity = std::move(found.Severity);
  entry.Domain = std::move(found.Domain);
  entry.Scope = std::move(found.Scope);
  entry.Message = std::move(found.Message);
  entry.Provenance = std::move(found.Provenance);
}

// foldRecord: one record of the log into `state`, the records taken in file
// order. The state of a signal is the event type of its newest record: a
// record replaces it only when strictly newer than every earlier one, so
// among records of the same instant the first in the file wins. A
// restatement of a signal already folded gives it its details and nothing
// else: it is no event of the signal's lifecycle.
void foldRecord(FeedbackState& state, signal::SignalEventRecord& record) {
  if (record.IsRestatement()) {
    auto known = state.Signals.find(record.SignalID);
    if (known != state.Signals.end()) {
      if (!record.Signal.SignalID.empty()) takeDetails(known->second, record.Signal);
      return;
    }
  }
  auto [it, created] = state.Signals.try_emplace(record.SignalID);
  SignalEntry& entry = it->second;
  if (created) {
    entry.SignalID = record.SignalID;
    entry.State = record.EventType;
    entry.FirstSeen = record.Timestamp;
    entry.LastEvent = record.Timestamp;
  } else {
    if (record.Timestamp > entry.LastEvent) {
      entry.LastEvent = record.Timestamp;
      entry.State = record.EventType;
    }
    if (record.Timestamp < entry.FirstSeen) entry.FirstSeen = record.Timestamp;
  }
  ++entry.EventCount;
  if (record.EventType == signal::kEventDetected && !record.Signal.SignalID.empty()) {
    takeDetails(entry, record.Signal);
  }
}

// finish: the statistics over the entries and the time of the build.
void finish(FeedbackState& state) {
  state.Statistics = feedback::Statistics{};
  for (const auto& [id, entry] : state.Signals) {
    ++state.Statistics.Total;
    ++state.Statistics.ByState[entry.State];
    ++state.Statistics.BySeverity[entry.Severity];
    ++state.Statistics.ByDomain[entry.Domain];
  }
  state.GeneratedAt = base::Time::NowUTC();
}

FeedbackState emptyState() {
  FeedbackState state;
  state.Version = std::string(kIndexVersion);
  return state;
}

// hashRange: feeds bytes [from, to) of the file open on fd to `digest`;
// `last` learns the last of them. False when they cannot all be read, or
// once `stop` is requested.
bool hashRange(int fd, uint64_t from, uint64_t to, base::Sha256& digest, char* last = nullptr,
               const std::stop_token& stop = {}) {
  constexpr uint64_t kBlock = 1 << 18;
  while (from < to) {
    if (stop.stop_requested()) return false;
    auto block = base::fd::ReadAt(fd, from, static_cast<size_t>(std::min(kBlock, to - from)));
    if (!block || block->empty()) return false;
    digest.Update(*block);
    from += block->size();
    if (last != nullptr) *last = block->back();
  }
  return true;
}

// readPosition: how far the reads on fd went.
std::optional<uint64_t> readPosition(int fd) {
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return std::nullopt;
  return static_cast<uint64_t>(pos);
}

const SignalLogMark& emptyLogMark() {
  static const SignalLogMark mark{0, base::Sha256Hex("")};
  return mark;
}

// buildMarked: BuildIndex with the mark of the bytes it folded (none when
// they cannot be read again), for an index that is written.
base::Result<FeedbackState> buildMarked(const std::string& logPath, std::stop_token stop) {
  auto fd = signal::OpenSignalLog(logPath);
  if (!fd.ok()) {
    if (!fd.error().IsNotExist()) return Builder().BuildIndex(logPath, stop);
    FeedbackState state = emptyState();
    finish(state);
    state.SignalLog = emptyLogMark();
    return state;
  }
  FeedbackState state = emptyState();
  signal::LogExtent extent;
  base::Status read = signal::ReadSignalLogFrom(
      fd->get(),
      [&](signal::SignalEventRecord& record) {
        foldRecord(state, record);
        return true;
      },
      extent, stop);
  if (!read.ok()) return read.error();
  finish(state);
  base::Sha256 digest;
  if (auto end = readPosition(fd->get());
      end && hashRange(fd->get(), 0, *end, digest, nullptr, stop)) {
    state.SignalLog = SignalLogMark{static_cast<int64_t>(*end), digest.HexSum()};
  }
  return state;
}

// followLog: brings a stored index up to the log at `logPath` when the log
// still starts with the bytes its mark names: the records after them are
// folded in. False when the index cannot be shown to be of this log (no
// usable mark, a log cut short, replaced or rewritten, a last line the index
// read before its line feed came, a read failure); `state` is then of no use.
bool followLog(FeedbackState& state, const std::string& logPath, const std::stop_token& stop) {
  if (!state.SignalLog || !state.SignalLog->Usable()) return false;
  const uint64_t covered = static_cast<uint64_t>(state.SignalLog->Size);
  auto fd = signal::OpenSignalLog(logPath);
  if (!fd.ok()) return fd.error().IsNotExist() && covered == 0;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || static_cast<uint64_t>(st.st_size) < covered) return false;
  base::Sha256 digest;
  char last = '\n';
  if (!hashRange(fd->get(), 0, covered, digest, &last, stop) ||
      digest.HexSum() != state.SignalLog->SHA256) {
    return false;
  }
  if (::lseek(fd->get(), static_cast<off_t>(covered), SEEK_SET) < 0) return false;
  signal::LogExtent extent{covered, covered, false};
  bool grown = false;
  int64_t folded = 0;
  base::Status read = signal::ReadSignalLogFrom(
      fd->get(),
      [&](signal::SignalEventRecord& record) {
        foldRecord(state, record);
        ++folded;
        return true;
      },
      extent, stop);
  if (!read.ok()) return false;
  if (auto end = readPosition(fd->get()); !end || *end > covered) grown = true;
  // A last line the index folded before its line feed was written may have
  // grown into another record since: only a whole read tells.
  if (grown && last != '\n') return false;
  if (grown) state.SignalLog.reset();  // what it names is no longer all it holds
  if (folded > 0) finish(state);
  return true;
}

}  // namespace

base::Result<FeedbackState> Builder::BuildIndex(const std::string& logPath,
                                                std::stop_token stop) const {
  FeedbackState state = emptyState();
  base::Status s = signal::ReadSignalLog(
      logPath,
      [&](signal::SignalEventRecord& record) {
        foldRecord(state, record);
        return true;
      },
      std::move(stop));
  if (!s.ok()) return s.error();
  finish(state);
  return state;
}

base::Status Builder::WriteIndex(const std::string& indexPath, const FeedbackState& state) const {
  std::string dir = base::paths::Dir(indexPath);
  if (!dir.empty() && dir != ".") {
    // Written only as a directory of its own: a link in its place would
    // carry the index out of the project.
    base::Status s = base::files::MkdirAllReal(dir, 0755);
    if (!s.ok()) return base::Error::Wrap("failed to create indexes directory", s.error());
  }
  base::Status s = base::files::WriteFileAtomic(indexPath, EncodeFeedbackState(state), 0644);
  if (!s.ok()) return base::Error::Wrap("failed to write feedback state", s.error());
  return base::Status::Ok();
}

namespace {

// IndexStream reads the index document a piece at a time: the members of its
// "signals" object are decoded one by one, so the file is never held whole
// nor parsed into one large value. It follows only the plain shape the index
// is written in; anything else (a key spelled otherwise, a second "signals",
// a syntax error) makes Read give up with nullopt, and the caller reads the
// document whole, which decides and words every error exactly.
class IndexStream {
 public:
  IndexStream(int fd, const std::string& path) : fd_(fd), path_(path) {}

  base::Result<std::optional<FeedbackState>> Read() {
    FeedbackState state;
    std::string rest = "{";  // every other top-level member, decoded at the end
    bool signalsSeen = false;
    if (!Space() || !Take('{')) return Fail();
    for (bool first = true;; first = false) {
      if (!Space()) return Fail();
      if (Peek() == '}' && first) {
        ++pos_;
        break;
      }
      std::string key;
      if (!String(key) || !Space() || !Take(':') || !Space()) return Fail();
      if (key == "\"signals\"") {
        if (signalsSeen || Peek() != '{') return Fail();
        signalsSeen = true;
        if (!Signals(state)) return Fail();
      } else {
        // A key that may stand for "signals" without being spelled so is
        // left to the whole-document read.
        if (key.find('\\') != std::string::npos ||
            base::text::EqualFold(std::string_view(key).substr(1, key.size() - 2), "signals")) {
          return Fail();
        }
        std::string value;
        if (!Value(value)) return Fail();
        if (rest.size() > 1) rest += ',';
        rest += key + ":" + value;
      }
      if (!Space()) return Fail();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (!Take('}')) return Fail();
      break;
    }
    // Nothing but white space may follow.
    if (Space()) return Fail();
    if (err_) return *err_;
    rest += '}';
    auto parsed = json::Parse(rest);
    if (!parsed.ok() || !json::DecodeJSON(*parsed, state).ok()) return Fail();
    return std::optional<FeedbackState>(std::move(state));
  }

 private:
  base::Result<std::optional<FeedbackState>> Fail() {
    if (err_) return *err_;
    return std::optional<FeedbackState>();
  }

  // The members of the "signals" object, each decoded into its entry; a
  // name given twice keeps the later entry, as the whole-document read does.
  bool Signals(FeedbackState& state) {
    ++pos_;  // '{'
    for (bool first = true;; first = false) {
      if (!Space()) return false;
      if (Peek() == '}' && first) {
        ++pos_;
        return true;
      }
      std::string key, value;
      if (!String(key) || !Space() || !Take(':') || !Space() || !Value(value)) return false;
      auto id = json::Parse(key);
      auto entry = json::Parse(value);
      if (!id.ok() || !entry.ok()) return false;
      SignalEntry decoded;
      if (!json::DecodeJSON(*entry, decoded).ok()) return false;
      state.Signals[id->get<std::string>()] = std::move(decoded);
      if (!Space()) return false;
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      return Take('}');
    }
  }

  // Space: skips JSON white space; false at the end of the input.
  bool Space() {
    for (;;) {
      while (pos_ < buf_.size()) {
        char c = buf_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
        ++pos_;
      }
      if (!Fill()) return false;
    }
  }
  char Peek() const { return buf_[pos_]; }
  bool Take(char c) {
    if (pos_ >= buf_.size() && !Fill()) return false;
    if (buf_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // String: a string literal, quotes included, escapes as written.
  bool String(std::string& out) {
    if (Peek() != '"') return false;
    size_t i = pos_ + 1;
    for (;;) {
      if (i >= buf_.size()) {
        if (!FillKeeping(i)) return false;
        continue;
      }
      char c = buf_[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '"') break;
      ++i;
    }
    out.assign(buf_, pos_, i + 1 - pos_);
    pos_ = i + 1;
    return true;
  }

  // Value: the text of one JSON value, as far as its brackets and strings
  // tell; the caller's parse judges the rest.
  bool Value(std::string& out) {
    size_t i = pos_;
    int depth = 0;
    bool inString = false;
    for (;;) {
      if (i >= buf_.size()) {
        if (!FillKeeping(i)) {
          // A number or literal may end the input; the parse decides.
          if (depth != 0 || inString || i == pos_) return false;
          break;
        }
        continue;
      }
      char c = buf_[i];
      if (inString) {
        if (c == '\\') {
          i += 2;
          continue;
        }
        ++i;
        if (c == '"') {
          inString = false;
          if (depth == 0) break;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
        ++i;
        continue;
      }
      if (c == '{' || c == '[') {
        // Far deeper than any entry: the whole-document read judges the
        // nesting limit.
        if (++depth > 512) return false;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        if (--depth == 0) {
          ++i;
          break;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        break;
      }
      ++i;
    }
    out.assign(buf_, pos_, i - pos_);
    pos_ = i;
    return true;
  }

  // Fill: more input after what is consumed; false at its end or on error.
  bool Fill() { return FillKeeping(pos_); }
  // FillKeeping: more input, keeping buf_ from pos_ on (`i` indexes into it
  // and is moved along when the buffer is compacted).
  bool FillKeeping(size_t& i) {
    if (eof_ || err_) return false;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      i -= pos_;
      pos_ = 0;
    }
    constexpr size_t kBlock = 1 << 16;
    const size_t had = buf_.size();
    buf_.resize(had + kBlock);
    auto n = base::fd::Read(fd_, std::span<char>(buf_.data() + had, kBlock), path_);
    if (!n.ok()) {
      err_ = n.error();
      buf_.resize(had);
      return false;
    }
    buf_.resize(had + *n);
    if (*n == 0) eof_ = true;
    return *n > 0;
  }

  int fd_;
  const std::string& path_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<base::Error> err_;
};

}  // namespace

namespace {

// readStoredIndex: the index file decoded as it is. Errors: why it cannot
// be used, as the file's reader or the decoder words it ("not a regular
// file: <path>", "too large: <path> (...)", a JSON error).
base::Result<FeedbackState> readStoredIndex(const std::string& indexPath) {
  {
    // Streamed or whole, the index is decoded into memory: one past its size
    // cap is refused before a byte is read.
    auto fd = base::files::OpenRegularUpTo(indexPath, project::kMaxFeedbackIndexBytes);
    if (!fd.ok()) return fd.error();
    auto streamed = IndexStream(fd->get(), indexPath).Read();
    if (!streamed.ok()) return streamed.error();
    if (streamed->has_value()) return std::move(**streamed);
  }
  auto data = base::files::ReadRegularFileUpTo(indexPath, project::kMaxFeedbackIndexBytes);
  if (!data.ok()) return data.error();
  auto parsed = json::Parse(*data);
  if (!parsed.ok()) return parsed.error();
  FeedbackState state;
  base::Status s = json::DecodeJSON(*parsed, state);
  if (!s.ok()) return s.error();
  return state;
}

}  // namespace

std::string SetAsideNotice(const base::Error& cause) {
  return "feedback index unreadable (" + cause.Text() + "); read the signal log";
}

base::Result<FeedbackState> Builder::LoadIndex(const std::string& indexPath,
                                               const std::string& logPath, std::stop_token stop,
                                               std::optional<base::Error>* setAside) const {
  if (!base::files::Stat(indexPath).ok()) return BuildIndex(logPath, stop);
  {
    auto stored = readStoredIndex(indexPath);
    if (stored.ok()) {
      if (followLog(*stored, logPath, stop)) return std::move(stored).value();
    } else if (setAside != nullptr) {
      // A damaged index is derived data gone bad, like a stale one: it must
      // not hide the log it was built from.
      *setAside = stored.error();
    }
  }
  // The stored index is not of this log, or cannot be shown to be: the log
  // decides, as if there were no index.
  return BuildIndex(logPath, stop);
}

namespace {

const FeedbackState& stateOf(const FeedbackState& s) { return s; }
const FeedbackState& stateOf(const FeedbackState* s) { return *s; }

// lockedRebuild: RebuildIndex with `build` in place of BuildIndex (giving a
// FeedbackState or a pointer to one): the locks, the order of the failures
// and the write are the same.
template <class Build>
auto lockedRebuild(const std::string& logPath, const std::string& indexPath, const Build& build,
                   const std::stop_token& stop) -> decltype(build()) {
  auto writeFailure = [](base::Error e) { return std::move(e.WithSentinel(&kErrIndexWrite)); };

  std::string dir = base::paths::Dir(indexPath);
  if (dir.empty()) dir = ".";
  base::Status made = base::files::MkdirAllReal(dir, 0755);
  if (!made.ok()) {
    // Without the directory there is nothing to lock and nothing to write;
    // a log that cannot be read is still the first thing to report.
    auto built = build();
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

  auto state = build();
  if (!state.ok()) return state.error();
  // A rebuild stopped on its way (its client gone, the daemon stopping)
  // writes nothing, whatever it read.
  if (stop.stop_requested()) return base::Canceled();
  base::Status written = Builder().WriteIndex(indexPath, stateOf(*state));
  if (!written.ok()) return writeFailure(written.error());
  return state;
}

}  // namespace

base::Result<FeedbackState> Builder::RebuildIndex(const std::string& logPath,
                                                  const std::string& indexPath,
                                                  std::stop_token stop) const {
  return lockedRebuild(
      logPath, indexPath, [&] { return buildMarked(logPath, stop); }, stop);
}

// ---- LiveIndex --------------------------------------------------------------

namespace {

// How many bytes at each end of what was read a resumed read compares.
constexpr uint64_t kMarkBytes = 4096;

}  // namespace

bool LiveIndex::startsAsRead(int fd, const struct stat& st) const {
  if (!mark_ || mark_->dev != st.st_dev || mark_->ino != st.st_ino ||
      static_cast<uint64_t>(st.st_size) < mark_->end) {
    return false;
  }
  auto head = base::fd::ReadAt(fd, 0, mark_->head.size());
  auto tail = base::fd::ReadAt(fd, mark_->end - mark_->tail.size(), mark_->tail.size());
  return head && tail && *head == mark_->head && *tail == mark_->tail;
}

base::Result<const FeedbackState*> LiveIndex::refresh(const std::string& logPath, bool whole,
                                                      const std::stop_token& stop) {
  const bool samePath = logPath_ == logPath;
  logPath_ = logPath;
  auto fd = signal::OpenSignalLog(logPath);
  struct stat st {};
  if (!fd.ok() || ::fstat(fd->get(), &st) != 0) {
    // A missing log, or one that cannot be read: the full build says what
    // that gives.
    mark_.reset();
    digest_.reset();
    state_.reset();
    auto built = buildMarked(logPath, stop);
    if (!built.ok()) return built.error();
    state_ = std::move(*built);
    return &*state_;
  }

  signal::LogExtent extent;
  if (!whole && samePath && state_ && digest_ && startsAsRead(fd->get(), st) &&
      ::lseek(fd->get(), static_cast<off_t>(mark_->end), SEEK_SET) >= 0) {
    extent.start = mark_->end;
  } else {
    state_ = emptyState();
    digest_.emplace();
  }
  mark_.reset();
  base::Status read = signal::ReadSignalLogFrom(
      fd->get(),
      [&](signal::SignalEventRecord& record) {
        foldRecord(*state_, record);
        return true;
      },
      extent, stop);
  if (!read.ok()) {
    state_.reset();
    digest_.reset();
    return read.error();
  }
  finish(*state_);

  // The digest goes on over what this read added; the index written names
  // every byte folded into it.
  state_->SignalLog.reset();
  auto end = readPosition(fd->get());
  if (end && hashRange(fd->get(), extent.start, *end, *digest_, nullptr, stop)) {
    state_->SignalLog = SignalLogMark{static_cast<int64_t>(*end), digest_->HexSum()};
  } else {
    digest_.reset();
  }

  // A last line without its line feed may still grow: the next read starts
  // over rather than after it.
  if (!extent.cut && digest_ && *end == extent.end) {
    auto head = base::fd::ReadAt(fd->get(), 0, std::min(extent.end, kMarkBytes));
    const uint64_t tailSize = std::min(extent.end, kMarkBytes);
    auto tail = base::fd::ReadAt(fd->get(), extent.end - tailSize, tailSize);
    if (head && tail) {
      mark_ = logMark{st.st_dev, st.st_ino, extent.end, std::move(*head), std::move(*tail)};
    }
  }
  return &*state_;
}

base::Result<Statistics> LiveIndex::Rebuild(const std::string& logPath,
                                            const std::string& indexPath, bool whole,
                                            std::stop_token stop) {
  std::lock_guard<std::mutex> lock(mu_);
  auto state = lockedRebuild(
      logPath, indexPath, [&] { return refresh(logPath, whole, stop); }, stop);
  if (!state.ok()) return state.error();
  return (*state)->Statistics;
}

base::Result<bool> LiveIndex::Exists(const std::string& logPath, const std::string& signalID,
                                     std::stop_token stop) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ && mark_ && logPath_ == logPath && state_->Signals.contains(signalID)) {
      auto fd = signal::OpenSignalLog(logPath);
      struct stat st {};
      if (fd.ok() && ::fstat(fd->get(), &st) == 0 && startsAsRead(fd->get(), st)) return true;
    }
  }
  return signal::SignalExists(logPath, signalID, std::move(stop));
}

}  // namespace vesk::feedback
