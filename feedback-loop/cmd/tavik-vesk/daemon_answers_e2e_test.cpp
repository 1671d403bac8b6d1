// The built daemon with several large tool answers in flight at once: the
// answers share one budget, so the daemon's memory stays bounded however
// many clients ask together, and a request the budget has no room for is
// told so (BUSY, naming the limit) rather than answered wrong or not at all.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "daemon_fixture.h"

namespace {

using std::chrono::milliseconds;

class DaemonAnswersTest : public vesk::e2e::DaemonFixture {};

// shapeOfLine: reads one line from `fd` (until its line feed, the end of
// input or `limit`) and gives it back with every run of more than 16 'a's
// written as "<a*N>", so an answer of hundreds of megabytes is checked
// without holding it. "<eof>" or "<timeout>" ends a line that did not end.
std::string shapeOfLine(int fd, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string shape;
  size_t run = 0;
  auto flush = [&] {
    if (run > 16) {
      shape += "<a*" + std::to_string(run) + ">";
    } else {
      shape.append(run, 'a');
    }
    run = 0;
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    base::Result<uint32_t> ready = base::fd::WaitReadable({fd}, std::max(left, milliseconds(0)));
    if (!ready.ok() || *ready == 0) {
      flush();
      return shape + "<timeout>";
    }
    base::Result<size_t> n = base::fd::Read(fd, std::span<char>(buf.data(), buf.size()), "");
    if (!n.ok() || *n == 0) {
      flush();
      return shape + "<eof>";
    }
    for (size_t i = 0; i < *n; ++i) {
      const char c = buf[i];
      if (c == 'a') {
        ++run;
        continue;
      }
      flush();
      if (c == '\n') return shape;
      shape.push_back(c);
    }
  }
}

// Three parser queries at once on three connections, each answered by the
// tool with a 250 MiB JSON text: every client gets the whole answer or BUSY
// naming the limit, at least one gets the answer, and the daemon's resident
// memory stays at or under 1 GiB throughout. Nothing is written to disk: the
// tool makes its answer as it prints it.
TEST_F(DaemonAnswersTest, ConcurrentLargeAnswersShareOneBudget) {
  constexpr size_t kAnswerBytes = size_t{250} << 20;
  const std::string bin = dir_.Sub("bin");
  std::filesystem::create_directories(bin);
  const std::string tool = bin + "/tavik-tools";
  testkit::WriteFile(tool,
                     "#!/bin/sh\n"
                     "printf '\"'\n"
                     "head -c " +
                         std::to_string(kAnswerBytes) +
                         " /dev/zero | tr '\\000' a\n"
                         "printf '\"'\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  std::vector<std::string> env = testkit::OwnMemoryEnv();
  env.push_back("TAVIK_TOOLS_PATH=" + tool);
  auto d = startQuietSocket({"-run-on-start=false", "-debounce", "1h"}, env);

  const std::string request =
      nlohmann::json({{"id", 1},
                      {"method", "vesk.parser.query"},
                      {"params", {{"projectPath", root_}, {"queryType", "scenes"}}}})
          .dump();
  std::vector<Client> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect());
  for (Client& c : clients) ASSERT_TRUE(c.Send(request).ok());
  // 750 MiB through pipes and sockets can take minutes on a loaded machine.
  std::vector<std::string> shapes(clients.size());
  {
    std::vector<std::jthread> readers;
    for (size_t i = 0; i < clients.size(); ++i) {
      readers.emplace_back(
          [&, i] { shapes[i] = shapeOfLine(clients[i].fd(), std::chrono::minutes(5)); });
    }
  }

  const std::string answered = "{\"id\":1,\"ok\":true,\"result\":\"<a*" +
                               std::to_string(kAnswerBytes) + ">\",\"type\":\"res\",\"v\":1}";
  const std::string busy =
      R"({"error":{"code":"BUSY","message":"tool answers in flight exceed the 832 MiB limit; )"
      R"(try again later"},"id":1,"ok":false,"type":"res","v":1})";
  int answers = 0;
  for (const std::string& shape : shapes) {
    EXPECT_TRUE(shape == answered || shape == busy) << shape.substr(0, 400);
    if (shape == answered) ++answers;
  }
  EXPECT_GE(answers, 1);

  std::optional<int64_t> peakKB = statusKB(d->Pid(), "VmHWM");
  ASSERT_TRUE(peakKB.has_value());
  // Under the sanitizers the shadow of every byte the daemon holds (an
  // eighth of it) and their own bookkeeping come on top; the plain build
  // holds the daemon to the 1 GiB itself.
  const int64_t boundKB = (int64_t{1} << 20) + (testkit::Sanitized() ? int64_t{256} << 10 : 0);
  EXPECT_LE(*peakKB, boundKB) << "kB resident at the peak";
  std::printf("three 250 MiB answers: %d answered, daemon peak memory (VmHWM) %lld kB\n", answers,
              static_cast<long long>(*peakKB));

  // The daemon goes on answering.
  EXPECT_EQ(call(clients[0], "vesk.ping")["ok"], true);
  d->Signal(SIGTERM);
  EXPECT_EQ(d->Wait(kWait), 0) << d->Stderr();
}

}  // namespace
