// The stand-in on real screenplays: the bundled sample and the public-domain
// screenplays of the shared test data. Each package it makes must satisfy
// tavik-vesk (doctor, analyze, validate events) and the workbench's readers.
#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/tavik-tools/analysis.h"
#include "tools/tavik-tools/testing/analysis_fields.h"
#include "tools/tavik-tools/testing/run.h"

namespace standin {
namespace {

namespace st = standin::testing;
namespace fs = std::filesystem;
using nlohmann::json;

const json* At(const json& doc, const std::string& dotted) {
  const json* v = &doc;
  size_t start = 0;
  while (start <= dotted.size()) {
    size_t dot = dotted.find('.', start);
    std::string key = dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!v->is_object() || !v->contains(key)) return nullptr;
    v = &(*v)[key];
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return v;
}

bool NonBlank(const json* v) {
  if (v == nullptr || !v->is_string()) return false;
  return v->get<std::string>().find_first_not_of(" \t\n") != std::string::npos;
}

// Whether the first path of `row` that yields something yields a value, by
// the row's kind, as the workbench's decoders read it.
bool Filled(const json& doc, const st::FieldRow& row) {
  std::string kind = row.kind, paths = row.paths;
  size_t start = 0;
  while (start < paths.size()) {
    size_t semi = paths.find(';', start);
    std::string path = paths.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    start = semi == std::string::npos ? paths.size() : semi + 1;
    bool split = path.ends_with("!split");
    if (split) path.resize(path.size() - 6);
    const json* v = At(doc, path);
    if (kind == "text" || split) {
      if (NonBlank(v)) return true;
      continue;
    }
    if (v == nullptr || !v->is_array()) continue;
    // Who speaks, who is silent and who relates to whom depend on the
    // screenplay: the list must be there, it may be empty.
    if (kind == "names" || kind.starts_with("pairs:")) return true;
    for (const auto& e : *v) {
      if (kind == "list" && NonBlank(&e)) return true;
      if (!e.is_object()) continue;
      if (kind.starts_with("field:") && e.contains(kind.substr(6)) && NonBlank(&e[kind.substr(6)])) return true;
    }
  }
  return false;
}

struct Source {
  std::string name;
  std::string path;      // a screenplay to parse, or a project directory to copy
  bool project = false;  // copy `path` instead of parsing it
};

// A failure names the case, not the bytes of the record.
void PrintTo(const Source& source, std::ostream* os) { *os << source.name; }

std::vector<Source> Sources() {
  std::vector<Source> out = {
      {"SampleProject", std::string(TAVIK_SOURCE_DIR) + "/examples/sample", true},
      {"SampleScreenplay", std::string(TAVIK_SOURCE_DIR) + "/examples/sample/text.fountain"},
  };
  for (const char* name : {"Cyber_Bob_ep00001", "Cyber_Bob_epLocalTransDimensionalRift",
                           "Cyber_Bob_epWinDebateAgainstLincoln"}) {
    out.push_back({name, std::string(TAVIK_SHARED_DIR) + "/testdata/screenplays/" + name + ".fountain"});
  }
  return out;
}

class Screenplays : public ::testing::TestWithParam<Source> {
 protected:
  st::Run Tool(const std::vector<std::string>& args) {
    return st::RunProgram(st::Program("tavik-tools"), args, {}, dir_.Path());
  }
  st::Run Vesk(const std::vector<std::string>& args) {
    return st::RunProgram(st::Program("tavik-vesk"), args, {}, dir_.Path());
  }
  // Runs several stand-in command lines at once, a few at a time.
  std::vector<st::Run> ToolAll(const std::vector<std::vector<std::string>>& lines) {
    std::vector<st::Run> out;
    for (size_t i = 0; i < lines.size(); i += 6) {
      std::vector<st::Started> batch;
      for (size_t j = i; j < lines.size() && j < i + 6; ++j) {
        batch.push_back(st::Start(st::Program("tavik-tools"), lines[j], {}, dir_.Path()));
      }
      for (const auto& s : batch) out.push_back(st::Wait(s, std::chrono::seconds(60)));
    }
    return out;
  }
  // Analyses of a whole package: relative path below metadata/analysis/<run>/ -> document
  // (the run's mark aside).
  std::map<std::string, json> AnalyseAll(const std::string& pkg) {
    std::set<std::string> before;
    if (fs::exists(pkg + "/metadata/analysis")) {
      for (const auto& e : fs::directory_iterator(pkg + "/metadata/analysis")) before.insert(e.path().string());
    }
    auto r = Tool({"bot", "analyze-screenplay", "--json", pkg});
    EXPECT_EQ(r.Status, 0) << r.Stderr;
    EXPECT_EQ(r.Stderr, "");
    std::map<std::string, json> out;
    for (const auto& run : fs::directory_iterator(pkg + "/metadata/analysis")) {
      if (before.count(run.path().string()) > 0) continue;
      for (const auto& f : fs::recursive_directory_iterator(run.path())) {
        if (f.is_regular_file() && f.path().filename() != kRunMark) {
          out[fs::relative(f.path(), run.path()).string()] = json::parse(st::ReadFile(f.path().string()));
        }
      }
    }
    return out;
  }
  st::TempDir dir_;
};

TEST_P(Screenplays, PackageServesBothProgramsAndAnalysesRepeat) {
  const Source& src = GetParam();
  if (!fs::exists(src.path)) GTEST_SKIP() << src.path << " is absent (the shared test data is not here)";
  std::string pkg = dir_.Sub("p.zezi");
  if (src.project) {
    fs::copy(src.path, pkg, fs::copy_options::recursive);
  } else {
    auto r = Tool({"parser", "parse", "--output", pkg, src.path});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
  }

  auto doctor = Vesk({"doctor", "--project", pkg});
  EXPECT_EQ(doctor.Status, 0) << doctor.Stdout << doctor.Stderr;

  // The counts of the answers and of the files agree.
  auto stats = Tool({"parser", "query", "--type", "statistics", "--format", "json", pkg});
  ASSERT_EQ(stats.Status, 0) << stats.Stderr;
  json counts = json::parse(stats.Stdout)["statistics"];
  std::map<std::string, json> lists;
  for (const char* type : {"scenes", "characters", "locations"}) {
    auto r = Tool({"parser", "query", "--type", type, "--format", "json", pkg});
    ASSERT_EQ(r.Status, 0) << r.Stderr;
    lists[type] = json::parse(r.Stdout)[type];
    EXPECT_EQ(counts[type], lists[type].size()) << type;
    if (!src.project) {
      json stored = json::parse(st::ReadFile(pkg + "/metadata/" + type + ".json"))[type];
      EXPECT_EQ(stored.size(), lists[type].size()) << type;
    }
  }
  EXPECT_GT(lists["scenes"].size(), 0u);
  EXPECT_GT(lists["characters"].size(), 0u);
  for (const auto& s : lists["scenes"]) {
    EXPECT_TRUE(s["id"].is_string() && s["index"].is_number_integer() && s["slugline"].is_string() &&
                s["duration"].is_string() && s["word_count"].is_number_integer() &&
                s["line_count"].is_number_integer() && s["characters"].is_array())
        << s;
  }
  ASSERT_EQ(Tool({"graph", "ingest", pkg}).Status, 0);
  auto entities = Tool({"graph", "query", "entities", pkg});
  ASSERT_EQ(entities.Status, 0);
  EXPECT_EQ(json::parse(entities.Stdout)["total"],
            lists["scenes"].size() + lists["characters"].size() + lists["locations"].size());

  // One analysis file per entity; query-analysis prints each; every field of
  // the workbench's records is there.
  auto first = AnalyseAll(pkg);
  EXPECT_EQ(first.size(), lists["scenes"].size() + lists["characters"].size() + lists["locations"].size());
  std::vector<std::vector<std::string>> queries;
  std::vector<std::string> paths;
  for (const auto& [rel, doc] : first) {
    std::string kind = rel.substr(0, rel.find('/'));
    std::string id = rel.substr(kind.size() + 1, rel.size() - kind.size() - 6);
    EXPECT_EQ(doc[kind + "_id"], id);
    const auto& rows = kind == "scene" ? st::SceneFields() : kind == "character" ? st::CharacterFields() : st::LocationFields();
    for (const auto& row : rows) {
      EXPECT_TRUE(Filled(doc, row)) << rel << ": " << row.field;
    }
    queries.push_back({"bot", "query-analysis", pkg, kind, id, "--json"});
    paths.push_back(rel);
  }
  auto printed = ToolAll(queries);
  for (size_t i = 0; i < printed.size(); ++i) {
    ASSERT_EQ(printed[i].Status, 0) << paths[i] << printed[i].Stderr;
    EXPECT_EQ(json::parse(printed[i].Stdout), first[paths[i]]) << paths[i];
  }

  auto validate = Vesk({"validate", "events", "--project", pkg});
  EXPECT_EQ(validate.Status, 0) << validate.Stdout << validate.Stderr;
  auto analyze = Vesk({"analyze", "--project", pkg});
  EXPECT_EQ(analyze.Status, 0) << analyze.Stdout << analyze.Stderr;

  // A second run stores the same analyses.
  auto second = AnalyseAll(pkg);
  ASSERT_EQ(second.size(), first.size());
  for (const auto& [rel, doc] : first) EXPECT_EQ(second[rel]["analysis"], doc["analysis"]) << rel;
}

INSTANTIATE_TEST_SUITE_P(All, Screenplays, ::testing::ValuesIn(Sources()),
                         [](const ::testing::TestParamInfo<Source>& info) { return info.param.name; });

// The fourth episode, made a package by the stand-in and analysed. CYBER BOSS
// (V.O.) on line 78 is the only cue with an extension; the graph's "Cyber
// Boss" is credited with its line. The counts, by hand from the page (see
// the reader's test of the same file, which lists them paragraph by
// paragraph): 93 dialogue lines, Lincoln 43 (46.2%), Bob 25, Margaret 16
// (with the parenthetical "(to Lincoln)"), Moderator 3, Margarget 2, Cyber
// Boss and the three audience members 1 each; the kitchen 3 dialogue and 12
// action lines, Margaret's house 6 and 8, Gettysburg 84 and 54 (the closing
// "FADE OUT:" is action, the centred "> THE END <" is not counted).
TEST(ExtendedCues, ACharacterSpeakingUnderAnExtendedCueIsCredited) {
  const std::string src =
      std::string(TAVIK_SHARED_DIR) + "/testdata/screenplays/Cyber_Bob_epWinDebateAgainstLincoln.fountain";
  if (!fs::exists(src)) GTEST_SKIP() << src << " is absent (the shared test data is not here)";
  st::TempDir dir;
  const std::string pkg = dir.Sub("P.zezi");
  auto parsed = st::RunProgram(st::Program("tavik-tools"), {"parser", "parse", "--output", pkg, src});
  ASSERT_EQ(parsed.Status, 0) << parsed.Stderr;

  // The stand-in names the character without the extension and credits it;
  // it counts every character's lines and every scene's as the rules do
  // below.
  json characters = json::parse(st::ReadFile(pkg + "/metadata/characters.json"))["characters"];
  std::map<std::string, int64_t> lines;
  for (const auto& c : characters) lines[c["name"]] = c["dialogue_lines"];
  EXPECT_EQ(lines, (std::map<std::string, int64_t>{{"Audience Member One", 1},
                                                   {"Audience Member Three", 1},
                                                   {"Audience Member Two", 1},
                                                   {"Bob", 25},
                                                   {"Cyber Boss", 1},
                                                   {"Lincoln", 43},
                                                   {"Margaret", 16},
                                                   {"Margarget", 2},
                                                   {"Moderator", 3}}));
  const json scenes = json::parse(st::ReadFile(pkg + "/metadata/scenes.json"))["scenes"];
  std::vector<int64_t> sceneLines;
  for (const auto& s : scenes) sceneLines.push_back(s["line_count"]);
  EXPECT_EQ(sceneLines, (std::vector<int64_t>{15, 14, 138}));

  auto analyzed = st::RunProgram(st::Program("tavik-vesk"), {"analyze", "--project", pkg, "--format", "json"});
  ASSERT_EQ(analyzed.Status, 0) << analyzed.Stdout << analyzed.Stderr;
  const json report = json::parse(analyzed.Stdout);
  std::multiset<std::string> messages;
  for (const auto& item : report["data"]["signals"]["items"]) {
    messages.insert(item["message"].get<std::string>());
  }
  EXPECT_EQ(messages.count("Character 'Cyber Boss' has no dialogue lines - consider giving this "
                           "character a voice"),
            0u);
  auto minimal = [](const std::string& who, const std::string& share, int n) {
    return "Character '" + who + "' has minimal dialogue (" + share + "% of all dialogue, " +
           std::to_string(n) + " lines) - consider giving this character more voice";
  };
  auto mixed = [](const std::string& scene, int action, int dialogue) {
    return "Scene '" + scene + "' has mixed purpose - scene contains both action (" +
           std::to_string(action) + " lines) and dialogue (" + std::to_string(dialogue) +
           " lines), which may dilute its effectiveness. Consider focusing the scene on a single "
           "primary purpose";
  };
  EXPECT_EQ(messages,
            (std::multiset<std::string>{
                minimal("Cyber boss", "1.1", 1),
                minimal("Moderator", "3.2", 3),
                minimal("Margarget", "2.2", 2),
                minimal("Audience member one", "1.1", 1),
                minimal("Audience member two", "1.1", 1),
                minimal("Audience member three", "1.1", 1),
                "Scene 'INT. BOB'S KITCHEN--DAY' has unclear purpose - consider clarifying whether "
                "this scene serves action, exposition, or character development (dialogue: 3 "
                "lines, action: 12 lines)",
                mixed("EXT. MARGARET'S HOUSE--DAY", 8, 6),
                mixed("EXT. GETTYSBURG--DAY", 54, 84),
                "Scene 'EXT. GETTYSBURG--DAY' is very long (138 total lines) - consider breaking "
                "into multiple scenes or tightening pacing to maintain reader engagement",
            }));
}

// The signals' messages of a `tavik-vesk analyze --format json` report.
std::multiset<std::string> Messages(const json& report) {
  std::multiset<std::string> out;
  for (const auto& item : report["data"]["signals"]["items"]) {
    out.insert(item["message"].get<std::string>());
  }
  return out;
}

// Replaces the one occurrence of `from` in `text`; fails the test when there
// is none or more than one.
void ReplaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from;
  text.replace(at, from.size(), to);
}

// The second scene of the first episode, EXT. SUBURBAN TRAFFIC
// INTERSECTION--DAY (lines 130-154 of the file), counted by hand from the
// page: action 3 ("Bob holds his phone up" to "...which reads:") + 1
// (*"SHRINKER-TELEPORTER."* alone) + 3 ("He opens the app." to "...aloud.")
// + 7 ("The app opens a camera view." to "as the light turns green.", the
// "FWOOSH!" inside it included) = 14; dialogue: BOSS's one speech of 3 lines
// ("Aim your phone camera at" to "...teleport into.") = 3; 17 in all. A
// writer then forces the cue as "@Boss", puts the note "[[TODO: check the
// name]]" on its own line between it and the speech, and cuts three lines
// into boneyard before the last paragraph. None of that is printed, so both
// programs still count 14 action and 3 dialogue lines, and credit the 3 to
// Boss.
TEST(HiddenText, ARealSceneWithNotesBoneyardAndAForcedCueKeepsItsHandCounts) {
  const std::string src =
      std::string(TAVIK_SHARED_DIR) + "/testdata/screenplays/Cyber_Bob_ep00001.fountain";
  if (!fs::exists(src)) GTEST_SKIP() << src << " is absent (the shared test data is not here)";
  const std::string heading = "EXT. SUBURBAN TRAFFIC INTERSECTION--DAY";
  const std::string whole = st::ReadFile(src);
  const size_t from = whole.find(heading + "\n");
  const size_t to = whole.find("INT. TRAFFIC LIGHT HORIZONTAL BEAM--NIGHT");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  std::string scene = whole.substr(from, to - from);
  ReplaceOnce(scene, "\nBOSS\n", "\n@Boss\n[[TODO: check the name]]\n");
  ReplaceOnce(scene, "\nThe app opens a camera view.\n",
              "\n/* Bob reads the small print\ntwice, and squints.\nNothing helps. */\n\n"
              "The app opens a camera view.\n");

  st::TempDir dir;
  const std::string text = dir.Sub("intersection.fountain");
  st::WriteFile(text, scene);
  const std::string pkg = dir.Sub("P.zezi");
  auto parsed =
      st::RunProgram(st::Program("tavik-tools"), {"parser", "parse", "--output", pkg, text});
  ASSERT_EQ(parsed.Status, 0) << parsed.Stderr;

  // The stand-in: one scene of 17 lines, and Boss with the 3 of them he
  // speaks.
  json scenes = json::parse(st::ReadFile(pkg + "/metadata/scenes.json"))["scenes"];
  ASSERT_EQ(scenes.size(), 1u);
  EXPECT_EQ(scenes[0]["line_count"], 17);
  json characters = json::parse(st::ReadFile(pkg + "/metadata/characters.json"))["characters"];
  ASSERT_EQ(characters.size(), 1u);
  EXPECT_EQ(characters[0]["name"], "Boss");
  EXPECT_EQ(characters[0]["dialogue_lines"], 3);

  // The feedback loop: the same counts in its findings.
  auto analyzed =
      st::RunProgram(st::Program("tavik-vesk"), {"analyze", "--project", pkg, "--format", "json"});
  ASSERT_EQ(analyzed.Status, 0) << analyzed.Stdout << analyzed.Stderr;
  EXPECT_EQ(Messages(json::parse(analyzed.Stdout)),
            (std::multiset<std::string>{
                "Character 'Boss' dominates dialogue with 100.0% of all dialogue lines (3/3) - "
                "consider balancing dialogue across characters",
                "Scene '" + heading +
                    "' has unclear purpose - consider clarifying whether this scene serves "
                    "action, exposition, or character development (dialogue: 3 lines, action: "
                    "14 lines)",
                "Scene '" + heading +
                    "' has low dialogue density (17.6% dialogue, 3 dialogue lines / 17 total "
                    "content lines) - consider adding more dialogue to enhance character voice "
                    "and interaction",
            }));
}

// A screenplay saved with a byte-order mark that opens on its first scene
// heading: the stand-in's package keeps that scene and the character who
// speaks only there, and the feedback loop pairs both scenes without a word.
TEST(HiddenText, AByteOrderMarkLosesNoScene) {
  st::TempDir dir;
  const std::string text = dir.Sub("bom.fountain");
  const std::string bom = "\xEF\xBB\xBF";
  st::WriteFile(text,
                bom +
                    "INT. KITCHEN - DAY\r\n\r\nZED\r\nMorning, all.\r\n\r\n"
                    "EXT. YARD - DAY\r\n\r\nAnn hangs the washing.\r\n\r\nANN\r\nRain again.\r\n");
  const std::string pkg = dir.Sub("P.zezi");
  auto parsed =
      st::RunProgram(st::Program("tavik-tools"), {"parser", "parse", "--output", pkg, text});
  ASSERT_EQ(parsed.Status, 0) << parsed.Stderr;
  json scenes = json::parse(st::ReadFile(pkg + "/metadata/scenes.json"))["scenes"];
  ASSERT_EQ(scenes.size(), 2u);
  EXPECT_EQ(scenes[0]["slugline"], "INT. KITCHEN - DAY");
  json characters = json::parse(st::ReadFile(pkg + "/metadata/characters.json"))["characters"];
  std::map<std::string, int64_t> lines;
  for (const auto& c : characters) lines[c["name"]] = c["dialogue_lines"];
  EXPECT_EQ(lines, (std::map<std::string, int64_t>{{"Ann", 1}, {"Zed", 1}}));

  auto analyzed =
      st::RunProgram(st::Program("tavik-vesk"), {"analyze", "--project", pkg, "--format", "json"});
  EXPECT_EQ(analyzed.Status, 0) << analyzed.Stdout << analyzed.Stderr;
  EXPECT_EQ(analyzed.Stderr, "");
  const json report = json::parse(analyzed.Stdout);
  EXPECT_FALSE(report["data"].contains("unpairedScenes")) << report["data"];
}

}  // namespace
}  // namespace standin
