// A raw line echo server on a Unix-domain socket: every line a client sends
// comes back as it was, on the same connection. The baseline the daemon's
// round trip and throughput are compared with.
//
//   tavik-bench-echo <socket-path>
//
// Runs until it is killed; one thread per connection.
#include <cstdio>
#include <string>
#include <thread>

#include "base/fd.h"
#include "base/lines.h"
#include "base/unixsock.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavik-bench-echo <socket-path>\n");
    return 2;
  }
  const std::string path = argv[1];
  base::Result<base::Fd> listener = base::unixsock::Listen(path);
  if (!listener.ok()) {
    std::fprintf(stderr, "tavik-bench-echo: %s\n", listener.error().Text().c_str());
    return 1;
  }
  for (;;) {
    base::Result<base::Fd> conn = base::unixsock::Accept(listener->get(), path);
    if (!conn.ok()) continue;
    std::thread([fd = std::move(*conn)] {
      base::LineReader reader(fd.get());
      std::string line;
      for (;;) {
        base::Result<bool> more = reader.Next(line);
        if (!more.ok() || !*more) return;
        line.push_back('\n');
        if (!base::unixsock::SendAll(fd.get(), line).ok()) return;
      }
    }).detach();
  }
}
