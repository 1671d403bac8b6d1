// Drives a burst at the daemon: `subscribers` connections subscribe to
// "vesk.zezi.event" and then never read again, and `megabytes` of events
// (about 1 KB each) are appended to the project's event log at once, as a
// tool that writes a great deal would. The silent connections stay open for
// `hold` seconds after the append, so whatever the daemon lets go of them it
// lets go by itself.
//
//   tavik-bench-burst <socket> <events.jsonl> <subscribers> <megabytes> <hold-seconds>
//
// Prints "appended <events>" once the events are in the log, then holds.
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/lines.h"
#include "base/unixsock.h"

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
    base::Result<base::Fd> fd = base::unixsock::Connect(socket, std::chrono::seconds(5));
    if (!fd.ok()) {
      std::fprintf(stderr, "tavik-bench-burst: %s\n", fd.error().Text().c_str());
      return 1;
    }
    if (!base::unixsock::SendAll(fd->get(), "{\"id\":1,\"method\":\"vesk.subscribe\",\"params\":"
                                            "{\"topics\":[\"vesk.zezi.event\"]}}\n")
             .ok()) {
      return 1;
    }
    // Only the subscription's answer is read; nothing after it ever is.
    base::LineReader reader(fd->get());
    std::string line;
    for (;;) {
      base::Result<bool> more = reader.Next(line);
      if (!more.ok() || !*more) return 1;
      if (line.find("\"type\":\"res\"") != std::string::npos) break;
    }
    silent.push_back(std::move(*fd));
  }

  base::Result<base::Fd> log = base::fd::Open(events, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!log.ok()) {
    std::fprintf(stderr, "tavik-bench-burst: %s\n", log.error().Text().c_str());
    return 1;
  }
  const std::string filler(900, 'f');
  const long total = megabytes * 1000 * 1000;
  long written = 0;
  long count = 0;
  std::string chunk;
  while (written < total) {
    chunk.clear();
    for (int i = 0; i < 1000 && written + static_cast<long>(chunk.size()) < total; ++i) {
      chunk += "{\"eventId\":\"bench-burst-" + std::to_string(count++) +
               "\",\"op\":\"bench.burst\",\"status\":\"running\",\"data\":{\"filler\":\"" + filler +
               "\"}}\n";
    }
    if (!base::fd::WriteAll(log->get(), chunk, events).ok()) return 1;
    written += static_cast<long>(chunk.size());
  }
  std::printf("appended %ld\n", count);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  return 0;
}
