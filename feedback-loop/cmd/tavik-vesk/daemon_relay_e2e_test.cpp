// The built daemon relaying what is appended to its event log: a large
// append beside subscribers that do not read, and a log past its size cap.
// No timing is asserted; every wait has a deadline.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "daemon_fixture.h"
#include "internal/project/limits.h"

namespace {

using std::chrono::milliseconds;

class DaemonRelayTest : public vesk::e2e::DaemonFixture {
 protected:
  std::string events() const { return root_ + "/metadata/events.jsonl"; }

  // bytesRead: what the process has read through read(2) and its kin so far
  // (rchar of /proc/<pid>/io).
  static std::optional<int64_t> bytesRead(int pid) {
    base::Result<std::string> io = base::files::ReadFile("/proc/" + std::to_string(pid) + "/io");
    if (!io.ok()) return std::nullopt;
    const size_t at = io->find("rchar:");
    if (at == std::string::npos) return std::nullopt;
    return std::stoll(io->substr(at + 6));
  }
  // count: how often `text` occurs in `s`.
  static size_t count(const std::string& s, const std::string& text) {
    size_t n = 0;
    for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + text.size())) {
      ++n;
    }
    return n;
  }
};

// 300 MB appended at once while three subscribers never read and a fourth
// does: the reader gets the events from the first on, in order, every one of
// them; the silent ones are cut as ever; and the daemon's resident memory
// stays under 512 MiB throughout, where decoding the append whole took it to
// gigabytes.
TEST_F(DaemonRelayTest, ALargeAppendIsRelayedFromItsFirstEventsWithinTheMemoryBound) {
  auto d = startQuietSocket({"-run-on-start=false", "-poll", "50ms", "-debounce", "1h"});
  const int pid = d->Pid();
  std::vector<Client> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(connect());
    subscribe(silent.back(), {"vesk.zezi.event"});
  }
  Client reader = connect();
  subscribe(reader, {"vesk.zezi.event"});

  const std::optional<int64_t> startKB = statusKB(pid, "VmHWM");
  ASSERT_TRUE(startKB.has_value());

  // About 1 KB an event, written a few MB at a time by a thread of its own,
  // so the reader reads while the log grows.
  constexpr int64_t kBytes = 300'000'000;
  const std::string filler(900, 'f');
  auto line = [&](int64_t n) {
    return fmt::format(R"({{"eventId":"big-{:07}","op":"bot.analyze.scene","status":"running",)"
                       R"("data":{{"filler":"{}"}}}})"
                       "\n",
                       n, filler);
  };
  const int64_t lineBytes = static_cast<int64_t>(line(0).size());
  const int64_t total = kBytes / lineBytes;
  std::thread appender([&] {
    base::Result<base::Fd> log =
        base::fd::Open(events(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (!log.ok()) return;
    std::string chunk;
    for (int64_t n = 0; n < total;) {
      chunk.clear();
      for (; n < total && chunk.size() < (size_t{4} << 20); ++n) chunk += line(n);
      if (!base::fd::WriteAll(log->get(), chunk, events()).ok()) return;
    }
  });

  // Read as text: 300 MB through a full decoder would make this client, not
  // the daemon, the slow side. A loaded machine may take minutes.
  const auto kSlow = std::chrono::minutes(5);
  int64_t next = 0;
  std::string failure;
  while (next < total && failure.empty()) {
    base::Result<std::string> got = reader.ReadLine(kSlow);
    if (!got.ok()) {
      failure = got.error().Text();
      break;
    }
    if (got->find(R"("topic":"vesk.zezi.event")") == std::string::npos) continue;
    const size_t at = got->find(R"("eventId":")");
    const std::string want = fmt::format("big-{:07}", next);
    if (at == std::string::npos || got->compare(at + 11, want.size(), want) != 0) {
      failure = "expected " + want + ", got " + got->substr(0, 200);
      break;
    }
    ++next;
  }
  appender.join();
  EXPECT_EQ(failure, "") << "after " << next << " of " << total << " events";
  EXPECT_EQ(next, total);

  // The silent ones stopped reading, so they are cut off.
  for (Client& c : silent) EXPECT_TRUE(c.HungUp(2 * kWait));
  EXPECT_EQ(call(reader, "vesk.ping")["result"]["pong"], true);

  const std::optional<int64_t> peakKB = statusKB(pid, "VmHWM");
  ASSERT_TRUE(peakKB.has_value());
  std::printf("large append: daemon peak memory (VmHWM) %lld kB before the append, %lld kB after\n",
              static_cast<long long>(*startKB), static_cast<long long>(*peakKB));
  // A sanitizer's allocator holds freed memory back (up to 256 MiB) and
  // keeps a shadow of the rest: its own, not the relay's.
  const int64_t boundKB = (512 + (testkit::Sanitized() ? 256 : 0)) * 1024;
  EXPECT_LT(*peakKB, boundKB) << "kB resident at the peak";

  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
  std::filesystem::remove(events());
}

// An event log that claims more than its cap (a sparse file costs no disk)
// is refused by its size, unread: said once on the daemon's standard error
// however often it grows, nothing of it relayed, and the relay goes on once
// a log under the cap takes its place. Both where the daemon finds it so at
// its start and where the log becomes so while it runs.
TEST_F(DaemonRelayTest, AnEventLogPastItsCapIsNeitherReadNorRelayed) {
  const std::string limit = std::to_string(vesk::project::kMaxEventLogBytes);
  auto tooLarge = [&](off_t size) {
    return "too large: " + events() + " (" + std::to_string(size) + " bytes; limit " + limit + ")";
  };
  const off_t first = vesk::project::kMaxEventLogBytes + (off_t{4} << 30);
  const off_t second = first + (off_t{8} << 30);
  const std::string e1 = std::string(R"({"eventId":"e1","op":"x"})") + "\n";
  const std::string e2 = std::string(R"({"eventId":"e2","op":"x"})") + "\n";
  // replace: a log under the cap moved into the log's place.
  auto replace = [&](const std::string& content) {
    testkit::WriteFile(events() + ".next", content);
    std::filesystem::rename(events() + ".next", events());
  };

  struct Case {
    const char* name;
    bool atStart;        // already past the cap when the daemon starts
    const char* prefix;  // what the daemon says before the refusal
  } cases[] = {
      {"while it runs", false, "Error: failed to relay events.jsonl updates: "},
      {"at its start", true, "Error: failed to initialize events relay: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::WriteFile(events(), e1);
    if (c.atStart) {
      ASSERT_EQ(::truncate(events().c_str(), first), 0);
    }
    auto d = startQuietSocket({"-run-on-start=false", "-poll", "50ms", "-debounce", "1h"});
    const int pid = d->Pid();
    Client client = connect();
    subscribe(client, {"vesk.zezi.event", "vesk.fs.changed"});
    const std::optional<int64_t> readBefore = bytesRead(pid);
    ASSERT_TRUE(readBefore.has_value());

    // A change of the log is relayed (or refused) before it is reported as a
    // change, so each "vesk.fs.changed" marks a tick that looked at it.
    if (!c.atStart) {
      ASSERT_EQ(::truncate(events().c_str(), first), 0);
      event(client, "vesk.fs.changed");
    }
    ASSERT_EQ(::truncate(events().c_str(), second), 0);
    event(client, "vesk.fs.changed");
    const std::string said = c.prefix + tooLarge(first) + "\n";
    EXPECT_EQ(count(d->Stderr(), said), 1u) << d->Stderr();
    EXPECT_EQ(count(d->Stderr(), "too large"), 1u) << d->Stderr();
    const std::optional<int64_t> readAfter = bytesRead(pid);
    ASSERT_TRUE(readAfter.has_value());
    EXPECT_LT(*readAfter - *readBefore, int64_t{16} << 20) << "bytes read: the log was scanned";
    for (const std::string& line : client.Pending()) {
      EXPECT_EQ(line.find("vesk.zezi.event"), std::string::npos) << line.substr(0, 200);
    }

    // A log under the cap in its place is read from its start as ever.
    replace(e1 + e2);
    json relayed = event(client, "vesk.zezi.event");
    EXPECT_EQ(relayed["event"]["eventId"], c.atStart ? "e1" : "e2") << relayed.dump();
    d->Signal(SIGTERM);
    EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
    std::filesystem::remove(events());
  }
}

}  // namespace
