// Drives a burst at the daemon: `subscribers` connections subscribe to
// "vesk.zezi.event" and then never read again, one more subscribes and reads
// every event, and `megabytes` of events (about 1 KB each) are appended to
// the project's event log at once, as a tool that writes a great deal would.
// The silent connections stay open for `hold` seconds after the append, so
// whatever the daemon lets go of them it lets go by itself.
//
//   tavik-bench-burst <socket> <events.jsonl> <subscribers> <megabytes> <hold-seconds>
//
// Prints "appended <events>" once the events are in the log, then holds. The
// reader prints "first <ms>" when the first event of the burst reaches it and
// "all <ms> <events>" when the last one does, both counted from the start of
// the append.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/lines.h"
#include "base/unixsock.h"

namespace {

// fail: the driver ends at once, its reader thread with it.
[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "tavik-bench-burst: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// subscribe: a connection subscribed to "vesk.zezi.event" once the daemon has
// answered; `reader` holds whatever came after the answer.
base::Fd subscribe(const std::string& socket, std::optional<base::LineReader>& reader) {
  base::Result<base::Fd> fd = base::unixsock::Connect(socket, std::chrono::seconds(5));
  if (!fd.ok()) fail(fd.error().Text());
  base::Status sent =
      base::unixsock::SendAll(fd->get(), "{\"id\":1,\"method\":\"vesk.subscribe\",\"params\":"
                                         "{\"topics\":[\"vesk.zezi.event\"]}}\n");
  if (!sent.ok()) fail(sent.error().Text());
  reader.emplace(fd->get());
  std::string line;
  for (;;) {
    base::Result<bool> more = reader->Next(line);
    if (!more.ok() || !*more) fail("no answer to the subscription");
    if (line.find("\"type\":\"res\"") != std::string::npos) return std::move(*fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: tavik-bench-burst <socket> <events.jsonl> <subscribers> <megabytes> "
                 "<hold-seconds>\n");
    return 2;
  }
  const std::string socket = argv[1];
  const std::string events = argv[2];
  const int subscribers = std::max(0, std::atoi(argv[3]));
  const long megabytes = std::max(1L, std::atol(argv[4]));
  const int hold = std::max(0, std::atoi(argv[5]));

  std::vector<base::Fd> silent;
  for (int i = 0; i < subscribers; ++i) {
    // Only the subscription's answer is read; nothing after it ever is.
    std::optional<base::LineReader> answer;
    silent.push_back(subscribe(socket, answer));
  }

  std::mutex outMu;
  auto say = [&](const std::string& line) {
    std::lock_guard lock(outMu);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  };
  std::optional<base::LineReader> incoming;
  const base::Fd reading = subscribe(socket, incoming);
  std::atomic<int64_t> startNs{0};       // the start of the append
  std::atomic<long> appendedEvents{-1};  // known once the append is done
  // It reads for as long as the driver runs, which ends under it.
  std::thread reader([&] {
    std::string line;
    long seen = 0;
    for (;;) {
      base::Result<bool> more = incoming->Next(line);
      if (!more.ok() || !*more) return;
      if (line.find("\"eventId\":\"bench-burst-") == std::string::npos) continue;
      const int64_t ms = (nowNs() - startNs.load()) / 1000000;
      if (++seen == 1) say("first " + std::to_string(ms) + "\n");
      if (seen == appendedEvents.load()) {
        say("all " + std::to_string(ms) + " " + std::to_string(seen) + "\n");
      }
    }
  });

  base::Result<base::Fd> log = base::fd::Open(events, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!log.ok()) fail(log.error().Text());
  const std::string filler(900, 'f');
  const long total = megabytes * 1000 * 1000;
  long written = 0;
  long count = 0;
  std::string chunk;
  startNs = nowNs();
  while (written < total) {
    chunk.clear();
    for (int i = 0; i < 1000 && written + static_cast<long>(chunk.size()) < total; ++i) {
      chunk += "{\"eventId\":\"bench-burst-" + std::to_string(count++) +
               "\",\"op\":\"bench.burst\",\"status\":\"running\",\"data\":{\"filler\":\"" + filler +
               "\"}}\n";
    }
    if (base::Status st = base::fd::WriteAll(log->get(), chunk, events); !st.ok()) {
      fail(st.error().Text());
    }
    written += static_cast<long>(chunk.size());
  }
  appendedEvents = count;
  say("appended " + std::to_string(count) + "\n");
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  std::_Exit(0);
}
