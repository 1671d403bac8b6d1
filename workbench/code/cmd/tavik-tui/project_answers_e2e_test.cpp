// An open project in a real terminal (tmux) whose tool answers are large:
// the workbench's answers in flight share one budget, and a refresh while
// the one before still runs replaces it, so quick reloads never add up.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/process_helpers.h"
#include "cmd/tavik-tui/testing/project.h"
#include "cmd/tavik-tui/testing/workbench.h"
#include "testing/files.h"
#include "testing/process.h"
#include "testing/tmux.h"

namespace workbench::e2e {
namespace {

namespace fs = std::filesystem;

// peakKB: the most memory process `pid` has held resident so far (VmHWM), in
// kB; -1 when it cannot be read.
int64_t peakKB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6));
  }
  return -1;
}

// toolsOf: the tavik-tools runs on `pkg` still going.
size_t toolsOf(const std::string& pkg) {
  size_t n = 0;
  for (const auto& p : base::testing::LiveProcesses()) {
    if (p.CommandLine.find("tavik-tools") != std::string::npos &&
        p.CommandLine.find(pkg) != std::string::npos) {
      ++n;
    }
  }
  return n;
}

// Six quick refreshes ("r") of a package whose graph store is 226 MB (every
// graph summary reads an answer about as large): the workbench stays at or
// under 1 GiB, and afterwards still shows the package with its graph.
TEST(ProjectAnswersTest, QuickRefreshesOfALargeGraphStayUnderOneGiB) {
  if (!testkit::Terminal::Available()) GTEST_SKIP() << "tmux is not installed";
  Sandbox box;
  box.WriteConfig();
  const std::string pkg =
      MakeToolPackage(box, "Large.zezi", SampleScreenplay(), /*ingested=*/true, /*analysed=*/false);
  // 452 characters of 500,000 bytes of text each, and no relationships.
  constexpr int kEntities = 452;
  const std::string store = pkg + "/metadata/artifacts/story-storage.db";
  {
    std::ofstream out(store, std::ios::binary | std::ios::trunc);
    const std::string text(500000, 'w');
    out << R"({"entities":[)";
    for (int i = 0; i < kEntities; ++i) {
      out << (i ? "," : "") << R"({"id":"e)" << i << R"(","type":"Character","name":"E)" << i
          << R"(","description":")" << text << R"("})";
    }
    out << R"(],"relationships":[]})";
    ASSERT_TRUE(out.good());
  }
  ASSERT_GE(fs::file_size(store), size_t{226} * 1000 * 1000);
  const std::string graph = "Graph: entities " + std::to_string(kEntities) + "  relationships 0";

  testkit::Terminal term(140, 40);
  box.Start(term, {}, testkit::OwnMemoryEnv());
  ASSERT_TRUE(term.WaitFor("Projects (1)"));
  term.SendKeys({"Enter"});
  ASSERT_TRUE(WaitForOpen(term, "Projects (1)"));
  // The first graph summary, so the refreshes below each replace a load;
  // the list shows once the load's last stage, that summary, has ended,
  // which a busy machine under the sanitizers takes minutes over.
  ASSERT_TRUE(term.WaitFor(graph, std::chrono::minutes(3))) << term.Screen();
  ASSERT_TRUE(term.WaitFor("Showing 1-", std::chrono::minutes(3)));

  for (int i = 0; i < 6; ++i) term.SendKeys({"r"});
  // Every refresh's tools have ended (replaced ones killed), and the last
  // refresh's graph is shown.
  EXPECT_TRUE(base::testing::Eventually([&] { return toolsOf(pkg) == 0; }, std::chrono::minutes(3)))
      << toolsOf(pkg) << " tool runs left";
  EXPECT_TRUE(term.WaitFor(graph, std::chrono::minutes(3))) << term.Screen();
  EXPECT_TRUE(term.WaitFor("Showing 1-", std::chrono::minutes(3))) << term.Screen();

  const int64_t peak = peakKB(term.Pid());
  EXPECT_GT(peak, 0);
  EXPECT_LE(peak, int64_t{1} << 20) << "kB resident at the workbench's peak";
  std::printf("six refreshes of a 226 MB graph store: workbench peak memory (VmHWM) %lld kB\n",
              static_cast<long long>(peak));

  term.SendKeys({"q"});
  EXPECT_EQ(term.WaitForExit(), 0);
  ExpectNothingLeft(box, pkg);
  fs::remove(store);
}

}  // namespace
}  // namespace workbench::e2e
