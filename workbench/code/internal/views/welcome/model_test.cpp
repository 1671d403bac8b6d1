#include "internal/views/welcome/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/files.h"
#include "internal/messages/messages.h"
#include "internal/projects/testing/held_lock.h"
#include "testing/files.h"
#include "tui/testing/keys.h"
#include "tui/testing/run.h"
#include "tui/testing/view.h"

namespace workbench::views::welcome {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using tui::testing::Answer;
using tui::testing::Key;
using tui::testing::TrimLineEnds;

// FakeApp: a configuration and a loader answering with `found` or `failure`.
class FakeApp : public AppModel {
 public:
  std::shared_ptr<const domain::Config> GetConfig() const override { return config; }
  ProjectsLoader GetProjects() const override {
    return [found = found, failure = failure](std::stop_token)
               -> base::Result<std::vector<domain::Project>> {
      if (failure) return *failure;
      return found;
    };
  }
  std::string GetToolWarning() const override { return warning; }
  // The git facts: each pending package gets `gitChanged` changed files,
  // or GitUnavailable when its path is `hangs`.
  GitStatusLoader GetGitStatus() const override {
    if (!gitLoader) return {};
    return [changed = gitChanged, hangs = hangs](std::stop_token,
                                                 std::vector<domain::Project> found) {
      for (domain::Project& p : found) {
        if (!p.GitPending) continue;
        p.GitPending = false;
        if (p.Path == hangs) {
          p.GitUnavailable = "timed out";
        } else {
          p.GitChangedFiles = changed;
        }
      }
      return found;
    };
  }

  std::shared_ptr<const domain::Config> config;
  bool gitLoader = false;
  int gitChanged = 0;
  std::string hangs;
  std::string warning;
  std::vector<domain::Project> found;
  std::optional<base::Error> failure;
};

domain::Project project(const std::string& title, const std::string& path = "") {
  domain::Project p;
  p.Title = title;
  p.Path = path.empty() ? "/projects/" + title + ".zezi" : path;
  p.Parsed = true;
  return p;
}

TEST(ProjectItemTest, DescriptionHasTheStatesCountsAndGitLine) {
  domain::Project p = project("Heat \x1b[31mWave");
  p.Ingested = true;
  p.SceneCount = 12;
  p.CharacterCount = 5;
  p.LocationCount = 3;
  tui::ListItem item = projectItem(p);
  EXPECT_EQ(item.Title, "Heat Wave");
  EXPECT_EQ(item.FilterValue(), "Heat Wave");
  EXPECT_EQ(item.Description,
            "parsed:complete  ingested:complete  analyzed:pending  |  scenes:12  chars:5  "
            "locations:3\nno git repo");
}

TEST(GitStatusLineTest, PartsJoinedByTwoBlanks) {
  struct Case {
    std::string name;
    bool repo, remote, upstream;
    int ahead, behind, changed, added, deleted;
    std::string want;
  } cases[] = {
      {"ahead with upstream", true, true, true, 2, 0, 3, 10, 0, "3 files  ahead 2  +10"},
      {"no remote", true, false, false, 2, 0, 3, 10, 0, "3 files  local-only  +10"},
      {"no repository", false, true, true, 2, 1, 3, 10, 4, "no git repo"},
      {"remote without upstream", true, true, false, 0, 0, 0, 0, 0, "no changes  no-upstream"},
      {"one file, synced", true, true, true, 0, 0, 1, 0, 0, "1 file  synced"},
      {"behind", true, true, true, 0, 4, 0, 0, 0, "no changes  behind 4"},
      {"everything", true, true, true, 2, 1, 3, 10, 3, "3 files  ahead 2  behind 1  +10  -3"},
      {"deleted lines only", true, false, false, 0, 0, 2, 0, 7, "2 files  local-only  -7"},
  };
  for (const Case& c : cases) {
    domain::Project p;
    p.GitRepo = c.repo;
    p.GitHasRemote = c.remote;
    p.GitHasUpstream = c.upstream;
    p.GitAheadCount = c.ahead;
    p.GitBehindCount = c.behind;
    p.GitChangedFiles = c.changed;
    p.GitAddedCount = c.added;
    p.GitDeletedCount = c.deleted;
    EXPECT_EQ(gitStatusLine(p), c.want) << c.name;
  }
}

TEST(GitStatusLineTest, UnavailableAndPendingGit) {
  domain::Project p;
  p.GitRepo = true;
  p.GitPending = true;
  EXPECT_EQ(gitStatusLine(p), "");
  p.GitUnavailable = "timed out";
  EXPECT_EQ(gitStatusLine(p), "git status unavailable (timed out)");
  p.GitRepo = false;
  EXPECT_EQ(gitStatusLine(p), "no git repo");
}

TEST(ProjectItemTest, AnUnreadablePackageFileLeadsTheSecondLine) {
  domain::Project p = project("Heat Wave");
  p.ReadError = "not a regular file: metadata/scenes.json";
  EXPECT_EQ(projectItem(p).Description,
            "parsed:complete  ingested:pending  analyzed:pending  |  scenes:0  chars:0  "
            "locations:0\nnot a regular file: metadata/scenes.json  no git repo");
  p.GitRepo = true;
  p.GitPending = true;
  EXPECT_THAT(projectItem(p).Description,
              ::testing::EndsWith("\nnot a regular file: metadata/scenes.json"));
}

TEST(ActiveAIConfigLabelTest, ProviderAndModelWithDefaults) {
  struct Case {
    std::string name;
    bool configured;
    std::string provider, model, want;
  } cases[] = {
      {"no configuration", false, "", "", "provider default, model default"},
      {"blank provider", true, " \t", "", "provider ollama, model qwen3"},
      {"model from the table", true, "openai", "", "provider openai, model gpt-4o-mini"},
      {"the table's key is exact", true, "OpenAI", "", "provider OpenAI, model default"},
      {"no table entry", true, "mock", " ", "provider mock, model default"},
      {"both trimmed", true, " groq ", " llama3 ", "provider groq, model llama3"},
  };
  for (const Case& c : cases) {
    FakeApp app;
    if (c.configured) {
      domain::Config cfg;
      cfg.AIProvider = c.provider;
      cfg.AIModel = c.model;
      app.config = std::make_shared<const domain::Config>(cfg);
    }
    EXPECT_EQ(Model(app).activeAIConfigLabel(), c.want) << c.name;
  }
}

TEST(DeleteProjectPathTest, RemovesOnlyProjectDirectories) {
  testkit::TempDir dir;
  std::string d = dir.Path();
  testkit::WriteFile(d + "/film.zezi/manifest.json", "{}");
  testkit::WriteFile(d + "/notes/manifest.json", "{}");
  testkit::WriteFile(d + "/upper.ZEZI/manifest.json", "{}");
  testkit::WriteFile(d + "/file.zezi", "not a package");
  testkit::WriteFile(d + "/a.zezi/manifest.json", "{}");
  testkit::WriteFile(d + "/b.zezi/manifest.json", "{}");
  struct Case {
    std::string path;
    std::string want;  // the error text, empty for success
  } cases[] = {
      {"", "project path is empty"},
      {" \t\n", "project path is empty"},
      {d + "/notes", "refusing to delete non-project path: " + d + "/notes"},
      {d + "/upper.ZEZI", "refusing to delete non-project path: " + d + "/upper.ZEZI"},
      {d + "/missing.zezi",
       "project not found: stat " + d + "/missing.zezi: no such file or directory"},
      {d + "/file.zezi", "project path is not a directory: " + d + "/file.zezi"},
      // Trimmed, these would name their siblings.
      {d + "/a.zezi ", "refusing to delete non-project path: " + d + "/a.zezi "},
      {" " + d + "/a.zezi", "refusing to delete non-project path:  " + d + "/a.zezi"},
      {d + "/b.zezi\u00a0", "refusing to delete non-project path: " + d + "/b.zezi\u00a0"},
      {d + "/film.zezi", ""},
  };
  for (const Case& c : cases) {
    base::Status st = deleteProjectPath(c.path);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.want) << "path «" << c.path << "»";
  }
  EXPECT_FALSE(fs::exists(d + "/film.zezi"));
  for (const char* kept : {"notes", "upper.ZEZI", "file.zezi", "a.zezi", "b.zezi"}) {
    EXPECT_TRUE(fs::exists(d + "/" + kept)) << kept;
  }
}

TEST(DeleteProjectPathTest, ALinkIsRemovedNotFollowed) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("elsewhere/script.fountain"), "INT. ROOM - DAY");
  fs::create_directory_symlink(dir.Sub("elsewhere"), dir.Sub("link.zezi"));
  ASSERT_TRUE(deleteProjectPath(dir.Sub("link.zezi")).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.Sub("link.zezi"))));
  EXPECT_TRUE(fs::exists(dir.Sub("elsewhere/script.fountain")));
}

class WelcomeTest : public ::testing::Test {
 protected:
  // Listed: the view sized w × h with `found` discovered.
  Model& Listed(std::vector<domain::Project> found, int w = 80, int h = 30) {
    app.found = std::move(found);
    (void)view.Update(tui::WindowSizeMsg{w, h});
    (void)view.Update(Answer<messages::ProjectsUpdatedMsg>(view.discoverProjectsCmd()));
    return view;
  }
  // Status: the view's status line and whether it is an error.
  std::string Status() { return (view.StatusError() ? "error: " : "") + view.StatusMessage(); }

  FakeApp app;
  Model view{app};
};

TEST_F(WelcomeTest, SizesFollowTheTerminalWithMinimums) {
  struct Case {
    int w, h, listW, listH;
  } cases[] = {// 10 columns: the help line takes seven rows, one entry each
               {10, 40, 20, 27},
               {100, 12, 96, 8},
               {100, 40, 96, 32}};
  for (const Case& c : cases) {
    (void)view.Update(tui::WindowSizeMsg{c.w, c.h});
    EXPECT_EQ(view.List().Width(), c.listW) << c.w << "x" << c.h;
    EXPECT_EQ(view.List().Height(), c.listH) << c.w << "x" << c.h;
  }
  // The loading box keeps 24 columns inside its border on a narrow terminal.
  (void)view.Update(tui::WindowSizeMsg{10, 6});
  std::string screen = view.View();
  std::vector<std::string_view> lines = tui::SplitLines(screen);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(tui::Width(lines[2]), 26) << screen;
}

TEST_F(WelcomeTest, ViewRules) {
  // 1. Before the first size: nothing.
  EXPECT_EQ(view.View(), "");
  // 2. Loading.
  (void)view.Update(tui::WindowSizeMsg{40, 8});
  EXPECT_EQ(TrimLineEnds(view.View()),
            "Tavik TUI\n"
            "\n"
            "╭────────────────────────────────────╮\n"
            "│ ⣾  Discovering projects...         │\n"
            "╰────────────────────────────────────╯\n"
            "\n"
            "\n");
  // 3. A failed discovery, as exact bytes.
  app.failure = base::Error("projects directory not found: /nowhere");
  (void)view.Update(Answer<messages::ProjectsUpdatedMsg>(view.discoverProjectsCmd()));
  EXPECT_EQ(view.View(),
            "\n  Error: failed to discover projects: projects directory not found: /nowhere\n\n"
            "  Press r to retry\n");
  // 4. The list.
  app.failure.reset();
  EXPECT_TRUE(view.Update(Key("r")));
  EXPECT_TRUE(view.Loading());
  (void)view.Update(tui::WindowSizeMsg{100, 22});
  domain::Project heat = project("Heat");
  heat.GitRepo = true;
  heat.GitChangedFiles = 1;
  (void)view.Update(messages::ProjectsUpdatedMsg{{heat, project("Frost")}, std::nullopt});
  EXPECT_EQ(TrimLineEnds(view.View()),
            "Tavik Projects\n"
            "\n"
            "Open an existing project or create one from a screenplay file.\n"
            "Active AI: provider default, model default\n"
            "\n"
            "  Projects (2)\n"
            "\n"
            "\n"
            "  2 items\n"
            "\n"
            "│ Heat\n"
            "│ parsed:complete  ingested:pending  analyzed:pending  |  scenes:0  chars:0  "
            "locations:0\n"
            "│ 1 file  local-only\n"
            "\n"
            "\n"
            "  •○\n"
            "\n"
            "  ↑/k up • ↓/j down • / filter • enter open • c create • d delete • g settings • "
            "r refresh\n"
            "  ? more\n"
            "\n"
            "c create new project  |  d delete project  |  g settings  |  ctrl+l console  |  "
            "enter open project\n"
            "r refresh  |  q quit");
}

// Without tavik-tools the warning stays on the line above the list, through
// refreshes, cut to the terminal's width; the frame still fits.
TEST_F(WelcomeTest, TheToolWarningStaysAboveTheList) {
  app.warning = "Warning: tavik-tools not found: put tavik-tools on PATH or set tavik_tools_path "
                "in /home/ana/.config/tavik-tui/config.json";
  struct Case {
    int w, h;
    std::string line;
  } cases[] = {
      {140, 22, app.warning},
      {30, 22, "Warning: tavik-tools not found"},
      {100, 22, app.warning.substr(0, 100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Listed({project("Heat")}, c.w, c.h);
    for (int pass = 0; pass < 2; ++pass) {
      std::string screen = TrimLineEnds(view.View());
      std::vector<std::string_view> lines = tui::SplitLines(screen);
      EXPECT_LE(lines.size(), static_cast<size_t>(c.h)) << screen;
      auto at = std::find(lines.begin(), lines.end(), c.line);
      ASSERT_NE(at, lines.end()) << screen;
      ASSERT_NE(at + 1, lines.end());
      EXPECT_EQ(*(at + 1), "  Projects (1)") << screen;
      // A refresh and its result keep it.
      EXPECT_TRUE(view.Update(Key("r")));
      (void)view.Update(Answer<messages::ProjectsUpdatedMsg>(view.discoverProjectsCmd()));
    }
  }
  // With the tool there, no such line.
  app.warning.clear();
  EXPECT_THAT(view.View(), ::testing::Not(HasSubstr("tavik-tools")));
}

TEST_F(WelcomeTest, DiscoveryResults) {
  Listed({project("A"), project("B"), project("C")});
  EXPECT_FALSE(view.Loading());
  EXPECT_EQ(view.List().Title(), "Projects (3)");
  ASSERT_EQ(view.List().Items().size(), 3u);
  EXPECT_EQ(view.List().Items()[2].Title, "C");
  // A result asks for a whole new frame: discovery may have written
  // warnings over the screen.
  tui::Cmd after = view.Update(messages::ProjectsUpdatedMsg{{project("A")}, std::nullopt});
  ASSERT_TRUE(after);
  EXPECT_NE(after().As<tui::RepaintMsg>(), nullptr);

  // A failed rediscovery keeps the list behind the error screen.
  app.failure = base::Error("boom");
  (void)view.Update(Answer<messages::ProjectsUpdatedMsg>(view.discoverProjectsCmd()));
  EXPECT_EQ(view.List().Items().size(), 1u);
  EXPECT_THAT(view.View(), HasSubstr("Error: failed to discover projects: boom"));
}

TEST_F(WelcomeTest, TheSpinnerRunsOnlyWhileLoading) {
  (void)view.Update(tui::WindowSizeMsg{80, 30});
  // Init: the spinner's first tick and the discovery, as one batch.
  tui::Msg init = view.Init()();
  const auto* batch = init.As<tui::BatchMsg>();
  ASSERT_NE(batch, nullptr);
  ASSERT_EQ(batch->Cmds.size(), 2u);
  auto tick = Answer<tui::SpinnerTickMsg>(batch->Cmds[0]);
  EXPECT_TRUE(view.Update(tick));  // the next tick
  EXPECT_THAT(view.View(), HasSubstr("⣽  Discovering projects..."));
  (void)view.Update(Answer<messages::ProjectsUpdatedMsg>(batch->Cmds[1]));
  tick.Tag++;
  EXPECT_FALSE(view.Update(tick));
}

TEST_F(WelcomeTest, KeysWhileLoadingAreIgnored) {
  (void)view.Update(tui::WindowSizeMsg{80, 30});
  for (const char* k : {"c", "d", "g", "r", "enter", "/", "down"}) {
    EXPECT_FALSE(view.Update(Key(k))) << k;
  }
  EXPECT_TRUE(view.Loading());
}

TEST_F(WelcomeTest, NavigationKeys) {
  Listed({project("A"), project("B")});
  auto change = Answer<messages::ViewChangeMsg>(view.Update(Key("c")));
  EXPECT_EQ(change.ViewName, "import");
  auto* opts = std::get_if<messages::ImportStartOptions>(&change.Data);
  ASSERT_NE(opts, nullptr);
  EXPECT_TRUE(opts->OpenNativeFilePicker);

  change = Answer<messages::ViewChangeMsg>(view.Update(Key("g")));
  EXPECT_EQ(change.ViewName, "settings");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(change.Data));

  (void)view.Update(Key("down"));
  change = Answer<messages::ViewChangeMsg>(view.Update(Key("enter")));
  EXPECT_EQ(change.ViewName, "project");
  auto* p = std::get_if<domain::Project>(&change.Data);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Title, "B");
}

TEST_F(WelcomeTest, FilterTakesTheKeysWhileTyped) {
  Listed({project("Alpha"), project("Beta"), project("Gamma")});
  EXPECT_FALSE(view.EditingText());
  (void)view.Update(Key("/"));
  EXPECT_TRUE(view.EditingText());
  // The view's own letters ("g" settings) are typed.
  for (const char* k : {"g", "a", "m"}) EXPECT_FALSE(view.Update(Key(k))) << k;
  ASSERT_EQ(view.List().VisibleItems().size(), 1u);
  EXPECT_EQ(view.List().VisibleItems()[0]->Title, "Gamma");
  EXPECT_THAT(view.View(), HasSubstr("enter apply filter  |  esc clear filter  |  "
                                     "ctrl+l console  |  ctrl+c quit"));
  EXPECT_THAT(view.View(), Not(HasSubstr("q quit")));
  (void)view.Update(Key("enter"));  // applies the filter
  EXPECT_FALSE(view.EditingText());
  EXPECT_THAT(view.View(), HasSubstr("r refresh  |  q quit"));
  auto change = Answer<messages::ViewChangeMsg>(view.Update(Key("enter")));
  EXPECT_EQ(std::get<domain::Project>(change.Data).Title, "Gamma");
}

TEST_F(WelcomeTest, PackagesThatShareATitleShowTheirDirectory) {
  auto at = [](const std::string& title, const std::string& dir) {
    domain::Project p = project(title);
    p.Path = "/projects/" + dir;
    return p;
  };
  Listed({at("Cyber Bob", "Cyber_Bob.zezi"), at("Heat", "Heat.zezi"),
          at("Cyber Bob", "Cyber_Bob_1.zezi")});
  std::vector<std::string> titles, filters;
  for (const tui::ListItem& item : view.List().Items()) {
    titles.push_back(item.Title + item.TitleSuffix);
    filters.push_back(item.FilterValue());
  }
  EXPECT_THAT(titles, ::testing::ElementsAre("Cyber Bob (Cyber_Bob.zezi)", "Heat",
                                             "Cyber Bob (Cyber_Bob_1.zezi)"));
  EXPECT_THAT(filters, ::testing::ElementsAre("Cyber Bob", "Heat", "Cyber Bob"));
  (void)view.Update(Key("end"));
  (void)view.Update(Key("d"));
  EXPECT_THAT(view.View(), HasSubstr("Delete 'Cyber Bob' (Cyber_Bob_1.zezi)? y confirm"));
  (void)view.Update(Key("n"));
  (void)view.Update(Key("home"));
  (void)view.Update(Key("down"));
  (void)view.Update(Key("d"));
  EXPECT_THAT(view.View(), HasSubstr("Delete 'Heat' (Heat.zezi)? y confirm"));
}

// Two packages of one long title: the list keeps each directory name whole
// and shortens the title; the delete question names the directory whole and
// cuts the title in its middle. At 140 columns everything fits.
TEST_F(WelcomeTest, ALongSharedTitleGivesWayToTheDirectoryName) {
  const std::string title = "BOB THE CYBER PAWN AND HIS CYBER CLOUD BOSS THING: EPISODE 2";
  auto at = [&](const std::string& dir) {
    domain::Project p = project(title);
    p.Path = "/projects/" + dir;
    return p;
  };
  const std::string first = "BOB_THE_CYBER_PAWN_EPISODE_2.zezi";
  const std::string second = "BOB_THE_CYBER_PAWN_EPISODE_2_1.zezi";
  // The title line of each item, and the delete question of each.
  auto rows = [](const std::string& screen, std::string_view mark) {
    std::vector<std::string> out;
    const std::string plain = tui::StripAnsi(screen);
    for (std::string_view line : tui::SplitLines(plain)) {
      if (line.find(mark) != std::string_view::npos) {
        out.emplace_back(line.substr(0, line.find_last_not_of(' ') + 1));
      }
    }
    return out;
  };
  struct Case {
    int width;
    std::vector<std::string> items;
    std::string question1, question2;
  } cases[] = {
      {80,
       {"│ BOB THE CYBER PAWN AND HIS CYBER CLOU… (BOB_THE_CYBER_PAWN_EPISODE_2.zezi)",
        "  BOB THE CYBER PAWN AND HIS CYBER CL… (BOB_THE_CYBER_PAWN_EPISODE_2_1.zezi)"},
       "Delete 'BOB THE CYBE…: EPISODE 2' (BOB_THE_CYBER_PAWN_EPISODE_2.zezi)? y confirm",
       "Delete 'BOB THE CYB… EPISODE 2' (BOB_THE_CYBER_PAWN_EPISODE_2_1.zezi)? y confirm"},
      {140,
       {"│ " + title + " (" + first + ")", "  " + title + " (" + second + ")"},
       "Delete '" + title + "' (" + first + ")? y confirm  |  n cancel  |  q quit",
       "Delete '" + title + "' (" + second + ")? y confirm  |  n cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Model v{app};
    app.found = {at(first), at(second)};
    (void)v.Update(tui::WindowSizeMsg{c.width, 30});
    (void)v.Update(Answer<messages::ProjectsUpdatedMsg>(v.discoverProjectsCmd()));
    EXPECT_EQ(rows(v.View(), "BOB THE"), c.items);
    (void)v.Update(Key("d"));
    EXPECT_EQ(rows(v.View(), "Delete '"), std::vector<std::string>{c.question1});
    EXPECT_EQ(tui::testing::HelpFits(v.View(), c.width, 30, {"y confirm", "n cancel", "q quit"}),
              "");
    (void)v.Update(Key("n"));
    (void)v.Update(Key("down"));
    (void)v.Update(Key("d"));
    EXPECT_EQ(rows(v.View(), "Delete '"), std::vector<std::string>{c.question2});
  }
  // A directory name wider than the line on its own is cut in its middle;
  // its start and its end stay.
  const std::string huge = std::string(100, 'D') + "_end.zezi";
  Listed({at(huge), at(first)}, 80, 30);
  (void)view.Update(Key("d"));
  std::vector<std::string> question = rows(view.View(), "Delete '");
  ASSERT_EQ(question.size(), 1u);
  EXPECT_EQ(tui::Width(question[0]), 80);
  EXPECT_THAT(question[0], ::testing::StartsWith("Delete '…' (DDDD"));
  EXPECT_THAT(question[0], ::testing::EndsWith("D_end.zezi)? y confirm"));
}

TEST_F(WelcomeTest, DeleteQuestion) {
  // "d" on an empty list asks nothing.
  Listed({});
  EXPECT_FALSE(view.Update(Key("d")));
  EXPECT_FALSE(view.DeleteConfirm());

  Listed({project("A"), project("B")});
  struct Case {
    std::string answer;
    bool deletes;
  } cases[] = {{"y", true}, {"enter", true}, {"n", false}, {"esc", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_FALSE(view.Update(Key("d")));
    ASSERT_TRUE(view.DeleteConfirm());
    EXPECT_THAT(view.View(),
                HasSubstr("Delete 'A' (A.zezi)? y confirm  |  n cancel  |  q quit"));
    // Every other key is ignored while the question is shown.
    for (const char* k : {"c", "g", "r", "d", "down", "/", "x"}) {
      EXPECT_FALSE(view.Update(Key(k))) << k;
    }
    EXPECT_TRUE(view.DeleteConfirm());
    EXPECT_EQ(view.List().Index(), 0);
    tui::Cmd cmd = view.Update(Key(c.answer));
    EXPECT_FALSE(view.DeleteConfirm());
    if (c.deletes) {
      auto deleted = Answer<projectDeletedMsg>(cmd);
      EXPECT_EQ(deleted.path, "/projects/A.zezi");
      ASSERT_TRUE(deleted.err);  // no such directory here
      EXPECT_EQ(Status(), "");
    } else {
      EXPECT_FALSE(cmd);
      EXPECT_EQ(Status(), "Delete cancelled");
    }
  }
}

// Every help line fits the terminal, wraps between its entries and keeps
// them all, "q quit" included, in every state of the view.
TEST_F(WelcomeTest, HelpLinesFitAndKeepEveryEntry) {
  const std::vector<std::string> listed = {
      "c create new project", "d delete project", "g settings", "ctrl+l console",
      "enter open project",   "r refresh",        "q quit",     "enter open",
      "? more"};
  const std::string longTitle(150, 'T');
  for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    app.found = {project("Heat"), project(longTitle), project("Frost")};
    Model v{app};
    (void)v.Update(tui::WindowSizeMsg{w, h});
    (void)v.Update(Answer<messages::ProjectsUpdatedMsg>(v.discoverProjectsCmd()));
    EXPECT_EQ(tui::testing::HelpFits(v.View(), w, h, listed), "");

    (void)v.Update(Key("down"));
    (void)v.Update(Key("d"));
    ASSERT_TRUE(v.DeleteConfirm());
    // A title too long for the line gives way to the keys.
    EXPECT_EQ(tui::testing::HelpFits(v.View(), w, h, {"y confirm", "n cancel", "q quit"}), "");
    // Its directory name, as long, is cut in its middle.
    EXPECT_THAT(v.View(), HasSubstr("Delete '…' (TTTT"));
    (void)v.Update(Key("n"));

    (void)v.Update(Key("/"));
    EXPECT_EQ(tui::testing::HelpFits(v.View(), w, h,
                                     {"enter apply filter", "esc clear filter", "ctrl+l console",
                                      "ctrl+c quit"}),
              "");
  }
}

// "?" lists only keys that do what it says: "g" opens the settings here, so
// the list goes to its start on home alone; enter opens and q quits.
TEST_F(WelcomeTest, FullHelpListsTheKeysAsTheyAct) {
  Listed({project("A"), project("B"), project("C")}, 80, 24);
  (void)view.Update(Key("?"));
  const std::string screen = tui::StripAnsi(view.View());
  EXPECT_THAT(screen, Not(HasSubstr("g/home")));
  EXPECT_THAT(screen, HasSubstr("home     go to start"));
  // The view's own help line gives the full help its rows: the full help
  // names the same keys.
  for (const char* entry : {"g      settings", "enter  open", "q      quit", "ctrl+l console",
                            "c      create", "d      delete", "r      refresh"}) {
    EXPECT_THAT(screen, HasSubstr(entry));
  }
  EXPECT_EQ(tui::testing::HelpFits(screen, 80, 24, {"? close help"}), "");
  (void)view.Update(Key("?"));
  (void)view.Update(Key("end"));
  EXPECT_EQ(view.List().Index(), 2);
  (void)view.Update(Key("home"));
  EXPECT_EQ(view.List().Index(), 0);
  EXPECT_EQ(Answer<messages::ViewChangeMsg>(view.Update(Key("g"))).ViewName, "settings");
}

TEST_F(WelcomeTest, DeleteResults) {
  testkit::TempDir dir;
  testkit::WriteFile(dir.Sub("a.zezi/manifest.json"), "{}");
  testkit::WriteFile(dir.Sub("notes/manifest.json"), "{}");
  Listed({project("a", dir.Sub("a.zezi")), project("notes", dir.Sub("notes"))});

  // A refused path: the list stays, the error is the status line.
  (void)view.Update(Key("down"));
  (void)view.Update(Key("d"));
  (void)view.Update(Answer<projectDeletedMsg>(view.Update(Key("y"))));
  EXPECT_FALSE(view.Loading());
  EXPECT_EQ(Status(), "error: refusing to delete non-project path: " + dir.Sub("notes"));
  EXPECT_EQ(view.List().Items().size(), 2u);
  EXPECT_TRUE(fs::exists(dir.Sub("notes")));

  // A deleted package: loading until the new list, then the status line.
  (void)view.Update(Key("up"));
  (void)view.Update(Key("d"));
  tui::Cmd rediscover = view.Update(Answer<projectDeletedMsg>(view.Update(Key("y"))));
  EXPECT_TRUE(rediscover);
  EXPECT_TRUE(view.Loading());
  EXPECT_FALSE(fs::exists(dir.Sub("a.zezi")));
  EXPECT_THAT(view.View(), HasSubstr("Discovering projects..."));
  app.found = {project("notes", dir.Sub("notes"))};
  (void)view.Update(Answer<messages::ProjectsUpdatedMsg>(view.discoverProjectsCmd()));
  EXPECT_EQ(Status(), "Deleted project: a.zezi");
  EXPECT_EQ(view.List().Title(), "Projects (1)");
  // "r" clears the status line.
  (void)view.Update(Key("r"));
  EXPECT_EQ(Status(), "");
}

// gitAnswer: the git facts a listing's answer asked for, among the
// commands `cmd` batches; nullopt when none does.
std::optional<gitStatusMsg> gitAnswer(const tui::Cmd& cmd) {
  if (!cmd) return std::nullopt;
  tui::Msg msg = cmd();
  if (const auto* git = msg.As<gitStatusMsg>()) return *git;
  if (const auto* batch = msg.As<tui::BatchMsg>()) {
    for (const tui::Cmd& c : batch->Cmds) {
      if (std::optional<gitStatusMsg> git = gitAnswer(c)) return git;
    }
  }
  return std::nullopt;
}

// The list comes before git has answered; the git facts follow in a second
// answer, and a package whose git hangs says so in place of its counts.
TEST_F(WelcomeTest, TheListComesFirstAndGitFollows) {
  app.gitLoader = true;
  app.gitChanged = 3;
  app.hangs = "/projects/Hang.zezi";
  std::vector<domain::Project> found = {project("Fine"), project("Hang")};
  for (domain::Project& p : found) {
    p.GitRepo = true;
    p.GitPending = true;
  }
  app.found = found;
  (void)view.Update(tui::WindowSizeMsg{100, 30});
  tui::Cmd git = view.Update(Answer<messages::ProjectsUpdatedMsg>(view.discoverProjectsCmd()));
  EXPECT_FALSE(view.Loading());
  std::string screen = view.View();
  EXPECT_THAT(screen, HasSubstr("Projects (2)"));
  EXPECT_THAT(screen, Not(HasSubstr("no changes")));
  std::optional<gitStatusMsg> asked = gitAnswer(git);
  ASSERT_TRUE(asked);
  gitStatusMsg answer = *asked;
  (void)view.Update(answer);
  screen = view.View();
  EXPECT_THAT(screen, HasSubstr("3 files  local-only"));
  EXPECT_THAT(screen, HasSubstr("git status unavailable (timed out)"));

  // A new listing shows the facts known so far until its own git answers;
  // the answer of the listing before it is dropped.
  app.gitChanged = 5;
  tui::Cmd again = view.Update(Answer<messages::ProjectsUpdatedMsg>(view.discoverProjectsCmd()));
  EXPECT_THAT(view.View(), HasSubstr("3 files  local-only"));
  gitStatusMsg stale = answer;
  stale.projects[0].GitChangedFiles = 9;
  (void)view.Update(stale);
  EXPECT_THAT(view.View(), Not(HasSubstr("9 files")));
  std::optional<gitStatusMsg> second = gitAnswer(again);
  ASSERT_TRUE(second);
  (void)view.Update(*second);
  EXPECT_THAT(view.View(), HasSubstr("5 files  local-only"));
}

}  // namespace
}  // namespace workbench::views::welcome

namespace workbench::views::welcome {
namespace {

using projects::testing::HoldDaemonLock;

// A package whose daemon lock a live process holds is not offered for
// deletion: "d" says who holds it instead of asking, and a delete asked
// before the package was opened elsewhere is refused the same way. Nothing
// is deleted; once the lock is free the question comes back.
TEST_F(WelcomeTest, APackageHeldByALiveDaemonIsNotDeleted) {
  testkit::TempDir dir;
  const std::string pkg = dir.Sub("Open Package.zezi");
  testkit::WriteFile(pkg + "/manifest.json", "{}");
  const std::string pid = std::to_string(::getpid());
  const std::string refusal = "refusing to delete open project: " + pkg +
                              ". The package is held by process " + pid +
                              " (another tavik-vesk daemon). Close the program that runs it, or "
                              "run \"kill " +
                              pid + "\", to free the package.";
  for (auto [w, h] : {std::pair{80, 24}, std::pair{140, 40}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Listed({project("Open", pkg), project("Other")}, w, h);
    {
      base::Fd held = HoldDaemonLock(pkg);
      EXPECT_FALSE(view.Update(Key("d")));
      EXPECT_FALSE(view.DeleteConfirm());
      EXPECT_EQ(Status(), "error: " + refusal);
      // The refusal is wrapped, not cut, and the frame still fits with its
      // help line.
      const std::string screen = view.View();
      // Its words, each run of blanks and line ends as one blank.
      std::string words;
      for (char c : tui::StripAnsi(screen)) {
        if (c == '\n') c = ' ';
        if (c != ' ' || (!words.empty() && words.back() != ' ')) words += c;
      }
      for (const std::string& part :
           {std::string("refusing to delete open project:"), "process " + pid,
            "\"kill " + pid + "\"", std::string("to free the package.")}) {
        EXPECT_THAT(words, HasSubstr(part)) << screen;
      }
      EXPECT_EQ(tui::testing::HelpFits(screen, w, h, {"d delete project", "q quit"}), "");
      EXPECT_TRUE(fs::exists(pkg + "/manifest.json"));
    }
    // Free again: the question is asked; the package is opened elsewhere
    // while it is shown, and the answer is refused.
    EXPECT_FALSE(view.Update(Key("d")));
    ASSERT_TRUE(view.DeleteConfirm());
    {
      base::Fd held = HoldDaemonLock(pkg);
      (void)view.Update(Answer<projectDeletedMsg>(view.Update(Key("y"))));
    }
    EXPECT_EQ(Status(), "error: " + refusal);
    EXPECT_FALSE(view.Loading());
    EXPECT_TRUE(fs::exists(pkg + "/manifest.json"));
    (void)view.Update(Key("r"));
  }
}

}  // namespace
}  // namespace workbench::views::welcome
