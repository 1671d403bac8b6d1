// The welcome view: the start screen and the one every other view returns
// to. It lists the project packages of the projects directory with their
// processing and git status; from it the user opens a project, starts an
// import, opens the settings, refreshes the list or deletes a package.
//
// The application model keeps one welcome view for the whole run and runs
// Init on every return to it: the list is rediscovered in the background
// while the old one stays on screen. Only the first discovery, "r" and a
// successful delete show the loading screen until their result arrives.
//
// Thread safety: UI thread only. Discovery and deletion run as commands that
// own what they use; a discovery still running when the view goes is asked
// to stop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/errors.h"
#include "internal/domain/project.h"
#include "internal/views/welcome/app_model.h"
#include "tui/list.h"
#include "tui/runtime.h"
#include "tui/spinner.h"

namespace workbench::views::welcome {

// gitStatusMsg: the git facts of the packages of one listing, numbered like
// the listing that asked for them.
struct gitStatusMsg {
  uint64_t generation = 0;
  std::vector<domain::Project> projects;
};

// projectDeletedMsg: the result of a delete command.
struct projectDeletedMsg {
  std::string path;
  std::optional<base::Error> err;
};

// statusValue: "complete" (success colour) or "pending" (muted).
std::string statusValue(bool flag);
// gitStatusLine: the package's git state as parts joined by two blanks:
// "3 files  ahead 2  behind 1  +10  -3", "no changes  local-only",
// "no git repo"; "git status unavailable (timed out)" when git did not
// answer; empty while the facts are still being read.
std::string gitStatusLine(const domain::Project& project);
// projectItem: the list item of one package: its title (stripped of control
// sequences; also what the filter matches) and a two-line description, the
// second led by the package file that could not be read, if any. With
// `showDir` the title is followed by the package's directory name, as
// "Title (Dir.zezi)", so packages that share a title can be told apart; the
// directory name is the item's title suffix, kept whole on a narrow line.
tui::ListItem projectItem(const domain::Project& project, bool showDir = false);

// deleteProjectPath: removes one package directory with everything in it.
// Only a path that names a directory ending in ".zezi" (exact case) is
// removed; a link is removed itself, never followed. Errors, in the order
// checked: "project path is empty"; "refusing to delete non-project path:
// <path>" (also for a path with white space around it, which could
// otherwise name a sibling); "project not found: <cause>"; "project path is
// not a directory: <path>"; projects::OpenPackageRefusal's ("refusing to
// delete open project: <path>. " and who holds it); "failed to delete
// project: <cause>".
base::Status deleteProjectPath(const std::string& path);

class Model : public tui::Model {
 public:
  // New: the view, loading, with an empty list titled "Projects".
  static base::Result<std::unique_ptr<Model>> New(AppModel& appModel);
  explicit Model(AppModel& appModel);
  ~Model() override;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // Init: the spinner's first tick and a discovery, as one batch.
  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;
  // EditingText: the list's filter is being typed.
  bool EditingText() const override { return list_.SettingFilter(); }

  // activeAIConfigLabel: "provider <p>, model <m>" of the configuration in
  // use, the provider's default model filled in.
  std::string activeAIConfigLabel() const;
  // discoverProjectsCmd: one discovery, answered by ProjectsUpdatedMsg.
  tui::Cmd discoverProjectsCmd() const;
  // deleteProjectCmd: deleteProjectPath(path), answered by projectDeletedMsg.
  static tui::Cmd deleteProjectCmd(std::string path);

  // Read access for tests and the application model.
  bool Loading() const { return loading_; }
  bool DeleteConfirm() const { return deleteConfirm_; }
  const std::string& StatusMessage() const { return statusMessage_; }
  bool StatusError() const { return statusError_; }
  const tui::List& List() const { return list_; }
  const std::vector<domain::Project>& Projects() const { return projects_; }

 private:
  // selectedProject: the project under the list's cursor, or null.
  const domain::Project* selectedProject() const;
  tui::Cmd update(const tui::Msg& msg);
  tui::Cmd handleKey(const tui::KeyMsg& key, const tui::Msg& msg, bool& done);
  tui::Cmd startDiscovery();
  // listed: takes a new listing; the git facts it left for later are asked
  // for (the answer's command), those known from the last listing shown
  // meanwhile.
  tui::Cmd listed(std::vector<domain::Project> projects);
  // showProjects: the list's items from projects_; packages that show the
  // same title also show their directory.
  void showProjects();
  // helpText: the view's help line for its state, wrapped between entries
  // at the terminal's width; "" while the list's full help shows.
  std::string helpText() const;
  // statusText: the status line, cleaned and wrapped at the terminal's
  // width, at most four lines (the last cut with "…" when more were left).
  // statusLines: its height, 1 when empty.
  std::string statusText() const;
  int statusLines() const;
  // fitList: sizes the list to what the rest of the screen leaves it.
  void fitList();

  AppModel* appModel_;
  std::vector<domain::Project> projects_;
  tui::List list_;
  tui::Spinner spinner_;
  bool loading_ = true;
  std::optional<base::Error> lastError_;
  bool ready_ = false;
  int width_ = 0;
  int height_ = 0;
  std::stop_source stop_;  // ends a running discovery when the view goes
  // Ends the git reading of the latest listing: on "r", a newer listing or
  // the view's end.
  std::stop_source gitStop_;
  uint64_t gitGeneration_ = 0;  // of the latest listing; older answers are dropped
  bool deleteConfirm_ = false;
  domain::Project deleteTarget_;
  // The question's title and directory name, cleaned once when asked.
  std::string deleteTitle_;
  std::string deleteDir_;
  std::string deletingPath_;
  std::string statusMessage_;
  bool statusError_ = false;
};

}  // namespace workbench::views::welcome
