// Load client for the daemon and the raw echo server: request lines over a
// Unix-domain socket, each connection waiting for its answer before it sends
// the next.
//
//   tavik-bench-load <socket> roundtrip <requests>
//       one connection; prints "<median µs> <p99 µs>" of the round trips
//   tavik-bench-load <socket> throughput <connections> <seconds>
//       prints "<requests per second>" over all connections
//   tavik-bench-load <socket> flood <clients> <burst>
//       `clients` clients that connect, send one request and close, in bursts
//       of `burst` connected at once, then one more client; prints "<answered>
//       <refused> <failed> <ms>": requests answered, connections refused with
//       "too many connections", clients that got neither, and the last
//       client's connect and round trip in milliseconds
//
// The request is {"id":<n>,"method":"vesk.ping"}; the echo server sends it
// back, the daemon answers it.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/lines.h"
#include "base/unixsock.h"

namespace {

using Clock = std::chrono::steady_clock;

// One connection: sends a request and reads one line back.
class Conn {
 public:
  explicit Conn(base::Fd fd) : fd_(std::move(fd)), reader_(fd_.get()) {}
  bool RoundTrip(long long id) {
    // Seven digits for every id, so every line costs the same (a JSON
    // number may not start with a zero: the daemon would refuse it).
    char req[64];
    std::snprintf(req, sizeof req, "{\"id\":%lld,\"method\":\"vesk.ping\"}\n",
                  1000000 + id % 1000000);
    if (!base::unixsock::SendAll(fd_.get(), req).ok()) return false;
    base::Result<bool> more = reader_.Next(line_);
    if (!more.ok() || !*more) return false;
    // A refused request measures the error path, not the request.
    if (line_.find("\"ok\":false") != std::string::npos) {
      std::fprintf(stderr, "tavik-bench-load: request refused: %s\n", line_.c_str());
      return false;
    }
    return true;
  }

 private:
  base::Fd fd_;
  base::LineReader reader_;
  std::string line_;
};

bool connect(const std::string& path, std::unique_ptr<Conn>& out) {
  base::Result<base::Fd> fd = base::unixsock::Connect(path, std::chrono::seconds(5));
  if (!fd.ok()) {
    std::fprintf(stderr, "tavik-bench-load: %s\n", fd.error().Text().c_str());
    return false;
  }
  out = std::make_unique<Conn>(std::move(*fd));
  return true;
}

int roundtrip(const std::string& path, int requests) {
  std::unique_ptr<Conn> c;
  if (!connect(path, c)) return 1;
  for (int i = 0; i < 100; ++i) c->RoundTrip(i);  // warm-up
  std::vector<double> us;
  us.reserve(requests);
  for (int i = 0; i < requests; ++i) {
    auto start = Clock::now();
    if (!c->RoundTrip(i)) {
      std::fprintf(stderr, "tavik-bench-load: connection ended\n");
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  return 0;
}

int throughput(const std::string& path, int connections, double seconds) {
  std::vector<std::unique_ptr<Conn>> conns(connections);
  for (auto& c : conns) {
    if (!connect(path, c)) return 1;
  }
  std::atomic<bool> failed = false;
  std::vector<long long> counts(connections);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        long long n = 0;
        while (Clock::now() < end) {
          if (!conns[i]->RoundTrip(n)) {
            failed = true;
            return;
          }
          ++n;
        }
        counts[i] = n;
      });
    }
  }
  if (failed) {
    std::fprintf(stderr, "tavik-bench-load: a connection ended\n");
    return 1;
  }
  long long total = 0;
  for (long long n : counts) total += n;
  std::printf("%.0f\n", static_cast<double>(total) / seconds);
  return 0;
}

// flood: the connect-request-close clients, burst by burst, then one more.
int flood(const std::string& path, int clients, int burst) {
  long long answered = 0, refused = 0, failed = 0;
  for (int done = 0; done < clients;) {
    const int n = std::min(burst, clients - done);
    std::vector<base::Fd> fds;
    fds.reserve(n);
    for (int i = 0; i < n; ++i) {
      base::Result<base::Fd> fd = base::unixsock::Connect(path, std::chrono::seconds(10));
      if (!fd.ok()) {
        std::fprintf(stderr, "tavik-bench-load: %s\n", fd.error().Text().c_str());
        ++failed;
        continue;
      }
      // A daemon that never answers shows as failed clients, not a hang.
      struct timeval tv = {};
      tv.tv_sec = 10;
      ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      fds.push_back(std::move(*fd));
    }
    // A refused connection may be closed before its request goes out; its
    // one line is still there to read.
    for (const base::Fd& fd : fds) {
      (void)base::unixsock::SendAll(fd.get(), "{\"id\":1,\"method\":\"vesk.ping\"}\n");
    }
    for (const base::Fd& fd : fds) {
      base::LineReader reader(fd.get());
      std::string line;
      base::Result<bool> more = reader.Next(line);
      if (!more.ok() || !*more) {
        ++failed;
      } else if (line.find("\"pong\":true") != std::string::npos) {
        ++answered;
      } else if (line.find("\"too many connections\"") != std::string::npos) {
        ++refused;
      } else {
        ++failed;
      }
    }
    done += n;
  }
  const auto start = Clock::now();
  std::unique_ptr<Conn> c;
  const bool ok = connect(path, c) && c->RoundTrip(1);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (!ok) ++failed;
  std::printf("%lld %lld %lld %.1f\n", answered, refused, failed, ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[2] : "";
  if (argc == 4 && mode == "roundtrip") return roundtrip(argv[1], std::max(1, std::atoi(argv[3])));
  if (argc == 5 && mode == "throughput") {
    return throughput(argv[1], std::max(1, std::atoi(argv[3])), std::atof(argv[4]));
  }
  if (argc == 5 && mode == "flood") {
    return flood(argv[1], std::max(1, std::atoi(argv[3])), std::max(1, std::atoi(argv[4])));
  }
  std::fprintf(stderr,
               "usage: tavik-bench-load <socket> roundtrip <requests>\n"
               "       tavik-bench-load <socket> throughput <connections> <seconds>\n"
               "       tavik-bench-load <socket> flood <clients> <burst>\n");
  return 2;
}
