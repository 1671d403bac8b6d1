// End-to-end tests of the offline tavik-tools stand-in: each command line in
// the daemon's and the workbench's spelling, the files it writes, and its test
// knobs, by running the built program.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/process_helpers.h"
#include "testing/files.h"
#include "tools/tavik-tools/analysis.h"
#include "tools/tavik-tools/testing/run.h"

namespace standin {
namespace {

namespace st = standin::testing;
namespace fs = std::filesystem;
using nlohmann::json;

// The sample package in the source tree; tests here only query it or copy it, so it is never
// written to.
const std::string kSample = std::string(TAVIK_SOURCE_DIR) + "/examples/sample";

// Throws on text that is not one JSON value, which fails the calling test with the parser's
// message.
json Decode(const std::string& text) { return json::parse(text); }

// Every regular file below `root`, by relative path, with its content.
std::map<std::string, std::string> Files(const std::string& root) {
  // Keyed by path relative to root, so two packages in different directories compare equal when
  // their contents match; std::map keeps the keys sorted, which fixes the order callers see.
  std::map<std::string, std::string> out;
  // The iterator's default options do not descend into linked directories, and a link to a
  // directory is no regular file, so such a link shows up neither as a file nor through its
  // target.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = st::ReadFile(e.path().string());
  }
  return out;
}

// Each test gets a fresh temporary directory as every run's working directory; all packages,
// fixtures and logs a test makes live below it.
class StandIn : public ::testing::Test {
 protected:
  st::Run Tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return st::RunProgram(st::Program("tavik-tools"), args, env, dir_.Path());
  }
  // Runs the companion tavik-vesk program in the same directory, with no extra environment, to act
  // on a package as the feedback loop does.
  st::Run Vesk(const std::vector<std::string>& args) {
    return st::RunProgram(st::Program("tavik-vesk"), args, {}, dir_.Path());
  }
  // A package parsed from `input` with the workbench's spelling.
  std::string Parsed(const std::string& input, const std::string& name = "p.zezi") {
    // Uses the workbench spelling, --output before the input. Success is checked without aborting,
    // so a failed parse still returns the path and the later checks report what is missing.
    std::string pkg = dir_.Sub(name);
    auto r = Tool({"parser", "parse", "--output", pkg, input});
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr, "");
    return pkg;
  }
  std::string Fixture(const std::string& text) {
    // Always the same path: each call overwrites the previous fixture, so a path returned earlier
    // now holds the new text.
    std::string path = dir_.Sub("in/play.fountain");
    st::WriteFile(path, text);
    return path;
  }
  // Removed with its contents when the test ends; everything the tests create goes here.
  st::TempDir dir_;
};

// Three scenes in two locations, the kitchen twice. Anna speaks in scenes one and two, Ben only in
// two, and the third has no dialogue; the counts the query tests expect are taken from this text.
const char* kSmallPlay =
    "Title: Small Hours\n\n"
    "INT. KITCHEN - NIGHT\n\nAnna stirs a pot. Ben sleeps in the chair.\n\nANNA\nWake up.\n\n"
    "EXT. GARDEN - DAY\n\nBirds.\n\nBEN\nIs it morning?\n\nANNA\nAlmost.\n\n"
    "INT. KITCHEN - DAY\n\nThe pot is cold.\n";

// ---- parser parse -------------------------------------------------------------

TEST_F(StandIn, ParseWritesThePackageTheSameInBothSpellings) {
  std::string input = Fixture(kSmallPlay);
  // The workbench's package is written first so the daemon's can be compared with it file by file.
  std::string workbench = Parsed(input, "w.zezi");
  std::string daemon = dir_.Sub("d.zezi");
  // The daemon's spelling puts flags after the input and the output directory last. It mixes in
  // flags that the test does not check, and it asks for a JSON answer on stdout.
  auto r = Tool({"parser", "parse", "--no-consolidate", "--json", input, "--threshold", "0.75", "--format",
                 "fountain", daemon});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  json answer = Decode(r.Stdout);
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["scenes"], 3);

  auto files = Files(daemon);
  // Same file set and same bytes in both packages is what "the same in both spellings" means here.
  EXPECT_EQ(files, Files(workbench));
  std::set<std::string> names;
  for (const auto& [name, content] : files) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"manifest.json", "text.fountain", "story/story.json",
                                          "metadata/scenes.json", "metadata/characters.json",
                                          "metadata/locations.json"}));
  // The screenplay is stored byte for byte as given, title page included.
  EXPECT_EQ(files["text.fountain"], kSmallPlay);
  EXPECT_EQ(Decode(files["manifest.json"]), json({{"title", "Small Hours"}}));
  json story = Decode(files["story/story.json"]);
  EXPECT_EQ(story["schemaVersion"], "1.0.0");
  // Scene ids are numbered in order as scn_001, scn_002 and so on, and the heading is kept as the
  // scene's title.
  EXPECT_EQ(story["story"]["scenes"][0], json({{"id", "scn_001"}, {"title", "INT. KITCHEN - NIGHT"}, {"type", "scene"}}));
  // Characters are listed once each in order of first appearance, with ids built from the
  // lowercased name (ANNA gives chr_anna). Locations take the place from the heading without
  // INT./EXT. and the time of day.
  EXPECT_EQ(story["story"]["characters"],
            json::parse(R"([{"id":"chr_anna","name":"Anna"},{"id":"chr_ben","name":"Ben"}])"));
  EXPECT_EQ(story["story"]["locations"],
            json::parse(R"([{"id":"loc_kitchen","name":"Kitchen"},{"id":"loc_garden","name":"Garden"}])"));
}

// Parsing into a directory that is there writes what a parse writes and
// keeps everything else: the feedback loop's logs, run records and index,
// the .git, a file of the writer's, a link (as a link). The workbench's
// spelling also lets go of the stand-in's own products of the screenplay it
// replaces, the analyses of its runs and its graph store, which describe
// scenes that may no longer be there; what merely has their names (a run
// directory without the stand-in's mark, a store of another format) stays.
// The daemon's spelling re-parses its own project and only writes.
TEST_F(StandIn, ParseIntoAnExistingDirectory) {
  const std::string second = "INT. ROOM - DAY\n\nA room.\n";
  // The files a fresh parse of the second screenplay writes; a re-parse into an existing directory
  // must leave exactly these on top of whatever it kept.
  const std::map<std::string, std::string> secondFiles = Files(Parsed(Fixture(second), "fresh.zezi"));
  const std::map<std::string, std::string> kept = {
      {".git/HEAD", "ref: refs/heads/main\n"},
      {"metadata/signals.jsonl", "{\"signalId\":\"s1\"}\n"},
      {"metadata/story-state.jsonl", "{\"type\":\"story-state\"}\n"},
      {"metadata/analysis/01JRUNRECORD0000000000000.json", "{\"runId\":\"r\"}"},
      {"metadata/analysis/r1/scene/scn_001.json", "{}"},
      {"indexes/feedback-state.json", "{}"},
      {"notes.txt", "mine"},
  };
  struct Case {
    std::string name;
    std::string dir;
    bool workbench;  // --output, else the daemon's spelling
    bool parsed;     // a package the stand-in parsed, analysed and ingested
    bool ownStore;   // the graph store is the stand-in's, else another program's
    bool forgets;    // its own analyses and store go
  } cases[] = {
      {"a package, --output", "pkg.zezi", true, true, true, true},
      {"a package by its manifest, another's store, --output", "by-manifest", true, true, false, true},
      {"a package, daemon spelling", "daemon.zezi", false, true, true, false},
      {"a directory that is no package, --output", "plain", true, false, false, false},
  };
  // The path graph ingest writes. In the by-manifest case it is overwritten and in the plain case
  // created with foreign content, and that content must survive.
  const std::string store = "metadata/artifacts/story-storage.db";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = dir_.Sub(c.dir);
    // Name of the one run directory the analysis makes; it stays empty where nothing was parsed.
    std::string ownRun;
    if (c.parsed) {
      Parsed(Fixture(kSmallPlay), c.dir);
      ASSERT_EQ(Tool({"bot", "analyze-all-scenes", dir}).Status, 0);
      for (const auto& e : fs::directory_iterator(dir + "/metadata/analysis")) ownRun = e.path().filename();
      ASSERT_EQ(Tool({"graph", "ingest", dir}).Status, 0);
    }
    if (!c.ownStore) st::WriteFile(dir + "/" + store, "another program's graph");
    for (const auto& [name, content] : kept) st::WriteFile(dir + "/" + name, content);
    // The link points at the fixture directory. Files skips it, so the check after the re-parse
    // looks at it separately.
    fs::create_symlink(dir_.Sub("in"), dir + "/link");
    // The expected result starts as everything present before the re-parse, the kept files
    // included.
    std::map<std::string, std::string> want = Files(dir);
    // events.jsonl exists only where the analysis ran; every re-parse keeps it, as it is in want.
    ASSERT_EQ(want.count("metadata/events.jsonl"), c.parsed ? 1u : 0u);

    const std::string input = Fixture(second);
    // Daemon spelling: --json, then the input, then the directory last.
    auto r = c.workbench ? Tool({"parser", "parse", "--output", dir, input})
                         : Tool({"parser", "parse", "--json", input, dir});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr, "");

    if (c.forgets) {
      std::erase_if(want, [&](const auto& file) {
        return file.first.starts_with("metadata/analysis/" + ownRun + "/") || (c.ownStore && file.first == store);
      });
    }
    // Parse products are replaced by the second parse's: text.fountain and the metadata lists now
    // describe the one-scene screenplay.
    for (const auto& [name, content] : secondFiles) want[name] = content;
    EXPECT_EQ(Files(dir), want);
    EXPECT_EQ(fs::read_symlink(dir + "/link"), dir_.Sub("in"));
    // No temporary file may be left anywhere under the directory, which shows that each write
    // completed or was cleared away.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
  }
}

// Parsing again, as `analyze` advises once a scene was added, keeps what the
// writer did in the package: an acknowledgement and its note, a snapshot,
// the run records, the event log and the index, all still valid; the new
// scene is in the package and `analyze` pairs the two again.
TEST_F(StandIn, ParsingAgainKeepsTheWritersWork) {
  const std::string pkg = Parsed(Fixture(kSmallPlay));
  // analyze on the fresh package creates the feedback loop's files, signals.jsonl among them.
  auto analyzed = Vesk({"analyze", "--project", pkg});
  ASSERT_EQ(analyzed.Status, 0) << analyzed.Stderr;
  // The first signal's id, parsed from the first line of signals.jsonl.
  const std::string signal = Decode(st::ReadFile(pkg + "/metadata/signals.jsonl").substr(
      0, st::ReadFile(pkg + "/metadata/signals.jsonl").find('\n')))["signalId"];
  auto ack = Vesk({"signal", "ack", signal, "--project", pkg, "--note", "seen by the writer"});
  ASSERT_EQ(ack.Status, 0) << ack.Stderr;
  auto snapshot = Vesk({"snapshot", "create", "--project", pkg, "--note", "before the roof"});
  ASSERT_EQ(snapshot.Status, 0) << snapshot.Stderr;
  // Takes the 26 characters after the first ": " in the create command's output as the snapshot's
  // id.
  const std::string snapshotId = snapshot.Stdout.substr(snapshot.Stdout.find(": ") + 2, 26);
  ASSERT_EQ(Vesk({"signals", "rebuild-index", "--project", pkg}).Status, 0);
  // Adds an analysis run under metadata/analysis beside the feedback loop's files.
  ASSERT_EQ(Tool({"bot", "analyze-scene", "--scene-id", "scn_001", "--json", pkg}).Status, 0);
  std::map<std::string, std::string> history;
  for (const auto& [name, content] : Files(pkg)) {
    // The search for '/' starts past "metadata/analysis/", which is 18 characters. So
    // metadata/analysis/X.json counts as a run record while metadata/analysis/r/scene/a.json does
    // not; every indexes/ file and every .jsonl log counts too.
    if (name.starts_with("indexes/") || name.ends_with(".jsonl") ||
        (name.starts_with("metadata/analysis/") && name.find('/', 18) == std::string::npos)) {
      history[name] = content;
    }
  }
  ASSERT_EQ(history.size(), 5u) << "three logs, a run record and the index";

  // Appends a fourth scene in which Ben speaks, as a writer would, then re-parses from the
  // package's own screenplay file.
  std::ofstream(pkg + "/text.fountain", std::ios::app) << "\nEXT. ROOF - NIGHT\n\nStars.\n\nBEN\nLook.\n";
  auto r = Tool({"parser", "parse", "--output", pkg, pkg + "/text.fountain"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  // The workbench spelling prints human-readable text, which reports the new scene count.
  EXPECT_NE(r.Stdout.find("Scenes: 4\n"), std::string::npos) << r.Stdout;

  auto stats = Tool({"parser", "query", "--json", "--type", "statistics", pkg});
  EXPECT_EQ(Decode(stats.Stdout)["statistics"]["scenes"], 4);
  std::map<std::string, std::string> files = Files(pkg);
  // Every collected history file must be byte for byte unchanged.
  for (const auto& [name, content] : history) EXPECT_EQ(files[name], content) << name;
  auto acknowledged = Vesk({"signals", "list", "--project", pkg, "--state", "acknowledged"});
  EXPECT_NE(acknowledged.Stdout.find(signal), std::string::npos) << acknowledged.Stdout;
  EXPECT_NE(files["metadata/signals.jsonl"].find("\"note\":\"seen by the writer\""), std::string::npos);
  auto snapshots = Vesk({"snapshot", "list", "--project", pkg});
  EXPECT_NE(snapshots.Stdout.find(snapshotId), std::string::npos) << snapshots.Stdout;
  EXPECT_NE(snapshots.Stdout.find("Note: before the roof"), std::string::npos) << snapshots.Stdout;
  // Each kind is checked by tavik-vesk's own validator after the re-parse.
  for (const char* what : {"events", "signals", "story-state", "analysis", "feedback-index"}) {
    auto valid = Vesk({"validate", what, "--project", pkg});
    EXPECT_EQ(valid.Status, 0) << what << ": " << valid.Stdout << valid.Stderr;
  }
  auto again = Vesk({"analyze", "--project", pkg});
  EXPECT_EQ(again.Status, 0) << again.Stderr;
  // That stderr text would mean analyze found the screenplay and the story graph disagreeing on
  // the number of scenes.
  EXPECT_EQ(again.Stderr.find("scenes but the story graph has"), std::string::npos) << again.Stderr;
}

// Parsing again never removes through a link: an analysis directory, a run
// directory or an artifacts directory that is a link leads out of the
// package, and what it leads to stays as it was.
TEST_F(StandIn, ParsingAgainRemovesNothingThroughALink) {
  // The other package gets a real run directory and graph store for the links to point at.
  const std::string other = Parsed(Fixture(kSmallPlay), "other.zezi");
  ASSERT_EQ(Tool({"bot", "analyze-all-scenes", other}).Status, 0);
  ASSERT_EQ(Tool({"graph", "ingest", other}).Status, 0);
  std::string run;
  // Its one run directory's name, the target of the run-directory link.
  for (const auto& e : fs::directory_iterator(other + "/metadata/analysis")) run = e.path().filename();
  // A null target means the link points at the other package's run directory.
  const struct {
    const char* name;
    const char* link;    // below the package
    const char* target;  // below the other package, which the stand-in made
  } cases[] = {
      {"analysis directory", "metadata/analysis", "metadata/analysis"},
      {"run directory", "metadata/analysis/01JLINKEDRUN0000000000000", nullptr},
      {"artifacts directory", "metadata/artifacts", "metadata/artifacts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh package per case, named after the case, so one case's link cannot affect another.
    const std::string pkg = Parsed(Fixture(kSmallPlay), std::string(c.name) + ".zezi");
    const std::string target = other + "/" + (c.target != nullptr ? c.target : "metadata/analysis/" + run);
    // The link's parent must exist; for the run-directory case that parent is metadata/analysis
    // itself.
    fs::create_directories(fs::path(pkg + "/" + c.link).parent_path());
    fs::create_directory_symlink(target, pkg + "/" + c.link);
    // A record of the other package's stored files, compared with a second record taken after the
    // re-parse.
    const auto before = testkit::StoredFiles(other);
    auto r = Tool({"parser", "parse", "--output", pkg, Fixture("INT. ROOM - DAY\n\nA room.\n")});
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(testkit::StoredFiles(other), before);
    // The link itself is left in place, not replaced by a directory.
    EXPECT_TRUE(fs::is_symlink(pkg + "/" + c.link));
  }
}

TEST_F(StandIn, ParseRefusesOtherFormatsAndWritesNothing) {
  // An input whose extension is neither .fountain nor .md is refused before anything is written.
  std::string input = dir_.Sub("in/play.fdx");
  st::WriteFile(input, "<FinalDraft/>");
  std::string pkg = dir_.Sub("x.zezi");
  auto r = Tool({"parser", "parse", "--output", pkg, input});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr,
            "tavik-tools: unsupported screenplay format \".fdx\": this offline stand-in reads Fountain only "
            "(.fountain, or .md read as Fountain)\n");
  // Not even an empty output directory is made.
  EXPECT_FALSE(fs::exists(pkg));

  // A missing input fails with status 1 and the system's error text.
  auto missing = Tool({"parser", "parse", "--output", pkg, dir_.Sub("in/none.fountain")});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_NE(missing.Stderr.find("no such file or directory"), std::string::npos) << missing.Stderr;

  std::string md = dir_.Sub("in/play.md");
  st::WriteFile(md, kSmallPlay);
  // The output path is still free, so the .md input, read as Fountain, parses into it.
  EXPECT_EQ(Tool({"parser", "parse", "--output", pkg, md}).Status, 0);
}

TEST_F(StandIn, ParseReadsOnlyARegularScreenplay) {
  // A FIFO without a writer would hang the read, /dev/zero would never end
  // it; each fails at once and writes nothing.
  const std::string fifo = dir_.Sub("in/fifo.fountain");
  const std::string zero = dir_.Sub("in/zero.fountain");
  const std::string folder = dir_.Sub("in/folder.fountain");
  fs::create_directories(folder);
  // A pipe no process writes to: opening it for reading would block.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The name ends in .fountain but leads to a device, so the check must look at what the link
  // leads to.
  fs::create_symlink("/dev/zero", zero);
  for (const std::string& input : {fifo, zero, folder}) {
    SCOPED_TRACE(input);
    const std::string pkg = dir_.Sub("x.zezi");
    auto r = Tool({"parser", "parse", "--output", pkg, input});
    // The run ended by itself, without the helper's deadline.
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Status, 1);
    // The message names the path exactly as given.
    EXPECT_EQ(r.Stderr, "tavik-tools: failed to read screenplay: not a regular file: " + input + "\n");
    EXPECT_FALSE(fs::exists(pkg));
  }
}

TEST_F(StandIn, ParseRefusesAnOutputThatIsALink) {
  // The link's target holds a package: were the link followed, that package
  // would be emptied and overwritten.
  const std::string target = Parsed(Fixture(kSmallPlay), "target.zezi");
  // A record of the target package, to show afterwards that it was not touched.
  const std::map<std::string, std::string> before = Files(target);
  const std::string link = dir_.Sub("link.zezi");
  fs::create_directory_symlink(target, link);
  // With a trailing slash the system resolves the link as the directory it names, so both forms
  // must be caught.
  for (const std::string& output : {link, link + "/"}) {
    SCOPED_TRACE(output);
    auto r = Tool({"parser", "parse", "--output", output, Fixture("INT. ROOM - DAY\n\nA room.\n")});
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr, "tavik-tools: output is a symbolic link: " + output + "\n");
    EXPECT_EQ(Files(target), before);
    // The link is neither removed nor replaced.
    EXPECT_TRUE(fs::is_symlink(link));
  }
}

// ---- parser query -------------------------------------------------------------

struct QueryCase {
  // The same query in both spellings: the workbench passes --format json and --scene, while the
  // daemon uses --json and --scene-id and puts flags in other orders.
  std::vector<std::string> workbench;  // flags before the package
  std::vector<std::string> daemon;
};

TEST_F(StandIn, QueriesAnswerTheSameInBothSpellings) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  const QueryCase cases[] = {
      {{"--type", "statistics", "--format", "json"}, {"--json", "--type", "statistics"}},
      {{"--type", "compositions", "--format", "json"}, {"--type", "compositions", "--json"}},
      {{"--type", "scenes", "--format", "json"}, {"--json", "--format", "json", "--type", "scenes"}},
      {{"--type", "scene_by_id", "--scene", "scn_002", "--format", "json"},
       {"--scene-id", "scn_002", "--json", "--type", "scene_by_id"}},
      {{"--type", "characters", "--format", "json"}, {"--json", "--type", "characters"}},
      {{"--type", "locations", "--format", "json"}, {"--json", "--type", "locations"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> w{"parser", "query"}, d{"parser", "query"};
    w.insert(w.end(), c.workbench.begin(), c.workbench.end());
    d.insert(d.end(), c.daemon.begin(), c.daemon.end());
    w.push_back(pkg);
    d.push_back(pkg);
    // Both spellings must print the same bytes; only the workbench run's status and stderr are
    // checked.
    auto a = Tool(w), b = Tool(d);
    // workbench[1] is the --type value, which names the case in failure messages.
    ASSERT_EQ(a.Status, 0) << c.workbench[1] << ": " << a.Stderr;
    EXPECT_EQ(a.Stderr, "");
    EXPECT_EQ(a.Stdout, b.Stdout) << c.workbench[1];
  }
}

// The answers in the shapes the workbench decodes them into.
TEST_F(StandIn, QueryAnswersHaveTheWorkbenchShapes) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  // Runs one query in the workbench spelling and decodes its stdout.
  auto query = [&](std::vector<std::string> flags) {
    std::vector<std::string> args{"parser", "query"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(pkg);
    auto r = Tool(args);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    return Decode(r.Stdout);
  };
  json stats = query({"--type", "statistics", "--format", "json"});
  // Three scenes; Anna and Ben; the kitchen and the garden.
  EXPECT_EQ(stats["statistics"]["scenes"], 3);
  EXPECT_EQ(stats["statistics"]["characters"], 2);
  EXPECT_EQ(stats["statistics"]["locations"], 2);

  json comp = query({"--type", "compositions", "--format", "json"});
  // The count appears both as total and as metadata.total_count.
  EXPECT_EQ(comp["total"], 3);
  EXPECT_EQ(comp["metadata"]["total_count"], 3);
  EXPECT_EQ(comp["compositions"].size(), 3u);

  json scene = query({"--type", "scene_by_id", "--scene", "scn_002", "--format", "json"});
  EXPECT_EQ(scene["id"], "scn_002");
  // index is zero-based, so scn_002 is the second scene.
  EXPECT_EQ(scene["index"], 1);
  EXPECT_EQ(scene["slugline"], "EXT. GARDEN - DAY");
  EXPECT_TRUE(scene["duration"].is_string());
  // Five words is what "Birds.", "Is it morning?" and "Almost." hold, leaving out the heading and
  // the speakers' names.
  EXPECT_EQ(scene["word_count"], 5);
  EXPECT_EQ(scene["line_count"], 3);
  // Speakers in the order of their first line in the scene: Ben before Anna.
  EXPECT_EQ(scene["characters"], json::parse(R"(["Ben","Anna"])"));

  json scenes = query({"--type", "scenes", "--format", "json"});
  ASSERT_EQ(scenes["scenes"].size(), 3u);
  // The scenes list holds the same object that scene_by_id returns.
  EXPECT_EQ(scenes["scenes"][1], scene);

  json people = query({"--type", "characters", "--format", "json"});
  ASSERT_EQ(people["characters"].size(), 2u);
  json anna = people["characters"][0];
  EXPECT_EQ(anna["id"], "chr_anna");
  EXPECT_EQ(anna["name"], "Anna");
  EXPECT_EQ(anna["dialogue_lines"], 2);
  // Anna's two lines, "Wake up." and "Almost.", hold 3 words across 2 scenes.
  EXPECT_EQ(anna["words"], 3);
  EXPECT_EQ(anna["scene_count"], 2);
  EXPECT_TRUE(anna["percentage"].is_number());
  // 2 of 3 is 66.666..., which the answer carries rounded to two decimals as 66.67.
  EXPECT_DOUBLE_EQ(anna["percentage"].get<double>(), 66.67);

  json places = query({"--type", "locations", "--format", "json"});
  // The kitchen heads scenes one and three.
  EXPECT_EQ(places["locations"][0]["id"], "loc_kitchen");
  EXPECT_EQ(places["locations"][0]["scene_count"], 2);
  EXPECT_EQ(places["locations"][0]["page_count"], 1);
}

TEST_F(StandIn, ScenesFilteredSortedAndPaged) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  // Returns the ids of the listed scenes, in order, for the given extra flags.
  auto ids = [&](std::vector<std::string> flags) {
    std::vector<std::string> args{"parser", "query", "--type", "scenes", "--format", "json"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(pkg);
    auto r = Tool(args);
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    std::vector<std::string> out;
    json answer = Decode(r.Stdout);
    for (const auto& s : answer["scenes"]) out.push_back(s["id"]);
    return out;
  };
  using V = std::vector<std::string>;
  // The lowercase name still finds Ben, and only a speaking part counts: Ben is named in the first
  // scene's action but speaks only in the second.
  EXPECT_EQ(ids({"--filter-char", "ben"}), (V{"scn_002"}));
  // An id matches as well as a name.
  EXPECT_EQ(ids({"--filter-char", "chr_anna"}), (V{"scn_001", "scn_002"}));
  // "-x" is taken as the filter's value, not as a flag, and matches nobody.
  EXPECT_EQ(ids({"--filter-char", "-x"}), V{});
  EXPECT_EQ(ids({"--filter-location", "Kitchen"}), (V{"scn_001", "scn_003"}));
  // Ascending: the third scene, with its single action line, comes first and the second scene
  // last.
  EXPECT_EQ(ids({"--sort", "line_count"}), (V{"scn_003", "scn_001", "scn_002"}));
  // The offset counts from zero: offset 1 skips the first scene and limit 1 keeps only the next.
  EXPECT_EQ(ids({"--limit", "1", "--offset", "1"}), (V{"scn_002"}));
  // An offset past the three scenes yields an empty list, not an error.
  EXPECT_EQ(ids({"--offset", "7"}), V{});
}

TEST_F(StandIn, TheSampleKeepsItsIds) {
  // Queried in place; the sample's own ids stay instead of generated ones like scn_001.
  auto scenes = Tool({"parser", "query", "--type", "scenes", "--format", "json", kSample});
  ASSERT_EQ(scenes.Status, 0) << scenes.Stderr;
  json s = Decode(scenes.Stdout)["scenes"];
  ASSERT_EQ(s.size(), 13u);
  EXPECT_EQ(s[0]["id"], "s01");
  EXPECT_EQ(s[0]["slugline"], "INT. LIGHTHOUSE LAMP ROOM - NIGHT");
  EXPECT_EQ(s[0]["characters"], json::parse(R"(["Margit"])"));
  // location_id holds the sample's own location id.
  EXPECT_EQ(s[0]["location_id"], "lamp-room");
  auto people = Tool({"parser", "query", "--json", "--type", "characters", kSample});
  json c = Decode(people.Stdout)["characters"];
  EXPECT_EQ(c[0]["id"], "margit");
  EXPECT_GT(c[0]["dialogue_lines"].get<int>(), 0);
}

// The sample carries the entity lists an imported package has (the
// workbench's list counts them), and they say what its story graph and
// screenplay say: the answers are the same without them, and each list is
// the tool's own answer for it.
TEST_F(StandIn, TheSamplesEntityListsAreWhatItsStoryGraphSays) {
  const std::string bare = dir_.Sub("bare.zezi");
  // A copy, so the sample itself is never changed.
  testkit::CopyTree(kSample, bare);
  for (const char* t : {"scenes", "characters", "locations"}) {
    // Without the three entity lists the tool has only the story graph and the screenplay to
    // answer from.
    fs::remove(bare + "/metadata/" + t + ".json");
  }
  const std::map<std::string, size_t> counts = {
      {"scenes", 13}, {"characters", 5}, {"locations", 6}};
  for (const std::string t : {"scenes", "characters", "locations", "statistics", "compositions"}) {
    SCOPED_TRACE(t);
    auto with = Tool({"parser", "query", "--json", "--type", t, kSample});
    auto without = Tool({"parser", "query", "--json", "--type", t, bare});
    ASSERT_EQ(with.Status, 0) << with.Stderr;
    ASSERT_EQ(without.Status, 0) << without.Stderr;
    // Identical bytes show the lists add nothing that the graph and screenplay don't already say.
    EXPECT_EQ(with.Stdout, without.Stdout);
    // statistics and compositions have no list file of their own.
    if (!counts.contains(t)) continue;
    json list = Decode(st::ReadFile(kSample + "/metadata/" + t + ".json"));
    EXPECT_EQ(list[t].size(), counts.at(t));
    // Each stored list equals the matching array in the tool's answer.
    EXPECT_EQ(list[t], Decode(with.Stdout)[t]);
  }
}

TEST_F(StandIn, BadCommandLinesPrintUsageAndExit2) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  // The cases cover a missing or unknown command, an unknown or malformed value, a negative limit,
  // an unknown flag and a required argument left out.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"parser"},
      {"parser", "frobnicate", pkg},
      {"parser", "query", pkg},
      {"parser", "query", "--type", "plots", pkg},
      {"parser", "query", "--type", "scene_by_id", pkg},
      {"parser", "query", "--type", "scenes", "--format", "yaml", pkg},
      {"parser", "query", "--type", "scenes", "--limit", "-1", pkg},
      {"parser", "query", "--type", "scenes", "--sort", "colour", pkg},
      {"parser", "query", "--type"},
      {"parser", "query", "--type", "scenes", "--bogus", pkg},
      {"parser", "parse", "--output", pkg},
      {"graph", "ingest", "--type", "x", pkg},
      {"graph", "query", "nodes", pkg},
      {"graph", "query", "scene", pkg},
      {"graph", "write", "--json", "Person", pkg},
      {"bot", "analyze-scene", "--json", pkg},
      {"bot", "dance", "--json", pkg},
      {"bot", "query-analysis", pkg, "plot", "x", "--json"},
  };
  for (const auto& args : cases) {
    auto r = Tool(args);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.Status, 2) << line << r.Stderr;
    EXPECT_EQ(r.Stdout, "") << line;
    EXPECT_TRUE(r.Stderr.starts_with("tavik-tools: ")) << line << r.Stderr;
    // The usage text follows the error line on stderr.
    EXPECT_NE(r.Stderr.find("tavik-tools (offline stand-in)"), std::string::npos) << line;
  }
  // --help is no error: usage goes to stdout with status 0.
  auto help = Tool({"--help"});
  EXPECT_EQ(help.Status, 0);
  EXPECT_NE(help.Stdout.find("offline stand-in"), std::string::npos);
}

TEST_F(StandIn, QueriesOfAMissingPackageOrSceneFail) {
  auto r = Tool({"parser", "query", "--type", "scenes", "--format", "json", dir_.Sub("none")});
  EXPECT_EQ(r.Status, 1);
  // Status 1 marks a well-formed command that failed, unlike the 2 of a bad command line.
  EXPECT_EQ(r.Stderr, "tavik-tools: package not found: " + dir_.Sub("none") + "\n");
  std::string pkg = Parsed(Fixture(kSmallPlay));
  auto s = Tool({"parser", "query", "--type", "scene_by_id", "--scene", "scn_404", "--format", "json", pkg});
  EXPECT_EQ(s.Status, 1);
  EXPECT_EQ(s.Stderr, "tavik-tools: scene not found: scn_404\n");
}

// A package file that is there but no file to read (a FIFO would hang the
// read, /dev/zero never end it, a sparse giant exhaust memory) fails the
// query at once with a line naming it.
TEST_F(StandIn, APackageFileThatIsNoRegularFileFailsTheQuery) {
  const char* files[] = {"manifest.json",           "metadata/scenes.json",
                         "metadata/characters.json", "metadata/locations.json",
                         "text.fountain",            "story/story.json"};
  for (const testkit::UnreadableFile& k : testkit::UnreadableFiles()) {
    for (const char* file : files) {
      SCOPED_TRACE(std::string(k.Name) + " " + file);
      // One package per kind, named after it; it is removed at the end of each pass, so the next
      // file starts from a fresh parse.
      const std::string pkg = Parsed(Fixture(kSmallPlay), std::string(k.Name) + ".zezi");
      fs::remove(pkg + "/" + file);
      k.Plant(pkg + "/" + file);
      auto r = Tool({"parser", "query", "--type", "scenes", "--format", "json", pkg});
      EXPECT_FALSE(r.TimedOut);
      EXPECT_EQ(r.Status, 1);
      EXPECT_EQ(r.Stdout, "");
      // The error names the file by its path inside the package.
      EXPECT_EQ(r.Stderr, std::string("tavik-tools: ") + k.Error + ": " + file + "\n");
      fs::remove_all(pkg);
    }
  }
  // The graph store too.
  const std::string pkg = Parsed(Fixture(kSmallPlay), "store.zezi");
  ASSERT_EQ(Tool({"graph", "ingest", pkg}).Status, 0);
  // Makes the store a sparse file of 50 GiB (50 << 30 = 53,687,091,200 bytes) without writing its
  // data; the tool must refuse it by size rather than read it.
  ASSERT_EQ(::truncate((pkg + "/metadata/artifacts/story-storage.db").c_str(), int64_t{50} << 30), 0);
  auto r = Tool({"graph", "query", "entities", pkg});
  EXPECT_FALSE(r.TimedOut);
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stderr, "tavik-tools: too large: metadata/artifacts/story-storage.db\n");
}

// writeTinyValues: `head`, `bytes` more of "0,0,...", then "0" and `tail`:
// a JSON text of tiny values, written a chunk at a time.
void writeTinyValues(const std::string& path, const std::string& head, size_t bytes,
                     const std::string& tail) {
  // trunc drops whatever was there, so each call writes the file anew.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << head;
  std::string chunk;
  // 2^19 copies of "0," make a chunk of 1 MiB (1,048,576 bytes).
  for (int k = 0; k < (1 << 19); ++k) chunk += "0,";
  // Writes exactly `bytes` bytes, in whole chunks and then a shorter piece; 120 << 20 bytes are
  // 120 chunks. Each pass starts at the chunk's beginning, so with an even count the text ends
  // with ",".
  for (size_t left = bytes; left > 0;) {
    size_t n = std::min(left, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  // The final "0" closes the list: bytes/2 zeros from the chunks plus this one. For example, 120
  // MiB gives 62,914,561 values and 2,000 bytes give 1,001.
  out << "0" << tail;
  // An ASSERT in a void helper returns only from the helper; the caller goes on.
  ASSERT_TRUE(out.good());
}

// A package file or a graph store of tiny values, within the byte caps but
// holding more values than a tool's answer may, is refused naming the limit
// rather than built (120 MB of [0,0,...] took the stand-in past 3 GB).
TEST_F(StandIn, APackageFileOfTinyValuesIsRefusedNamingTheLimit) {
  const std::string pkg = Parsed(Fixture(kSmallPlay));
  // Ingest first so the store exists; it is then overwritten with tiny values.
  ASSERT_EQ(Tool({"graph", "ingest", pkg}).Status, 0);
  const std::string store = pkg + "/metadata/artifacts/story-storage.db";
  writeTinyValues(store, R"({"entities":[)", size_t{120} << 20, "]}");
  // Both queries read the whole store, so both are refused.
  for (const char* what : {"entities", "relationships"}) {
    SCOPED_TRACE(what);
    auto r = Tool({"graph", "query", what, pkg});
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.Status, 1);
    EXPECT_EQ(r.Stdout, "");
    EXPECT_EQ(r.Stderr,
              "tavik-tools: metadata/artifacts/story-storage.db exceeds the 2,000,000-value limit\n");
  }
  // Under the budget the same shape is read as before.
  writeTinyValues(store, R"({"entities":[)", 2 * 1000, "]}");
  EXPECT_EQ(Tool({"graph", "query", "entities", pkg}).Status, 0);

  // A metadata file: 8 MB, under its 16 MiB cap.
  writeTinyValues(pkg + "/metadata/scenes.json", "[", size_t{8} << 20, "]");
  auto r = Tool({"parser", "query", "--type", "scenes", "--format", "json", pkg});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "tavik-tools: metadata/scenes.json exceeds the 2,000,000-value limit\n");
}

// ---- graph --------------------------------------------------------------------

TEST_F(StandIn, IngestThenGraphQueriesInBothSpellings) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  auto before = Tool({"graph", "query", "entities", pkg});
  // Before ingest there is no store to query.
  EXPECT_EQ(before.Status, 1);
  EXPECT_NE(before.Stderr.find("run graph ingest first"), std::string::npos);

  auto w = Tool({"graph", "ingest", pkg});
  ASSERT_EQ(w.Status, 0) << w.Stderr;
  EXPECT_EQ(w.Stderr, "");
  EXPECT_TRUE(fs::is_regular_file(pkg + "/metadata/artifacts/story-storage.db"));
  auto d = Tool({"graph", "ingest", "--json", pkg});
  ASSERT_EQ(d.Status, 0);
  // 7 entities: three scenes, two characters and two locations.
  EXPECT_EQ(Decode(d.Stdout)["entities"], 7);

  for (const char* what : {"entities", "relationships"}) {
    auto a = Tool({"graph", "query", what, pkg});
    auto b = Tool({"graph", "query", "--json", what, pkg});
    ASSERT_EQ(a.Status, 0) << a.Stderr;
    EXPECT_EQ(a.Stderr, "");
    // The two spellings print identical bytes.
    EXPECT_EQ(a.Stdout, b.Stdout);
  }
  json entities = Decode(Tool({"graph", "query", "entities", pkg}).Stdout);
  EXPECT_EQ(entities["total"], 7);
  EXPECT_EQ(entities["metadata"]["total_count"], 7);
  // Entities list the scenes first, each with its zero-based index.
  EXPECT_EQ(entities["entities"][0], json::parse(R"({"id":"scn_001","index":0,"name":"INT. KITCHEN - NIGHT","type":"Scene"})"));
  json rels = Decode(Tool({"graph", "query", "relationships", pkg}).Stdout);
  // APPEARS_IN goes from a character to a scene, SET_IN from a scene to its location.
  EXPECT_EQ(rels["relationships"][0], json::parse(R"({"source":"chr_anna","target":"scn_001","type":"APPEARS_IN"})"));
  EXPECT_EQ(rels["relationships"][1], json::parse(R"({"source":"scn_001","target":"loc_kitchen","type":"SET_IN"})"));

  // --type character finds the two characters among the seven entities.
  json people = Decode(Tool({"graph", "query", "--json", "--type", "character", "entities", pkg}).Stdout);
  EXPECT_EQ(people["total"], 2);
  json scene = Decode(Tool({"graph", "query", "--json", "--id", "scn_002", "scene", pkg}).Stdout);
  EXPECT_EQ(scene["scene"]["id"], "scn_002");
  // scn_002 has three: Ben and Anna appear in it, and it is set in the garden.
  EXPECT_EQ(scene["relationships"].size(), 3u);
  auto missing = Tool({"graph", "query", "--json", "--id", "scn_404", "scene", pkg});
  EXPECT_EQ(missing.Status, 1);
  EXPECT_EQ(missing.Stderr, "tavik-tools: scene not found: scn_404\n");
}

TEST_F(StandIn, GraphWriteAddsOrReplacesAnEntity) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  ASSERT_EQ(Tool({"graph", "ingest", pkg}).Status, 0);
  // The type comes from the argument, and the data must carry the id.
  auto r = Tool({"graph", "write", "--json", "Prop", R"({"id":"prop_pot","name":"Pot"})", pkg});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(Decode(r.Stdout), json::parse(R"({"ok":true,"id":"prop_pot","type":"Prop"})"));
  // A second write with the same id replaces the entity rather than adding another.
  ASSERT_EQ(Tool({"graph", "write", "--json", "Prop", R"({"id":"prop_pot","name":"Cold pot"})", pkg}).Status, 0);
  json props = Decode(Tool({"graph", "query", "--json", "--type", "Prop", "entities", pkg}).Stdout);
  EXPECT_EQ(props["entities"], json::parse(R"([{"id":"prop_pot","name":"Cold pot","type":"Prop"}])"));

  // A JSON array is refused; the data must be one object.
  auto bad = Tool({"graph", "write", "--json", "Prop", "[1]", pkg});
  EXPECT_EQ(bad.Status, 1);
  EXPECT_EQ(bad.Stderr, "tavik-tools: entity data must be one JSON object\n");
}

// ---- bot ----------------------------------------------------------------------

std::vector<json> Events(const std::string& pkg) {
  // Parses each newline-terminated line of events.jsonl as one JSON value, in file order; a line
  // that does not parse throws and fails the test.
  std::vector<json> out;
  std::string data = st::ReadFile(pkg + "/metadata/events.jsonl");
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    out.push_back(json::parse(data.substr(start, nl - start)));
    start = nl + 1;
  }
  return out;
}

// The stored analysis files below metadata/analysis, by relative path (the
// marks of the runs' directories left out).
std::map<std::string, std::string> StoredAnalyses(const std::string& pkg) {
  if (!fs::exists(pkg + "/metadata/analysis")) return {};
  std::map<std::string, std::string> files = Files(pkg + "/metadata/analysis");
  // Drops each file named kRunMark, so only analysis documents remain, keyed as run/kind/id.json.
  std::erase_if(files, [](const auto& file) { return file.first.ends_with(std::string("/") + kRunMark); });
  return files;
}

TEST_F(StandIn, AnalyzeSceneWritesOneFileAndThreeEvents) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  std::string log = dir_.Sub("tool.log");
  // Provider, API key, log format and level flags are accepted in any order; the result must not
  // change, and the key must leak nowhere.
  auto r = Tool({"bot", "analyze-scene", "--log-format", "logfmt", "--json", "--scene-id", "scn_002", "--verbose",
                 "--provider", "offline", "--api-key", "sk-SECRET-123", "--log-level", "debug", "--log-file", log, pkg});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  // A one-line JSON summary: the scope kind, the entities analysed, and no signals.
  EXPECT_EQ(r.Stdout, "{\"scopeKind\":\"scene\",\"scopeTargets\":[\"scn_002\"],\"signalsEmitted\":0}\n");

  auto files = StoredAnalyses(pkg);
  ASSERT_EQ(files.size(), 1u);
  const auto& [path, content] = *files.begin();
  EXPECT_TRUE(path.ends_with("/scene/scn_002.json")) << path;
  // The first path component is the run's id, a 26-character name.
  std::string runId = path.substr(0, path.find('/'));
  EXPECT_EQ(runId.size(), 26u);
  // The run directory also carries the mark file, which StoredAnalyses leaves out.
  EXPECT_TRUE(fs::is_regular_file(pkg + "/metadata/analysis/" + runId + "/" + kRunMark));
  json doc = Decode(content);
  EXPECT_EQ(doc["scene_id"], "scn_002");
  EXPECT_EQ(doc["analysis"]["structure"]["heading"], "EXT. GARDEN - DAY");

  auto events = Events(pkg);
  ASSERT_EQ(events.size(), 3u);
  // Each entity produces three events in this order, all tagged with the same run id.
  const char* statuses[] = {"started", "running", "completed"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["schemaVersion"], "zezi.events.v1");
    EXPECT_EQ(events[i]["op"], "bot.analyze.scene");
    EXPECT_EQ(events[i]["status"], statuses[i]);
    EXPECT_EQ(events[i]["target"], json::parse(R"({"kind":"scene","id":"scn_002"})"));
    EXPECT_EQ(events[i]["run"]["runId"], runId);
  }
  std::string logText = st::ReadFile(log);
  // With --log-format logfmt the completion line is key=value pairs naming the run, the operation
  // and the target.
  EXPECT_NE(logText.find("msg=\"analysis completed\" run=" + runId + " op=analyze-scene kind=scene id=scn_002\n"),
            std::string::npos)
      << logText;

  auto printed = Tool({"bot", "query-analysis", pkg, "scene", "scn_002", "--json"});
  ASSERT_EQ(printed.Status, 0) << printed.Stderr;
  // query-analysis prints the stored document byte for byte.
  EXPECT_EQ(printed.Stdout, content);
  EXPECT_EQ(printed.Stderr, "");

  // The key goes nowhere: not into the package, the log or the output.
  for (const auto& [name, text] : Files(pkg)) EXPECT_EQ(text.find("SECRET"), std::string::npos) << name;
  EXPECT_EQ(logText.find("SECRET"), std::string::npos);
  EXPECT_EQ(r.Stdout.find("SECRET"), std::string::npos);
}

TEST_F(StandIn, AnAnalysisClearsWhatKilledRunsLeft) {
  // Each run writes into a directory of its own: a file a killed run left
  // half-written is in an old run's directory, which no later run writes to.
  std::string pkg = Parsed(Fixture(kSmallPlay));
  // An old run directory that the new run never writes into.
  const std::string old = pkg + "/metadata/analysis/01JOLDRUN00000000000000000/scene/";
  // The pid in a temporary file's name decides its fate. The file named after DeadPid() must be
  // removed; the one named after getppid(), a live process, must stay.
  const std::string dead = old + ".scn_001.json.tmp-" + std::to_string(base::testing::DeadPid()) + "-abcdef";
  const std::string running = old + ".scn_002.json.tmp-" + std::to_string(::getppid()) + "-abcdef";
  st::WriteFile(dead, "{\"scene_id\":");
  st::WriteFile(running, "{\"scene_id\":");
  // The analysis of an unrelated scene still clears the old run's leftovers.
  auto r = Tool({"bot", "analyze-scene", "--scene-id", "scn_003", "--json", pkg});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(running));
}

// An analysis directory, or an old run's kind directory, that is a link (or
// no directory at all) is never written or cleared through: the analysis
// fails naming it, and what the link leads to stays as it was.
TEST_F(StandIn, AnalysesRefuseAnAnalysisDirectoryThatIsALinkOrAFile) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  const std::string analysis = pkg + "/metadata/analysis";
  st::TempDir outside;
  // A temporary name with a dead process's pid, which an analysis would clear wherever it followed
  // a link.
  const std::string deadTemp = ".scn_001.json.tmp-" + std::to_string(base::testing::DeadPid()) + "-abcdef";
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string error;  // empty: the analysis succeeds
    std::set<std::string> outsideAfter;
  } cases[] = {
      {"analysis directory linked outside", [&] { fs::create_directory_symlink(outside.Path(), analysis); },
       "is a symbolic link: " + analysis, {}},
      {"analysis directory a file", [&] { st::WriteFile(analysis, "in the way"); },
       "not a directory: " + analysis, {}},
      {"an old run's kind directory linked outside",
       [&] {
         st::WriteFile(outside.Path() + "/" + deadTemp, "{");
         fs::create_directories(analysis + "/01JOLDRUN00000000000000000");
         fs::create_directory_symlink(outside.Path(), analysis + "/01JOLDRUN00000000000000000/scene");
       },
       "", {deadTemp}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no analysis directory at all.
    fs::remove_all(analysis);
    c.plant();
    auto r = Tool({"bot", "analyze-scene", "--scene-id", "scn_001", "--json", pkg});
    if (c.error.empty()) {
      EXPECT_EQ(r.Status, 0) << r.Stderr;
    } else {
      EXPECT_EQ(r.Status, 1);
      // A refused run still prints its summary, with no targets.
      EXPECT_EQ(r.Stdout, "{\"scopeKind\":\"scene\",\"scopeTargets\":[],\"signalsEmitted\":0}\n");
      EXPECT_EQ(r.Stderr, "tavik-tools: " + c.error + "\n");
    }
    std::set<std::string> names;
    // Only the third case plants a file outside, and that file must still be there after the
    // analysis.
    for (const auto& e : fs::directory_iterator(outside.Path())) names.insert(e.path().filename());
    EXPECT_EQ(names, c.outsideAfter);
  }
}

// A metadata directory that is a link is never written through: the
// analyses (their events and documents) and the graph store are refused
// naming it, and what the link leads to stays as it was.
TEST_F(StandIn, WritersRefuseAMetadataDirectoryThatIsALink) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  const std::string meta = pkg + "/metadata";
  st::TempDir outside;
  const std::string moved = outside.Path() + "/metadata";
  // The real metadata moves outside and a link takes its place in the package.
  fs::rename(meta, moved);
  fs::create_directory_symlink(moved, meta);
  const auto before = testkit::StoredFiles(outside.Path());
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"bot", "analyze-scene", "--scene-id", "scn_001", "--json", pkg}, "is a symbolic link: " + meta},
      {{"bot", "analyze-all-characters", "--json", pkg}, "is a symbolic link: " + meta},
      {{"graph", "ingest", pkg}, "failed to write graph store: is a symbolic link: " + meta},
      {{"graph", "write", "--json", "Prop", R"({"id":"prop_pot","name":"Pot"})", pkg},
       "failed to write graph store: is a symbolic link: " + meta},
  };
  for (const auto& c : cases) {
    // args[1] is the subcommand, which names the case.
    SCOPED_TRACE(c.args[1]);
    auto r = Tool(c.args);
    EXPECT_EQ(r.Status, 1) << r.Stderr;
    // The graph writers prefix "failed to write graph store:"; the analyses name the link
    // directly.
    EXPECT_EQ(r.Stderr, "tavik-tools: " + c.error + "\n");
    EXPECT_EQ(testkit::StoredFiles(outside.Path()), before);
  }
}

TEST_F(StandIn, EveryAnalysisOperationCoversItsEntities) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  struct Case {
    std::vector<std::string> flags;
    std::string scopeKind;
    std::vector<std::string> stored;  // "<kind>/<id>"
  };
  const Case cases[] = {
      {{"analyze-scene", "--scene-id", "scn_001"}, "scene", {"scene/scn_001"}},
      {{"analyze-character", "--character-id", "chr_ben"}, "character", {"character/chr_ben"}},
      {{"analyze-location", "--location-id", "loc_garden"}, "location", {"location/loc_garden"}},
      {{"analyze-all-scenes", "--force"}, "scene", {"scene/scn_001", "scene/scn_002", "scene/scn_003"}},
      {{"analyze-all-characters"}, "character", {"character/chr_anna", "character/chr_ben"}},
      {{"detect-characters"}, "character", {"character/chr_anna", "character/chr_ben"}},
      {{"analyze-all-locations", "--save"}, "location", {"location/loc_garden", "location/loc_kitchen"}},
      {{"analyze-screenplay"},
       "project",
       {"character/chr_anna", "character/chr_ben", "location/loc_garden", "location/loc_kitchen", "scene/scn_001",
        "scene/scn_002", "scene/scn_003"}},
  };
  for (const auto& c : cases) {
    // Each case starts with no stored analyses and no event log, so the counts are its own.
    fs::remove_all(pkg + "/metadata/analysis");
    fs::remove(pkg + "/metadata/events.jsonl");
    std::vector<std::string> args{"bot"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("--json");
    args.push_back(pkg);
    auto r = Tool(args);
    ASSERT_EQ(r.Status, 0) << c.flags[0] << ": " << r.Stderr;
    EXPECT_EQ(Decode(r.Stdout)["scopeKind"], c.scopeKind);
    std::vector<std::string> stored;
    for (const auto& [path, text] : StoredAnalyses(pkg)) {
      // Strips the run id and ".json": "r/scene/scn_001.json" becomes "scene/scn_001".
      std::string rel = path.substr(path.find('/') + 1);
      stored.push_back(rel.substr(0, rel.size() - 5));
    }
    // StoredAnalyses is sorted by path, so kinds come as character, location, scene, and ids
    // alphabetically, with loc_garden before loc_kitchen.
    EXPECT_EQ(stored, c.stored) << c.flags[0];
    // Three events per stored entity.
    EXPECT_EQ(Events(pkg).size(), 3 * c.stored.size()) << c.flags[0];
  }
}

TEST_F(StandIn, AnalysesOfUnknownEntitiesFailAndWriteNothing) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  // An id shaped like a path is just an unknown scene; nothing is read or written outside the
  // package.
  auto r = Tool({"bot", "analyze-scene", "--json", "--scene-id", "../../etc", pkg});
  EXPECT_EQ(r.Status, 1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_EQ(r.Stderr, "tavik-tools: scene not found: ../../etc\n");
  // Not even a started event is logged.
  EXPECT_FALSE(fs::exists(pkg + "/metadata/events.jsonl"));
  EXPECT_TRUE(StoredAnalyses(pkg).empty());
}

// The analyses read each scene's text from the screenplay by its place in
// it: once the screenplay no longer has as many scenes as the package (a
// scene added at the top since the parse), each scene would be described by
// another's text. Every analysis then refuses, naming both counts and what
// to do, and writes nothing: no document, no event, no log line.
TEST_F(StandIn, AnalysesRefuseAScreenplayWhoseScenesNoLongerPair) {
  // The screenplay from its first heading on, without the title page.
  const std::string body = std::string(kSmallPlay).substr(std::string(kSmallPlay).find("INT. KITCHEN - NIGHT"));
  const struct {
    const char* name;
    std::string screenplay;
    std::string error;
  } cases[] = {
      {"a scene added at the top",
       "Title: Small Hours\n\nEXT. FOOTHILLS--DAY\n\nBob snores loudly.\n\n" + body,
       "the screenplay has 4 scenes but the package has 3: import it again"},
      {"a scene cut", body.substr(0, body.find("INT. KITCHEN - DAY")),
       "the screenplay has 2 scenes but the package has 3: import it again"},
      {"no scene left", "Title: Small Hours\n\nThe pot is cold.\n",
       "the screenplay has 0 scenes but the package has 3: import it again"},
  };
  // Every analysis operation is run against each changed screenplay.
  const std::vector<std::vector<std::string>> operations = {
      {"analyze-scene", "--scene-id", "scn_001"},
      {"analyze-character", "--character-id", "chr_anna"},
      {"analyze-location", "--location-id", "loc_kitchen"},
      {"analyze-all-scenes"},
      {"analyze-all-characters"},
      {"analyze-all-locations"},
      {"detect-characters"},
      {"analyze-screenplay"},
  };
  const std::string log = dir_.Sub("tool.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pkg = Parsed(Fixture(kSmallPlay));
    // Replaces the screenplay after the parse, so the scene counts no longer agree.
    st::WriteFile(pkg + "/text.fountain", c.screenplay);
    // A record of the whole package; each refusal must leave it identical.
    const auto before = testkit::StoredFiles(pkg);
    for (const auto& op : operations) {
      SCOPED_TRACE(op[0]);
      std::vector<std::string> args{"bot"};
      args.insert(args.end(), op.begin(), op.end());
      // With a debug log file given, any line a refusal wrote would create the log, and the log
      // must not exist.
      for (const char* more : {"--json", "--log-level", "debug", "--log-file"}) args.push_back(more);
      args.push_back(log);
      args.push_back(pkg);
      auto r = Tool(args);
      EXPECT_EQ(r.Status, 1);
      EXPECT_EQ(r.Stdout, "");
      EXPECT_EQ(r.Stderr, "tavik-tools: " + c.error + "\n");
      EXPECT_EQ(testkit::StoredFiles(pkg), before);
      EXPECT_FALSE(fs::exists(log));
    }
    fs::remove_all(pkg);
  }

  // A graph that lists no scene has none to pair: the analyses run as they
  // always did.
  const std::string pkg = Parsed(Fixture(kSmallPlay));
  // An empty scene list gives the package zero scenes, so no count is compared.
  st::WriteFile(pkg + "/metadata/scenes.json", R"({"scenes":[]})");
  auto scenes = Tool({"bot", "analyze-all-scenes", "--json", pkg});
  EXPECT_EQ(scenes.Status, 0) << scenes.Stderr;
  // With no scenes to analyse, the run succeeds with empty targets.
  EXPECT_EQ(scenes.Stdout, "{\"scopeKind\":\"scene\",\"scopeTargets\":[],\"signalsEmitted\":0}\n");
  auto character = Tool({"bot", "analyze-character", "--character-id", "chr_anna", "--json", pkg});
  EXPECT_EQ(character.Status, 0) << character.Stderr;
}

TEST_F(StandIn, EntitiesWhoseIdsCannotNameAFileFailAlone) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  // Three scenes listed straight in the metadata; two of the ids contain or are path components.
  st::WriteFile(pkg + "/metadata/scenes.json", R"({"scenes":[{"id":"scn_001"},{"id":"a/b"},{"id":".."}]})");
  auto r = Tool({"bot", "analyze-all-scenes", "--json", pkg});
  // Status 4 here: one entity analysed, two refused.
  EXPECT_EQ(r.Status, 4);
  EXPECT_EQ(r.Stderr,
            "tavik-tools: scene id \"a/b\" cannot name a file\ntavik-tools: scene id \"..\" cannot name a file\n");
  EXPECT_EQ(Decode(r.Stdout)["scopeTargets"], json::parse(R"(["scn_001"])"));
  auto stored = StoredAnalyses(pkg);
  ASSERT_EQ(stored.size(), 1u);
  auto events = Events(pkg);
  // Nine events, three per listed entity, the refused ones included; index 5 is the last of the
  // second entity's three.
  ASSERT_EQ(events.size(), 9u);
  EXPECT_EQ(events[5]["status"], "failed");
  EXPECT_EQ(events[5]["target"]["id"], "a/b");
}

TEST_F(StandIn, QueryAnalysisPrintsTheNewestAndSkipsWhatIsNoAnalysis) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  // No analysis has run yet.
  auto none = Tool({"bot", "query-analysis", pkg, "scene", "scn_001", "--json"});
  EXPECT_EQ(none.Status, 1);
  EXPECT_EQ(none.Stdout, "");
  EXPECT_EQ(none.Stderr, "tavik-tools: no analysis found for scene scn_001\n");

  std::string base = pkg + "/metadata/analysis/";
  // Two valid documents, with file times two hours and one hour ago; r2's is the newer.
  st::WriteFile(base + "r1/scene/scn_001.json", R"({"scene_id":"scn_001","analysis":{"summary":"old"}})");
  st::WriteFile(base + "r2/scene/scn_001.json", R"({"scene_id":"scn_001","analysis":{"summary":"new"}})");
  fs::last_write_time(base + "r1/scene/scn_001.json", fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::last_write_time(base + "r2/scene/scn_001.json", fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Newer, but nothing a stored analysis could be.
  st::WriteFile(base + "r3/scene/scn_001.json", "{broken");
  // A FIFO, a link to /dev/zero and a directory under the document's name, all newer than r2's;
  // each must be skipped without hanging.
  fs::create_directories(base + "r4/scene");
  ASSERT_EQ(::mkfifo((base + "r4/scene/scn_001.json").c_str(), 0644), 0);
  fs::create_directories(base + "r5/scene");
  fs::create_symlink("/dev/zero", base + "r5/scene/scn_001.json");
  fs::create_directories(base + "r6/scene/scn_001.json");

  auto r = Tool({"bot", "query-analysis", pkg, "scene", "scn_001", "--json"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  // The newest readable document wins.
  EXPECT_EQ(Decode(r.Stdout)["analysis"]["summary"], "new");

  // An id that reaches into another run's directory finds nothing.
  auto traversal = Tool({"bot", "query-analysis", pkg, "scene", "../r1", "--json"});
  EXPECT_EQ(traversal.Status, 1);
  EXPECT_EQ(traversal.Stderr, "tavik-tools: no analysis found for scene ../r1\n");
}

TEST_F(StandIn, TwoRunsAtOnceLeaveWholeFilesAndLines) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  // Started together so the two runs overlap on the same package.
  auto a = st::Start(st::Program("tavik-tools"), {"bot", "analyze-all-scenes", "--json", pkg}, {}, dir_.Path());
  auto b = st::Start(st::Program("tavik-tools"), {"bot", "analyze-all-scenes", "--json", pkg}, {}, dir_.Path());
  EXPECT_EQ(st::Wait(a, std::chrono::seconds(60)).Status, 0);
  EXPECT_EQ(st::Wait(b, std::chrono::seconds(60)).Status, 0);
  // 2 runs × 3 scenes × 3 events = 18.
  EXPECT_EQ(Events(pkg).size(), 18u);  // every line parses
  auto stored = StoredAnalyses(pkg);
  // Each run writes into its own directory: 2 × 3 = 6 documents, each whole JSON.
  EXPECT_EQ(stored.size(), 6u);
  for (const auto& [path, text] : stored) EXPECT_NO_THROW(json::parse(text)) << path;
}

// ---- test knobs -----------------------------------------------------------------

TEST_F(StandIn, ExitStdoutStderrAndMatchKnobs) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  const std::vector<std::string> stats{"parser", "query", "--type", "statistics", "--format", "json", pkg};
  // The plain answer, which the cases expect whenever they leave stdout alone.
  std::string answer = Tool(stats).Stdout;
  ASSERT_FALSE(answer.empty());
  struct Case {
    std::vector<std::string> env;
    int status;
    std::string out, err;
  };
  // EXIT sets the status, STDOUT replaces the output (even with nothing) and STDERR adds text.
  // MATCH limits the other knobs to the command it names. SIGNAL ends the run by a signal after
  // the answer, reported as 128 plus its number: 9 for KILL, 15 for TERM.
  const Case cases[] = {
      {{"TAVIK_TOOLS_STANDIN_EXIT=3"}, 3, answer, ""},
      {{"TAVIK_TOOLS_STANDIN_EXIT=1", "TAVIK_TOOLS_STANDIN_STDOUT="}, 1, "", ""},
      {{"TAVIK_TOOLS_STANDIN_EXIT=1", "TAVIK_TOOLS_STANDIN_STDOUT=  no analysis found\n"}, 1, "  no analysis found\n", ""},
      {{"TAVIK_TOOLS_STANDIN_STDERR=warning: slow disk\n"}, 0, answer, "warning: slow disk\n"},
      {{"TAVIK_TOOLS_STANDIN_MATCH=bot analyze-scene", "TAVIK_TOOLS_STANDIN_EXIT=5"}, 0, answer, ""},
      {{"TAVIK_TOOLS_STANDIN_MATCH=parser query", "TAVIK_TOOLS_STANDIN_EXIT=5"}, 5, answer, ""},
      {{"TAVIK_TOOLS_STANDIN_SIGNAL=KILL"}, 128 + 9, answer, ""},
      {{"TAVIK_TOOLS_STANDIN_SIGNAL=SIGTERM"}, 128 + 15, answer, ""},
  };
  for (const auto& c : cases) {
    auto r = Tool(stats, c.env);
    // Each case is named by its first variable in failure messages.
    EXPECT_EQ(r.Status, c.status) << c.env[0];
    EXPECT_EQ(r.Stdout, c.out) << c.env[0];
    EXPECT_EQ(r.Stderr, c.err) << c.env[0];
  }
  // A knob value that is not a number is a usage error, status 2.
  auto bad = Tool(stats, {"TAVIK_TOOLS_STANDIN_DELAY_MS=soon"});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_TRUE(bad.Stderr.starts_with("tavik-tools: TAVIK_TOOLS_STANDIN_DELAY_MS: not a number: soon\n")) << bad.Stderr;
}

TEST_F(StandIn, OutputShapeKnobs) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  const std::vector<std::string> stats{"parser", "query", "--type", "statistics", "--format", "json", pkg};

  // Stdout stays one JSON value of at least 1,048,576 bytes, and stderr gets exactly that many
  // bytes.
  auto big = Tool(stats, {"TAVIK_TOOLS_STANDIN_BIG_OUTPUT=1048576"});
  ASSERT_EQ(big.Status, 0);
  EXPECT_GE(big.Stdout.size(), 1048576u);
  EXPECT_EQ(json::parse(big.Stdout)["statistics"]["scenes"], 3);  // still one JSON value
  EXPECT_EQ(big.Stderr.size(), 1048576u);

  // Without a length, the long line is 70,000 characters before its newline.
  auto longOut = Tool(stats, {"TAVIK_TOOLS_STANDIN_LONG_LINE=stdout"});
  EXPECT_EQ(longOut.Stdout.find('\n'), 70000u);
  // stderr:80000 gives 80,000 characters plus a newline, followed by the 1,048,576 big-output
  // bytes: 80,001 + 1,048,576 in all.
  auto longErr = Tool(stats, {"TAVIK_TOOLS_STANDIN_LONG_LINE=stderr:80000", "TAVIK_TOOLS_STANDIN_BIG_OUTPUT=1048576"});
  EXPECT_EQ(longErr.Stderr.find('\n'), 80000u);
  EXPECT_EQ(longErr.Stderr.size(), 80001u + 1048576u);

  // LINES=7 prints numbered lines before the normal output, every third one empty.
  auto lines = Tool({"parser", "parse", "--output", dir_.Sub("l.zezi"), Fixture(kSmallPlay)},
                    {"TAVIK_TOOLS_STANDIN_LINES=7"});
  EXPECT_TRUE(lines.Stdout.starts_with("line 1\nline 2\n\nline 4\nline 5\n\nline 7\nParsing ")) << lines.Stdout;
  // For a JSON answer the lines go to stderr, so stdout stays one JSON value.
  auto jsonLines = Tool(stats, {"TAVIK_TOOLS_STANDIN_LINES=4"});
  EXPECT_EQ(jsonLines.Stderr, "line 1\nline 2\n\nline 4\n");
  EXPECT_EQ(json::parse(jsonLines.Stdout)["statistics"]["scenes"], 3);

  // NUMERIC_TEXTS prints numbers as JSON strings, 3 as "3", in parser and graph answers alike.
  const std::vector<std::string> numeric{"TAVIK_TOOLS_STANDIN_NUMERIC_TEXTS=1"};
  EXPECT_EQ(json::parse(Tool(stats, numeric).Stdout)["statistics"]["scenes"], "3");
  json people = json::parse(Tool({"parser", "query", "--json", "--type", "characters", pkg}, numeric).Stdout);
  EXPECT_EQ(people["characters"][0]["dialogue_lines"], "2");
  ASSERT_EQ(Tool({"graph", "ingest", pkg}).Status, 0);
  json entities = json::parse(Tool({"graph", "query", "entities", pkg}, numeric).Stdout);
  EXPECT_EQ(entities["total"], "7");
  EXPECT_EQ(entities["metadata"]["returned_count"], "7");

  // ENTITIES_OBJECT keys the entities by id instead of listing them, while total stays a number.
  json keyed = json::parse(Tool({"graph", "query", "entities", pkg}, {"TAVIK_TOOLS_STANDIN_ENTITIES_OBJECT=1"}).Stdout);
  ASSERT_TRUE(keyed["entities"].is_object());
  EXPECT_EQ(keyed["entities"]["loc_garden"]["type"], "Location");
  EXPECT_EQ(keyed["total"], 7);
}

TEST_F(StandIn, ArgvLogRecordsEveryRunWhateverTheMatch) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  std::string log = dir_.Sub("argv.jsonl");
  // The match names a command neither run uses, yet both runs are logged.
  const std::vector<std::string> env{"TAVIK_TOOLS_STANDIN_ARGV_LOG=" + log, "TAVIK_TOOLS_STANDIN_MATCH=graph ingest"};
  const std::vector<std::string> a{"bot", "analyze-scene", "--json", "--api-key", "k-1", "--scene-id", "scn_001", pkg};
  const std::vector<std::string> b{"parser", "query", "--type", "scenes", "--filter-char", "-x", "--format", "json", pkg};
  ASSERT_EQ(Tool(a, env).Status, 0);
  ASSERT_EQ(Tool(b, env).Status, 0);
  // Each run adds one line, its arguments as a JSON array exactly as given, the API key included.
  EXPECT_EQ(st::ReadFile(log), json(a).dump() + "\n" + json(b).dump() + "\n");
}

TEST_F(StandIn, DelayIsSpentPerEntityBetweenRunningAndCompleted) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  // 150 ms per entity, across three scenes.
  auto r = Tool({"bot", "analyze-all-scenes", "--json", pkg}, {"TAVIK_TOOLS_STANDIN_DELAY_MS=150"});
  ASSERT_EQ(r.Status, 0) << r.Stderr;
  auto events = Events(pkg);
  ASSERT_EQ(events.size(), 9u);
  // Events come in threes per scene: started, running, completed.
  for (size_t i = 0; i < 9; i += 3) {
    EXPECT_EQ(events[i + 1]["status"], "running");
    EXPECT_EQ(events[i + 2]["status"], "completed");
    // RFC 3339 times of one day in UTC compare as seconds of the day.
    auto seconds = [](const json& e) {
      std::string ts = e["ts"];
      // Takes hours from characters 11–12, minutes from 14–15 and seconds with their fraction from
      // 17 up to the last character, which is dropped; 12:00:01.250 becomes 43,201.25.
      return std::stod(ts.substr(11, 2)) * 3600 + std::stod(ts.substr(14, 2)) * 60 + std::stod(ts.substr(17, ts.size() - 18));
    };
    // 0.149 rather than 0.150 leaves a millisecond of slack for rounding in the printed times.
    EXPECT_GE(seconds(events[i + 2]) - seconds(events[i + 1]), 0.149) << events[i + 1]["ts"] << " " << events[i + 2]["ts"];
  }
}

TEST_F(StandIn, EntityDelayHoldsAnalysesOnlyAndFollowsTheMatch) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  // 600,000 ms is ten minutes per entity.
  const std::vector<std::string> slow{"TAVIK_TOOLS_STANDIN_ENTITY_DELAY_MS=600000"};
  // Queries answer at once; an analysis is still at its first entity.
  auto started = std::chrono::steady_clock::now();
  auto stats = Tool({"parser", "query", "--type", "statistics", "--format", "json", pkg}, slow);
  EXPECT_EQ(stats.Status, 0) << stats.Stderr;
  // Far under the ten minutes the delay would add, showing that queries ignore it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300));
  auto run = st::Start(st::Program("tavik-tools"), {"bot", "analyze-scene", "--scene-id", "scn_001", "--json", pkg},
                       slow, dir_.Path());
  // Two events mean the first entity has reached running.
  auto running = [&] { return fs::exists(pkg + "/metadata/events.jsonl") && Events(pkg).size() >= 2; };
  // Polls every 10 ms, up to 12,000 times, which is 120 s.
  for (int i = 0; i < 12000 && !running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The run is still held; the wait ends it at 300 ms.
  auto killed = st::Wait(run, std::chrono::milliseconds(300));
  EXPECT_TRUE(killed.TimedOut);
  auto events = Events(pkg);
  // Held between running and completed, so no document is written.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["status"], "running");
  EXPECT_TRUE(StoredAnalyses(pkg).empty());

  // With a match for another command the analysis is not held.
  auto other = Tool({"bot", "analyze-scene", "--scene-id", "scn_001", "--json", pkg},
                    {"TAVIK_TOOLS_STANDIN_ENTITY_DELAY_MS=600000", "TAVIK_TOOLS_STANDIN_MATCH=bot analyze-all-scenes"});
  // MATCH names analyze-all-scenes, so this single-scene analysis runs without the delay and
  // stores its document.
  EXPECT_EQ(other.Status, 0) << other.Stderr;
  EXPECT_EQ(StoredAnalyses(pkg).size(), 1u);

  auto bad = Tool({"bot", "analyze-scene", "--scene-id", "scn_001", "--json", pkg},
                  {"TAVIK_TOOLS_STANDIN_ENTITY_DELAY_MS=-1"});
  // A negative delay is refused as not a number.
  EXPECT_EQ(bad.Status, 2);
  EXPECT_TRUE(bad.Stderr.starts_with("tavik-tools: TAVIK_TOOLS_STANDIN_ENTITY_DELAY_MS: not a number: -1\n")) << bad.Stderr;
}

// The gate holds a run after its first entity, at "running", until the file
// exists; then the run ends whole.
TEST_F(StandIn, GateHoldsARunAfterItsFirstEntityUntilTheFileExists) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  const std::string gate = dir_.Sub("gate");
  auto run = st::Start(st::Program("tavik-tools"), {"bot", "analyze-all-scenes", "--json", pkg},
                       {"TAVIK_TOOLS_STANDIN_GATE=" + gate}, dir_.Path());
  // started, running, completed of the first scene; started, running of the second.
  auto held = [&] { return fs::exists(pkg + "/metadata/events.jsonl") && Events(pkg).size() >= 5; };
  // Five events: the first scene complete, the second started and running.
  ASSERT_TRUE(base::testing::Eventually(held, std::chrono::seconds(120)));
  // Still running after 300 ms, so the gate holds it.
  EXPECT_FALSE(run.Process->Wait(std::chrono::milliseconds(300)).has_value()) << "the gate did not hold";
  std::vector<json> events = Events(pkg);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2]["status"], "completed");
  EXPECT_EQ(events[4]["status"], "running");
  // Only the first scene's document is written while the run is held.
  EXPECT_EQ(StoredAnalyses(pkg).size(), 1u);

  // Creating the gate file releases the run.
  st::WriteFile(gate, "");
  st::Run done = st::Wait(run, std::chrono::seconds(60));
  EXPECT_EQ(done.Status, 0) << done.Stderr;
  // 3 scenes × 3 events, and all three documents.
  EXPECT_EQ(Events(pkg).size(), 9u);
  EXPECT_EQ(StoredAnalyses(pkg).size(), 3u);

  // From 0 it holds a run's only entity; a malformed start is an error.
  const std::string gate2 = dir_.Sub("gate2");
  auto one = st::Start(st::Program("tavik-tools"), {"bot", "analyze-scene", "--scene-id", "scn_001", "--json", pkg},
                       {"TAVIK_TOOLS_STANDIN_GATE=" + gate2, "TAVIK_TOOLS_STANDIN_GATE_FROM=0"}, dir_.Path());
  // GATE_FROM=0 holds from the first entity: two more events, started and running, on top of the
  // earlier nine.
  ASSERT_TRUE(base::testing::Eventually([&] { return Events(pkg).size() >= 11; }, std::chrono::seconds(120)));
  EXPECT_FALSE(one.Process->Wait(std::chrono::milliseconds(300)).has_value()) << "the gate did not hold";
  EXPECT_EQ(Events(pkg).size(), 11u);
  st::WriteFile(gate2, "");
  EXPECT_EQ(st::Wait(one, std::chrono::seconds(60)).Status, 0);
  // Once released, the run adds its completed event, making 12.
  EXPECT_EQ(Events(pkg).size(), 12u);

  auto bad = Tool({"bot", "analyze-scene", "--scene-id", "scn_001", "--json", pkg},
                  {"TAVIK_TOOLS_STANDIN_GATE=" + gate2, "TAVIK_TOOLS_STANDIN_GATE_FROM=first"});
  EXPECT_EQ(bad.Status, 2);
  EXPECT_TRUE(bad.Stderr.starts_with("tavik-tools: TAVIK_TOOLS_STANDIN_GATE_FROM: not a number: first\n"))
      << bad.Stderr;
}

TEST_F(StandIn, AKilledAnalysisLeavesWholeLinesAndNoHalfFiles) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  // A ten-minute delay per entity; the run will be killed while it waits.
  auto started = st::Start(st::Program("tavik-tools"), {"bot", "analyze-all-scenes", "--json", pkg},
                           {"TAVIK_TOOLS_STANDIN_DELAY_MS=600000"}, dir_.Path());
  // Wait until the first entity is running (its record written, not only the
  // log made), then kill at the deadline.
  auto running = [&] { return fs::exists(pkg + "/metadata/events.jsonl") && Events(pkg).size() >= 2; };
  for (int i = 0; i < 12000 && !running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait kills at its deadline; status 128 + 9 shows the run ended by SIGKILL.
  auto r = st::Wait(started, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.TimedOut);
  EXPECT_EQ(r.Status, 128 + 9);
  auto events = Events(pkg);
  // Only whole lines, started and running, each one parsing.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["status"], "running");
  // No document, not even a partial one.
  EXPECT_TRUE(StoredAnalyses(pkg).empty());

  // Other commands wait before they start: a parse killed meanwhile wrote nothing.
  std::string fresh = dir_.Sub("fresh.zezi");
  auto parse = st::Start(st::Program("tavik-tools"), {"parser", "parse", "--output", fresh, Fixture(kSmallPlay)},
                         {"TAVIK_TOOLS_STANDIN_DELAY_MS=600000"}, dir_.Path());
  // The delay comes before a parse writes anything, so the killed parse left no directory.
  auto killed = st::Wait(parse, std::chrono::milliseconds(300));
  EXPECT_TRUE(killed.TimedOut);
  EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(StandIn, HoldKeepsTheToolRunningAfterItsWholeOutput) {
  std::string pkg = dir_.Sub("held.zezi");
  // HOLD_MS keeps the process alive ten minutes after it has written and printed everything;
  // LINES=3 prefixes three numbered lines.
  auto held = st::Start(st::Program("tavik-tools"), {"parser", "parse", "--output", pkg, Fixture(kSmallPlay)},
                        {"TAVIK_TOOLS_STANDIN_HOLD_MS=600000", "TAVIK_TOOLS_STANDIN_LINES=3"}, dir_.Path());
  // Waits for the final output line before timing the hold.
  ASSERT_TRUE(held.Process->WaitForOutput("Wrote package", std::chrono::seconds(120)));
  auto r = st::Wait(held, std::chrono::milliseconds(200));
  EXPECT_TRUE(r.TimedOut);
  // Killed at the 200 ms deadline, with its whole output printed and the package already written.
  EXPECT_EQ(r.Status, 128 + 9);
  EXPECT_TRUE(r.Stdout.starts_with("line 1\nline 2\n\nParsing ")) << r.Stdout;
  EXPECT_TRUE(fs::exists(pkg + "/manifest.json"));

  // Until a file exists: held after the output, then it ends with its status.
  const std::string gate = dir_.Sub("gate");
  auto until = st::Start(st::Program("tavik-tools"), {"parser", "parse", "--output", dir_.Sub("until.zezi"), Fixture(kSmallPlay)},
                         {"TAVIK_TOOLS_STANDIN_HOLD_UNTIL=" + gate}, dir_.Path());
  ASSERT_TRUE(until.Process->WaitForOutput("Wrote package", std::chrono::seconds(120)));
  // Still running 200 ms after its output.
  EXPECT_FALSE(until.Process->Wait(std::chrono::milliseconds(200)).has_value()) << "not held";
  st::WriteFile(gate, "");
  // Released by the file, it exits with the parse's own status, 0.
  EXPECT_EQ(st::Wait(until, std::chrono::seconds(60)).Status, 0);
}

TEST_F(StandIn, LogLevelLeavesOutLesserLines) {
  std::string pkg = Parsed(Fixture(kSmallPlay));
  std::string log = dir_.Sub("tool.log");
  // At level error a successful analysis writes no line, so the log file is not created at all.
  ASSERT_EQ(Tool({"bot", "analyze-scene", "--json", "--scene-id", "scn_001", "--log-level", "error", "--log-file", log, pkg}).Status, 0);
  EXPECT_FALSE(fs::exists(log));
  ASSERT_EQ(Tool({"bot", "analyze-scene", "--json", "--scene-id", "scn_001", "--log-level", "debug", "--log-file", log, pkg}).Status, 0);
  std::string text = st::ReadFile(log);
  // At debug, one scene's analysis writes two lines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

}  // namespace
}  // namespace standin
