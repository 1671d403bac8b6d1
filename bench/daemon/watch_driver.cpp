// Drives the daemon's watch loop: appends one event to the project's event
// log every interval, as the external tool does, and times how long each
// takes to come back as "vesk.zezi.event" on a subscribed connection.
//
//   tavik-bench-watch <socket> <events.jsonl> <events> <interval-ms>
//
// Prints "<median ms> <max ms> <received> <sent>".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "base/files.h"
#include "base/lines.h"
#include "base/unixsock.h"

namespace {

using Clock = std::chrono::steady_clock;
// The daemon relays an event id once, whatever was in the log before it
// started: each run's ids carry its pid, so a second run on the same log
// (a figure measured again) is relayed as the first was.
constexpr std::string_view kIdPrefix = "\"eventId\":\"bench-watch-";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tavik-bench-watch <socket> <events.jsonl> <events> <interval-ms>\n");
    return 2;
  }
  const std::string socket = argv[1];
  const std::string events = argv[2];
  const int count = std::max(1, std::atoi(argv[3]));
  const auto interval = std::chrono::milliseconds(std::max(1, std::atoi(argv[4])));

  base::Result<base::Fd> fd = base::unixsock::Connect(socket, std::chrono::seconds(5));
  if (!fd.ok()) {
    std::fprintf(stderr, "tavik-bench-watch: %s\n", fd.error().Text().c_str());
    return 1;
  }
  base::LineReader reader(fd->get());
  std::string line;
  if (!base::unixsock::SendAll(fd->get(), "{\"id\":1,\"method\":\"vesk.subscribe\",\"params\":"
                                          "{\"topics\":[\"vesk.zezi.event\"]}}\n")
           .ok()) {
    return 1;
  }
  for (;;) {  // the subscription's answer
    base::Result<bool> more = reader.Next(line);
    if (!more.ok() || !*more) return 1;
    if (line.find("\"type\":\"res\"") != std::string::npos) break;
  }

  std::mutex mu;
  std::map<int, Clock::time_point> sent;
  std::vector<double> latencies;
  const std::string prefix = std::string(kIdPrefix) + std::to_string(::getpid()) + "-";
  std::thread receiver([&] {
    std::string l;
    for (;;) {
      base::Result<bool> more = reader.Next(l);
      if (!more.ok() || !*more) return;
      size_t at = l.find(prefix);
      if (at == std::string::npos) continue;
      const int n = std::atoi(l.c_str() + at + prefix.size());
      std::lock_guard lock(mu);
      auto it = sent.find(n);
      if (it == sent.end()) continue;
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - it->second).count());
      sent.erase(it);
      if (latencies.size() == static_cast<size_t>(count)) return;
    }
  });

  auto next = Clock::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += interval;
    char record[256];
    std::snprintf(record, sizeof record,
                  "{\"eventId\":\"bench-watch-%d-%d\",\"op\":\"bot.analyze.scene\",\"status\":"
                  "\"running\",\"run\":{\"runId\":\"bench\"},\"target\":{\"kind\":\"scene\","
                  "\"id\":\"s%d\"}}",
                  static_cast<int>(::getpid()), i, i);
    {
      std::lock_guard lock(mu);
      sent[i] = Clock::now();
    }
    if (base::Status s = base::files::AppendLine(events, record); !s.ok()) {
      std::fprintf(stderr, "tavik-bench-watch: %s\n", s.error().Text().c_str());
      base::unixsock::Shutdown(fd->get());
      receiver.join();
      return 1;
    }
  }
  // The last events get a few poll periods to arrive.
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (latencies.size() == static_cast<size_t>(count) || Clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  base::unixsock::Shutdown(fd->get());
  receiver.join();
  std::sort(latencies.begin(), latencies.end());
  const double median = latencies.empty() ? -1 : latencies[latencies.size() / 2];
  const double max = latencies.empty() ? -1 : latencies.back();
  std::printf("%.1f %.1f %zu %d\n", median, max, latencies.size(), count);
  return latencies.size() == static_cast<size_t>(count) ? 0 : 1;
}
