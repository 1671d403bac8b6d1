/*
 * Checks daemonRuntimeState through its encoded status document: golden files pin the full byte
 * output, and substring checks cover copying, transport normalization and keeping tool error text
 * out. Every test builds a fresh state on a fake clock, so the start time and golden files stay
 * fixed.
 */
#include "internal/daemon/state.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

namespace vesk::daemon {
namespace {

// expectGolden: `got` equals testdata/<name> byte for byte;
// TAVIK_UPDATE_GOLDEN=1 rewrites the file instead.
void expectGolden(const std::string& got, const std::string& name) {
  const std::string path = std::string(TAVIK_SOURCE_DIR) + "/feedback-loop/internal/daemon/testdata/" + name;
  // Only the exact value "1" rewrites, and the early return skips the comparison.
  if (const char* update = std::getenv("TAVIK_UPDATE_GOLDEN"); update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // Stops the test when the golden file is missing rather than comparing against an empty string.
  ASSERT_TRUE(in.good()) << path;
  EXPECT_EQ(got, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

std::string encode(const daemonStatusDocument& d) {
  base::json::Writer w;
  WriteJSON(w, d);
  return w.Take();
}

nlohmann::json parse(std::string_view text) {
  base::Result<nlohmann::json> v = base::json::Parse(text);
  // On failure the test is marked failed and a null value is returned, so the caller keeps
  // running.
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : nlohmann::json();
}

daemonRuntimeState newState(std::string ipc = " UDS ") {
  // The state reads the clock only while constructing, so this local clock may go out of scope
  // afterwards.
  base::FakeClock clock(base::Time::FromUnix(1772359200, 120000000, 3600));
  return daemonRuntimeState({"/work/p/sample.zezi", true, "deterministic", "tavik-tools", std::move(ipc)},
                            clock);
}

TEST(RuntimeStateTest, InitialDocument) {
  daemonRuntimeState state = newState();
  EXPECT_FALSE(state.IsAnalyzing());
  expectGolden(encode(state.StatusSnapshot()), "status_initial.json");
}

TEST(RuntimeStateTest, DocumentAfterUpdates) {
  daemonRuntimeState state = newState();
  state.SetAnalyzing(true);
  EXPECT_TRUE(state.IsAnalyzing());
  state.SetQueued(2);
  // The summary's last string is tool error text, which the checks below expect to stay out of the
  // document.
  state.SetStats({3, 1, 1, 1}, {2, "project", std::vector<std::string>{"/work/p/sample.zezi"}, "tool said <no>\n"},
                 "daemon-startup");
  state.SetAnalysisProcesses(
      {parse(R"({"runId":"r1","op":"bot.analyze.scene","status":"completed","completed":1,"total":3,"active":false,"updatedAt":"2026-03-01T10:00:01Z","percent":33.33333333333333})"),
       parse(R"({"runId":"r2","op":"","status":"started","completed":0,"total":0,"active":true,"updatedAt":"2026-03-01T10:00:02Z","percent":null,"target":{"kind":"scene","id":"s<1>"}})")});
  std::string doc = encode(state.StatusSnapshot());
  expectGolden(doc, "status_updated.json");
  // The tool's standard error stays out of the document.
  EXPECT_EQ(doc.find("stderr"), std::string::npos);
  EXPECT_EQ(doc.find("tool said"), std::string::npos);
}

TEST(RuntimeStateTest, DocumentsAreCopies) {
  daemonRuntimeState state = newState();
  std::vector<nlohmann::json> runs = {parse(R"({"runId":"r1","active":true})")};
  state.SetAnalysisProcesses(runs);
  runs[0]["active"] = false;  // the caller's list is not the state's
  daemonStatusDocument before = state.StatusSnapshot();
  std::string encoded = encode(before);
  // nlohmann::json objects keep keys sorted, so "active" precedes "runId"; it is still true
  // because the list was copied before the mutation.
  EXPECT_NE(encoded.find(R"("analysisProcesses":[{"active":true,"runId":"r1"}])"), std::string::npos);

  state.SetAnalysisProcesses(runs);
  state.SetAnalyzing(true);
  state.SetQueued(5);
  state.SetStats({1, 0, 0, 1}, {0, "", std::nullopt, ""}, "ipc");
  state.SetIPC("stdio");
  // Every setter changed the record after the snapshot, yet the earlier document encodes
  // identically.
  EXPECT_EQ(encode(before), encoded);
  EXPECT_NE(encode(state.StatusSnapshot()), encoded);
}

TEST(RuntimeStateTest, BlankTransportStaysBlank) {
  for (const char* ipc : {"", "  "}) {
    std::string doc = encode(newState(ipc).StatusSnapshot());
    // Empty and all-space flags both normalize to "", and capabilities report that blank name as
    // configured.
    EXPECT_NE(doc.find(R"("ipc":"")"), std::string::npos) << doc;
    EXPECT_NE(doc.find(R"("transport":{"configured":"",)"), std::string::npos) << doc;
  }
  daemonRuntimeState state = newState("");
  // A later SetIPC is normalized too, and the next snapshot rebuilds capabilities from the new
  // name.
  state.SetIPC(" Uds");
  std::string doc = encode(state.StatusSnapshot());
  EXPECT_NE(doc.find(R"("ipc":"uds")"), std::string::npos);
  EXPECT_NE(doc.find(R"("transport":{"configured":"uds",)"), std::string::npos);
}

}  // namespace
}  // namespace vesk::daemon
