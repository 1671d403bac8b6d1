/*
 * Tests the story memory against real files in a temporary directory: the canonical text and
 * SHA-256 state hash, the scope picked between two graphs, the append-only state log and its
 * readers, the screenplay digest and the graph cache. Every graph starts as JSON text decoded
 * through DecodeStoryGraph. Log and cache files are either written by the code under test or
 * planted byte for byte with TempDir::Write, so that damaged content reaches the readers. Expected
 * digests are fixed strings, so any change to the canonical text breaks these tests.
 */
#include "internal/story/state.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/sha.h"
#include "internal/story/test_util.h"

namespace vesk::story {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using base::Status;
using testing::ReadAll;
using testing::TempDir;

// Decodes a test graph. A decode failure is a non-fatal expectation that names the input, and the
// case goes on with an empty graph, so later assertions fail visibly instead of dereferencing a
// failed result.
StoryGraph GraphFrom(const std::string& json) {
  auto g = DecodeStoryGraph(json);
  EXPECT_TRUE(g.ok()) << json << ": " << (g.ok() ? "" : g.error().Text());
  return g.ok() ? *g : StoryGraph{};
}

// Hash of a graph given as JSON. On failure it returns an empty string, so the caller's comparison
// fails instead of crashing.
std::string HashOf(const std::string& json) {
  auto h = StateHashComputer().ComputeStateHash(GraphFrom(json));
  EXPECT_TRUE(h.ok());
  return h.ok() ? *h : "";
}

// Serialises a Scope so that one string comparison checks the kind and the target order together,
// e.g. {"kind":"scene","targets":["s1"]}.
std::string Encode(const Scope& s) {
  base::json::Writer w;
  WriteJSON(w, s);
  return w.Take();
}

// The expected digests were computed outside the code under test, with
// `printf '%s' '<canonical text>' | sha256sum` over the text written here.
TEST(StateHashTest, GoldenHashes) {
  // Only id, title and type are set. The characters and locations lists are absent, so they come
  // out as null, and the story id, title and schema version are dropped.
  StoryGraph single = GraphFrom(
      R"({"schemaVersion":"1.0.0","story":{"id":"st","title":"T",)"
      R"("scenes":[{"id":"s1","title":"Opening","type":"scene"}]}})");
  EXPECT_EQ(CanonicalStateText(single),
            R"({"characters":null,"locations":null,"scenes":[{"id":"s1","title":"Opening","type":"scene"}]})");
  EXPECT_EQ(*StateHashComputer().ComputeStateHash(single),
            "75ca5c93ffd4c545e242573fde11edc9452d0a9a1c1559b805892554cca360ea");

  StoryGraph full = GraphFrom(R"({"story":{
    "scenes":[{"id":"s1","title":"A < B","type":"scene"}],
    "characters":[{"id":"c1","name":"Ann","voice":"dry","traits":["brave"],
                   "relationships":{"b":"y","a":"x"}}],
    "locations":[]}})");
  EXPECT_EQ(CanonicalStateText(full),
            R"({"characters":[{"id":"c1","name":"Ann","voice":"dry","traits":["brave"],)"
            R"("relationships":{"a":"x","b":"y"}}],"locations":[],)"
            R"("scenes":[{"id":"s1","title":"A \u003c B","type":"scene"}]})");
  EXPECT_EQ(*StateHashComputer().ComputeStateHash(full),
            "b83ade1c12920d516a2916c79a8ec8a6218f11f906427c1d5714f072f121388c");
}

// Starts from one full graph and changes one piece of text at a time, checking whether the hash
// moves.
TEST(StateHashTest, WhatCountsAndWhatDoesNot) {
  const std::string base = R"({"schemaVersion":"1.0.0","story":{"id":"st","title":"T",
    "scenes":[{"id":"s1","title":"Opening","type":"scene"}],
    "characters":[{"id":"c1","name":"Ann","voice":"dry","traits":["brave"],"relationships":{"c2":"friend"}}],
    "locations":[{"id":"l1","name":"Home"}]}})";
  const std::string h = HashOf(base);
  ASSERT_THAT(h, MatchesRegex("[0-9a-f]{64}"));

  // Replaces the first match of `from` in the base text and hashes the result. EXPECT_NE flags a
  // pattern that is not there before the replace is attempted.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = base;
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return HashOf(text.replace(at, from.size(), to));
  };
  // Not part of the hash.
  EXPECT_EQ(with(R"("title":"T")", R"("title":"Other")"), h);
  // "id":"st" occurs only for the story, since the scene's id is "s1", so only the story id
  // changes.
  EXPECT_EQ(with(R"("id":"st")", R"("id":"st2")"), h);
  EXPECT_EQ(with(R"("schemaVersion":"1.0.0")", R"("schemaVersion":"2.0.0")"), h);
  EXPECT_EQ(with(R"("schemaVersion":"1.0.0",)", ""), h);
  // Part of it.
  EXPECT_NE(with(R"(["brave"])", R"(["bold"])"), h);
  // Voice, a relationship's value and a location's name are all in the canonical text, so each
  // edit moves the hash just as the trait edit does.
  EXPECT_NE(with(R"("voice":"dry")", R"("voice":"warm")"), h);
  EXPECT_NE(with(R"("friend")", R"("rival")"), h);
  EXPECT_NE(with(R"("name":"Home")", R"("name":"Away")"), h);
  // Absent and empty lists differ; empty voice, traits and relationships are
  // the same as absent ones.
  EXPECT_NE(HashOf(R"({"story":{"scenes":[]}})"), HashOf(R"({"story":{}})"));
  // An explicit null decodes like an absent key, unlike the [] compared just above.
  EXPECT_EQ(HashOf(R"({"story":{"scenes":null}})"), HashOf(R"({"story":{}})"));
  EXPECT_EQ(HashOf(R"({"story":{"characters":[{"id":"c","voice":"","traits":[],"relationships":{}}]}})"),
            HashOf(R"({"story":{"characters":[{"id":"c"}]}})"));
}

// Each row decodes previous (when given) and current, then compares the encoded scope. prev has
// scenes s1 and s2, characters c1 (with a trait) and c2, and location l1.
TEST(HashDeltaTest, Table) {
  struct Case {
    std::string name;
    std::string previous;  // empty: no previous graph
    std::string current;
    std::string want;
  };
  const std::string prev =
      R"({"story":{"scenes":[{"id":"s1","title":"A","type":"scene"},{"id":"s2","title":"B","type":"scene"}],)"
      R"("characters":[{"id":"c1","name":"Ann","traits":["brave"]},{"id":"c2","name":"Bob"}],)"
      R"("locations":[{"id":"l1","name":"Home"}]}})";
  // Applies the edits in order, each to the first match in the text built so far. A pattern that
  // is not found is reported and skipped, which leaves the text unchanged.
  auto edit = [&](std::initializer_list<std::pair<std::string, std::string>> edits) {
    std::string text = prev;
    for (const auto& [from, to] : edits) {
      size_t at = text.find(from);
      EXPECT_NE(at, std::string::npos) << from;
      if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
  };
  // The fallback scope: the whole story with no targets.
  const std::string story = R"({"kind":"story","targets":[]})";
  // Worked rows: in "new scenes" the current list is s4, s3, s4, s1, s2 with s2 retitled, so the
  // targets are s4 (once), s3, then s2, in current order. In "a scene removed" s2 becomes s9, and
  // the removal gives the story even though s9 is new. In "the later of two scenes" both graphs
  // end with s1 titled A, so no change is seen. Scene changes outrank character changes, which
  // outrank location changes.
  const std::vector<Case> cases = {
      {"no previous graph", "", prev, story},
      {"nothing changed", prev, prev, story},
      {"a scene removed wins over everything",
       prev, edit({{R"(,{"id":"s2","title":"B","type":"scene"})", R"(,{"id":"s9"})"}}), story},
      {"title and name changed: only the scene",
       prev, edit({{R"("title":"A")", R"("title":"A2")"}, {R"("Ann")", R"("Anna")"}}),
       R"({"kind":"scene","targets":["s1"]})"},
      {"type changed", prev, edit({{R"("title":"B","type":"scene")", R"("title":"B","type":"act")"}}),
       R"({"kind":"scene","targets":["s2"]})"},
      {"new scenes in the current order, once each",
       prev,
       edit({{R"("scenes":[)", R"("scenes":[{"id":"s4"},{"id":"s3"},{"id":"s4"},)"},
             {R"("title":"B")", R"("title":"B2")"}}),
       R"({"kind":"scene","targets":["s4","s3","s2"]})"},
      {"a trait alone is not seen", prev, edit({{R"(["brave"])", R"(["shy"])"}}), story},
      {"a removed character is not seen", prev, edit({{R"(,{"id":"c2","name":"Bob"})", ""}}), story},
      {"a renamed character", prev, edit({{R"("Bob")", R"("Robert")"}}),
       R"({"kind":"character","targets":["c2"]})"},
      {"a new character over a new location",
       prev,
       edit({{R"({"id":"c1")", R"({"id":"c3","name":"Cy"},{"id":"c1")"},
             {R"({"id":"l1")", R"({"id":"l2","name":"Park"},{"id":"l1")"}}),
       R"({"kind":"character","targets":["c3"]})"},
      {"a new location alone", prev,
       edit({{R"({"id":"l1","name":"Home"})", R"({"id":"l1","name":"Home"},{"id":"l2","name":"Park"})"}}),
       R"({"kind":"location","targets":["l2"]})"},
      {"a removed location is not seen", prev, edit({{R"({"id":"l1","name":"Home"})", ""}}), story},
      {"the later of two scenes with one id counts",
       R"({"story":{"scenes":[{"id":"s1","title":"X"},{"id":"s1","title":"A"}]}})",
       R"({"story":{"scenes":[{"id":"s1","title":"B"},{"id":"s1","title":"A"}]}})", story},
      {"absent and empty lists hold the same ids", R"({"story":{}})",
       R"({"story":{"scenes":[],"characters":[]}})", story},
  };
  // Rows without a previous graph pass nullptr. Otherwise previous lives in the else block just
  // long enough for the call.
  for (const auto& c : cases) {
    StoryGraph current = GraphFrom(c.current);
    Scope scope;
    if (c.previous.empty()) {
      scope = ComputeScopeFromHashDelta(current, nullptr);
    } else {
      StoryGraph previous = GraphFrom(c.previous);
      scope = ComputeScopeFromHashDelta(current, &previous);
    }
    EXPECT_EQ(Encode(scope), c.want) << c.name;
  }
}

// Whole-second UTC timestamps ending in Z. The pattern allows no fractional part.
constexpr char kTimestampPattern[] = "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z";

// A missing log is not an error for either reader: there is no hash and there are no records.
TEST(StoryStateLogTest, MissingFileIsEmpty) {
  TempDir dir;
  std::string path = dir.Join("metadata/story-state.jsonl");
  auto hash = StateHashComputer().LoadPreviousStateHash(path);
  ASSERT_TRUE(hash.ok()) << hash.error().Text();
  EXPECT_EQ(*hash, "");
  auto states = StoryStateParser().ParseStoryStates(path);
  ASSERT_TRUE(states.ok()) << states.error().Text();
  EXPECT_TRUE(states->empty());
}

// Checks the exact bytes of two appended lines. Members come in the order type, timestamp,
// stateHash, then the optional ones, and empty members are left out. The automatic record carries
// only the digest, the snapshot only its id and note.
TEST(StoryStateLogTest, WritesOneRecordPerLine) {
  TempDir dir;
  std::string path = dir.Join("metadata/story-state.jsonl");  // directory made on demand
  StateHashComputer states;
  ASSERT_TRUE(states.SaveStoryState(path, "h1", "d1").ok());
  ASSERT_TRUE(states.SaveStoryStateSnapshot(path, "h2", "01JSNAP", "before \"act two\"").ok());
  std::string content = ReadAll(path);
  // The regex escapes the braces and doubles each backslash so that it matches the JSON escape \"
  // in the note. Each record must end in exactly one line feed.
  std::string pattern = std::string(R"(\{"type":"story-state","timestamp":")") + kTimestampPattern +
                        R"(","stateHash":"h1","screenplayDigest":"d1"\})" + "\n" +
                        R"(\{"type":"story-state","timestamp":")" + kTimestampPattern +
                        R"(","stateHash":"h2","snapshotId":"01JSNAP","note":"before \\"act two\\""\})" +
                        "\n";
  EXPECT_THAT(content, MatchesRegex(pattern));

  // Reading back turns the escaped note into its original quotes.
  auto list = StoryStateParser().ParseStoryStates(path);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].SnapshotID, "01JSNAP");
  EXPECT_EQ((*list)[1].Note, "before \"act two\"");
}

TEST(StoryStateLogTest, NamedSnapshotDoesNotCountAsAnalysed) {
  // analyze records the state it analysed; then the story is edited and a
  // named snapshot records the edited state. The next analysis must still
  // compare against the analysed state, or the edit would never be analysed.
  TempDir dir;
  std::string path = dir.Join("metadata/story-state.jsonl");
  StateHashComputer states;
  ASSERT_TRUE(states.SaveStoryState(path, "analysed", "read").ok());
  ASSERT_TRUE(states.SaveStoryStateSnapshot(path, "edited", "01JNAMED", "draft").ok());
  auto hash = states.LoadPreviousStateHash(path);
  ASSERT_TRUE(hash.ok()) << hash.error().Text();
  EXPECT_EQ(*hash, "analysed");
  // The whole analysed record comes back, so the screenplay digest is the analysis's own and not
  // taken from the later snapshot, which has none.
  auto analysed = states.LoadPreviousAnalysedState(path);
  ASSERT_TRUE(analysed.ok()) << analysed.error().Text();
  EXPECT_EQ(analysed->StateHash, "analysed");
  EXPECT_EQ(analysed->ScreenplayDigest, "read");

  // The snapshot list still shows both.
  auto list = StoryStateParser().ParseStoryStates(path);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].StateHash, "analysed");
  EXPECT_EQ((*list)[1].StateHash, "edited");

  // Only named snapshots so far: nothing was analysed.
  std::string only = dir.Write("only.jsonl",
                               R"({"type":"story-state","timestamp":"2026-01-01T00:00:00Z","stateHash":"x","snapshotId":"01J"})"
                               "\n");
  // A log of named snapshots only gives an empty hash, the same as no log at all.
  EXPECT_EQ(*states.LoadPreviousStateHash(only), "");
}

// One planted log holds every kind of line the readers must pass over, mixed with valid records.
TEST(StoryStateLogTest, ReadersSkipDamagedAndForeignLines) {
  TempDir dir;
  // Lines in order: A; non-JSON; a 70,000-character pad, which puts the line past the 65,536-byte
  // limit; AFTER, which must still be found after that skip; a blank line; an empty hash; a
  // numeric hash, which does not decode; another type; B with surrounding spaces, an unknown
  // member and CRLF; two objects on one line; a type differing only in case, with no final line
  // feed.
  std::string path = dir.Write(
      "story-state.jsonl",
      std::string(R"({"type":"story-state","timestamp":"2026-12-12T08:15:00Z","stateHash":"A"})"
                  "\n"
                  "not json\n") +
          // A record too long for the reader: passed over, not read whole.
          R"({"type":"story-state","stateHash":"LONG","pad":")" + std::string(70000, 'x') +
          "\"}\n" +
          R"({"type":"story-state","timestamp":"2026-12-12T08:15:30Z","stateHash":"AFTER"})"
      "\n"
      "\n"
      R"({"type":"story-state","timestamp":"2026-12-12T08:16:00Z","stateHash":""})"
      "\n"
      R"({"type":"story-state","timestamp":"2026-12-12T08:16:00Z","stateHash":7})"
      "\n"
      R"({"type":"other","stateHash":"C"})"
      "\n"
      R"(  {"type":"story-state","timestamp":"2020-01-01T00:00:00Z","stateHash":"B","extra":1}  )"
      "\r\n"
      R"({"type":"story-state","timestamp":"2026-12-12T08:17:00Z","stateHash":"D"}{"type":"story-state")"
      "\n"
      R"({"type":"Story-State","stateHash":"E"})");
  // B is last in file order, although its timestamp is the oldest.
  auto hash = StateHashComputer().LoadPreviousStateHash(path);
  ASSERT_TRUE(hash.ok()) << hash.error().Text();
  // D shares its line with a second object and E's type differs in case, so neither is taken. The
  // empty-hash record cannot be a previous hash, which leaves B as the last usable record.
  EXPECT_EQ(*hash, "B");
  auto list = StoryStateParser().ParseStoryStates(path);
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::vector<std::string> hashes;
  for (const auto& s : *list) hashes.push_back(s.StateHash);
  // The parser keeps the empty-hash record that the hash loader passes over.
  EXPECT_THAT(hashes, ElementsAre("A", "AFTER", "", "B"));
}

// Both readers give the same wording for a log path that is a directory.
TEST(StoryStateLogTest, Failures) {
  TempDir dir;
  // A directory where the log should be cannot be read.
  std::filesystem::create_directories(dir.Join("dir.jsonl"));
  const std::string notRegular =
      "failed to read story-state.jsonl: not a regular file: " + dir.Join("dir.jsonl");
  auto hash = StateHashComputer().LoadPreviousStateHash(dir.Join("dir.jsonl"));
  ASSERT_FALSE(hash.ok());
  EXPECT_EQ(hash.error().Text(), notRegular);
  auto list = StoryStateParser().ParseStoryStates(dir.Join("dir.jsonl"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Text(), notRegular);

  // A file where the metadata directory should be.
  std::string file = dir.Write("metadata", "x");
  // A plain file named metadata blocks the parent directory, so the error comes from creating the
  // directory, before any open.
  Status s = StateHashComputer().SaveStoryState(file + "/story-state.jsonl", "h", "d");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), StartsWith("failed to create metadata directory: "));

  // A directory where the log should be: nothing is written, the error says so.
  std::filesystem::create_directories(dir.Join("meta/story-state.jsonl"));
  // Here the directory exists but the log path itself is a directory, so the failure moves to the
  // open step.
  s = StateHashComputer().SaveStoryState(dir.Join("meta/story-state.jsonl"), "h", "d");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), StartsWith("failed to open story-state.jsonl: "));
}

TEST(ScreenplayDigestTest, BytesNothingOrError) {
  TempDir dir;
  // printf 'INT. ROOM\nJOHN\nHi.\n' | sha256sum
  auto d = ScreenplayDigest(dir.Write("text.fountain", "INT. ROOM\nJOHN\nHi.\n"));
  ASSERT_TRUE(d.ok()) << d.error().Text();
  EXPECT_EQ(*d, "bda836bb139d9912ace05078748fa4b037d5f7fa56200a3b0bbace48c759ebb1");
  // One byte more is another digest; a file larger than one read is whole.
  auto more = ScreenplayDigest(dir.Write("text.fountain", "INT. ROOM\nJOHN\nHi!\n"));
  ASSERT_TRUE(more.ok());
  EXPECT_NE(*more, *d);
  // 200 << 10 is 204,800 bytes. The result is compared with base::Sha256Hex over the same bytes,
  // which shows the piecewise read covers the whole file.
  const std::string big(200 << 10, 'x');
  auto large = ScreenplayDigest(dir.Write("big.fountain", big));
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(*large, base::Sha256Hex(big));

  // An empty path and a path with nothing there both give kNoScreenplay, not an error.
  for (const std::string& none : {std::string(), dir.Join("absent.fountain")}) {
    auto n = ScreenplayDigest(none);
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_EQ(*n, kNoScreenplay) << none;
  }

  // A directory where the screenplay belongs is no screenplay that can be read.
  std::filesystem::create_directories(dir.Join("dir.fountain"));
  // A directory is an error, unlike an absent file, and the text carries no prefix of its own.
  auto notRegular = ScreenplayDigest(dir.Join("dir.fountain"));
  ASSERT_FALSE(notRegular.ok());
  EXPECT_EQ(notRegular.error().Text(), "not a regular file: " + dir.Join("dir.fountain"));
}

// Round trip: no file means no graph, a save overwrites a larger earlier cache completely, and the
// loaded graph re-encodes and hashes like the saved one.
TEST(GraphCacheTest, SaveAndLoad) {
  TempDir dir;
  std::string path = dir.Join("metadata/.story-graph-cache.json");
  StateHashComputer states;

  auto none = states.LoadPreviousStoryGraph(path);
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  StoryGraph big = GraphFrom(
      R"({"story":{"scenes":[{"id":"s1"},{"id":"s2"},{"id":"s3"}],"characters":[{"id":"c1","name":"A"}]}})");
  ASSERT_TRUE(states.SaveStoryGraphCache(path, big).ok());
  // A smaller graph replaces the file whole.
  StoryGraph graph = GraphFrom(R"({"schemaVersion":"1.0.0","unknown":1,"story":{"id":"st","title":"T",
    "scenes":[{"id":"s1","title":"Opening","type":"scene"}],"locations":[]}})");
  // Decoding drops the unknown top-level member, so the file written below does not contain it.
  // Characters absent from the input are written as null.
  ASSERT_TRUE(states.SaveStoryGraphCache(path, graph).ok());
  EXPECT_EQ(ReadAll(path),
            "{\n"
            "  \"schemaVersion\": \"1.0.0\",\n"
            "  \"story\": {\n"
            "    \"id\": \"st\",\n"
            "    \"title\": \"T\",\n"
            "    \"scenes\": [\n"
            "      {\n"
            "        \"id\": \"s1\",\n"
            "        \"title\": \"Opening\",\n"
            "        \"type\": \"scene\"\n"
            "      }\n"
            "    ],\n"
            "    \"characters\": null,\n"
            "    \"locations\": []\n"
            "  }\n"
            "}");
  // The replaced file must carry mode 0644.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));

  auto loaded = states.LoadPreviousStoryGraph(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(EncodeStoryGraph(**loaded), EncodeStoryGraph(graph));
  EXPECT_EQ(*states.ComputeStateHash(**loaded), *states.ComputeStateHash(graph));
}

TEST(GraphCacheTest, Failures) {
  TempDir dir;
  StateHashComputer states;
  auto bad = states.LoadPreviousStoryGraph(dir.Write("bad.json", "{\"story\":"));
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Text(), StartsWith("failed to parse story graph cache: "));
  // Valid JSON with a number where the scenes list belongs still fails under the parse prefix.
  auto wrong = states.LoadPreviousStoryGraph(dir.Write("wrong.json", "{\"story\":{\"scenes\":1}}"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().Text(), StartsWith("failed to parse story graph cache: "));
  // The directory path makes the read itself fail, so the read prefix is expected instead of the
  // parse one.
  auto unreadable = states.LoadPreviousStoryGraph(dir.path());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(unreadable.error().Text(), StartsWith("failed to read story graph cache: "));

  std::string file = dir.Write("metadata", "x");
  Status s = states.SaveStoryGraphCache(file + "/.story-graph-cache.json", StoryGraph{});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), StartsWith("failed to create cache directory: "));

  // A cache past its cap (a sparse file claiming gigabytes) is refused unread.
  std::string huge = dir.Write("huge.json", "{");
  // off_t{4} << 30 gives a length of 4,294,967,296 bytes without writing any data. The expected
  // message reports that size against the cache cap, which shows the size is checked before
  // anything is read.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{4} << 30), 0);
  auto tooLarge = states.LoadPreviousStoryGraph(huge);
  ASSERT_FALSE(tooLarge.ok());
  EXPECT_EQ(tooLarge.error().Text(), "failed to read story graph cache: too large: " + huge +
                                         " (4294967296 bytes; limit 268435456)");
}

// The cache and the state log go only into a metadata directory of its own:
// through a link in its place nothing is written.
TEST(GraphCacheTest, WritersRefuseALinkedMetadataDirectory) {
  TempDir dir;
  std::filesystem::create_directories(dir.Join("outside"));
  std::filesystem::create_directory_symlink(dir.Join("outside"), dir.Join("metadata"));
  const std::string refused = "is a symbolic link: " + dir.Join("metadata");
  StateHashComputer states;
  Status cache = states.SaveStoryGraphCache(dir.Join("metadata/.story-graph-cache.json"), StoryGraph{});
  ASSERT_FALSE(cache.ok());
  // Each writer reports the link under its own prefix: cache directory for the graph cache,
  // metadata directory for the state log.
  EXPECT_EQ(cache.error().Text(), "failed to create cache directory: " + refused);
  Status state = states.SaveStoryState(dir.Join("metadata/story-state.jsonl"), "h", "d");
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error().Text(), "failed to create metadata directory: " + refused);
  // The link's target is still empty, so neither writer created anything through it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.Join("outside")));
}

}  // namespace
}  // namespace vesk::story
