#include "internal/views/welcome/model.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/heap.h"
#include "base/paths.h"
#include "base/text.h"
#include "internal/config/config.h"
#include "internal/messages/messages.h"
#include "internal/projects/lock_holder.h"
#include "internal/styles/styles.h"
#include "internal/views/welcome/keys.h"
#include "tui/ansi.h"
#include "tui/help.h"
#include "tui/style.h"

namespace workbench::views::welcome {
namespace {

const std::vector<std::string> kHelp = {
    "c create new project", "d delete project",   "g settings", "ctrl+l console",
    "enter open project",   "r refresh",          "q quit"};
// While the filter is typed its letters are typed, so only these keys act.
const std::vector<std::string> kFilterHelp = {"enter apply filter", "esc clear filter",
                                              "ctrl+l console", "ctrl+c quit"};

tui::Style colored(const tui::AdaptiveColor& c) { return tui::Style().Foreground(c); }

tui::Cmd viewChange(messages::ViewChangeMsg change) {
  return [change = std::move(change)] { return tui::Msg(change); };
}

// extension: Go's filepath.Ext: from the last "." of the last element.
std::string_view extension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

// kMaxStatusLines: the most lines the status line wraps to; the list gives
// them up.
constexpr size_t kMaxStatusLines = 4;

}  // namespace

std::string statusValue(bool flag) {
  return flag ? colored(styles::ColorSuccess).Render("complete")
              : colored(styles::ColorMuted).Render("pending");
}

std::string gitStatusLine(const domain::Project& p) {
  if (!p.GitRepo) return styles::MutedStyle.Render("no git repo");
  if (!p.GitUnavailable.empty()) {
    // The reason may name a path a package's configuration gave.
    return styles::MutedStyle.Render("git status unavailable (" +
                                     tui::StripControls(p.GitUnavailable) + ")");
  }
  if (p.GitPending) return "";
  std::vector<std::string> parts;
  parts.push_back(styles::MutedStyle.Render(p.GitChangedFiles == 0   ? std::string("no changes")
                                            : p.GitChangedFiles == 1 ? std::string("1 file")
                                                                     : std::to_string(p.GitChangedFiles) + " files"));
  if (p.GitHasRemote && p.GitHasUpstream) {
    if (p.GitAheadCount > 0) {
      parts.push_back(colored(styles::ColorSuccess).Render("ahead " + std::to_string(p.GitAheadCount)));
    }
    if (p.GitBehindCount > 0) {
      parts.push_back(colored(styles::ColorError).Render("behind " + std::to_string(p.GitBehindCount)));
    }
    if (p.GitAheadCount == 0 && p.GitBehindCount == 0) {
      parts.push_back(styles::MutedStyle.Render("synced"));
    }
  } else if (p.GitHasRemote) {
    parts.push_back(styles::MutedStyle.Render("no-upstream"));
  } else {
    parts.push_back(styles::MutedStyle.Render("local-only"));
  }
  if (p.GitAddedCount > 0) {
    parts.push_back(colored(styles::ColorSuccess).Render("+" + std::to_string(p.GitAddedCount)));
  }
  if (p.GitDeletedCount > 0) {
    parts.push_back(colored(styles::ColorError).Render("-" + std::to_string(p.GitDeletedCount)));
  }
  std::string line;
  for (size_t i = 0; i < parts.size(); ++i) line += (i > 0 ? "  " : "") + parts[i];
  return line;
}

tui::ListItem projectItem(const domain::Project& p, bool showDir) {
  tui::ListItem item;
  item.Title = tui::StripControls(p.Title);
  // The directory is what tells the package apart: the title gives way to
  // it on a narrow line.
  if (showDir) item.TitleSuffix = " (" + tui::StripControls(base::paths::Base(p.Path)) + ")";
  item.Description = "parsed:" + statusValue(p.Parsed) + "  ingested:" + statusValue(p.Ingested) +
                     "  analyzed:" + statusValue(p.Analyzed) +
                     "  |  scenes:" + std::to_string(p.SceneCount) +
                     "  chars:" + std::to_string(p.CharacterCount) +
                     "  locations:" + std::to_string(p.LocationCount) + "\n";
  if (!p.ReadError.empty()) {
    item.Description += styles::ErrorStyle.Render(tui::StripControls(p.ReadError));
    if (std::string git = gitStatusLine(p); !git.empty()) item.Description += "  " + git;
  } else {
    item.Description += gitStatusLine(p);
  }
  item.Value = p;
  return item;
}

base::Status deleteProjectPath(const std::string& path) {
  std::string_view trimmed = base::text::TrimSpace(path);
  if (trimmed.empty()) return base::Error("project path is empty");
  // A listed "a.zezi " trimmed would name its sibling "a.zezi": a path is
  // deleted only as it was given.
  if (trimmed.size() != path.size() || extension(path) != ".zezi") {
    return base::Error("refusing to delete non-project path: " + path);
  }
  base::Result<base::files::FileInfo> info = base::files::Stat(path);
  if (!info) return base::Error::Wrap("project not found", info.error());
  if (!info->isDir) return base::Error("project path is not a directory: " + path);
  // Deleted under a running daemon the package would vanish from the
  // workbench that has it open, and its daemon would run on in nothing.
  if (std::string inUse = projects::OpenPackageRefusal(path, "delete"); !inUse.empty()) {
    return base::Error(std::move(inUse));
  }
  if (base::Status st = base::files::RemoveAll(path); !st.ok()) {
    return base::Error::Wrap("failed to delete project", st.error());
  }
  return {};
}

base::Result<std::unique_ptr<Model>> Model::New(AppModel& appModel) {
  return std::make_unique<Model>(appModel);
}

Model::Model(AppModel& appModel) : appModel_(&appModel), spinner_(tui::DotSpinner()) {
  spinner_.FrameStyle = colored(styles::ColorPrimary);

  tui::ListDelegate delegate;
  delegate.Height = 3;
  delegate.Spacing = 0;
  delegate.Styles = styles::ListItemLook();
  list_ = tui::List({}, delegate, 0, 0);
  list_.SetTitle("Projects");
  list_.SetShowStatusBar(true);
  list_.SetFilteringEnabled(true);
  list_.SetShowHelp(true);
  list_.Styles.Title = styles::TitleStyle;
  list_.Styles.NoItems = styles::MutedStyle;
  list_.AdditionalShortHelpKeys = keys::ShortHelp();
  list_.AdditionalFullHelpKeys = keys::FullHelp();
  // "g" opens the settings here: the list goes to its start on home only.
  list_.KeyMap.GoToStart = tui::NewBinding({"home"}, "go to start", "home");
}

Model::~Model() {
  stop_.request_stop();
  gitStop_.request_stop();
}

tui::Cmd Model::Init() { return tui::Batch({spinner_.Tick(), discoverProjectsCmd()}); }

tui::Cmd Model::discoverProjectsCmd() const {
  return [load = appModel_->GetProjects(), stop = stop_.get_token()]() -> tui::Msg {
    base::Result<std::vector<domain::Project>> found = load(stop);
    if (!found) {
      return messages::ProjectsUpdatedMsg{
          {}, base::Error::Wrap("failed to discover projects", found.error())};
    }
    return messages::ProjectsUpdatedMsg{std::move(*found), std::nullopt};
  };
}

tui::Cmd Model::deleteProjectCmd(std::string path) {
  return [path = std::move(path)]() -> tui::Msg {
    base::Status st = deleteProjectPath(path);
    return projectDeletedMsg{path, st.ok() ? std::nullopt : std::optional(st.error())};
  };
}

tui::Cmd Model::startDiscovery() { return tui::Batch({spinner_.Tick(), discoverProjectsCmd()}); }

tui::Cmd Model::listed(std::vector<domain::Project> projects) {
  // The git runs of the listing before are of no use any more.
  gitStop_.request_stop();
  gitStop_ = std::stop_source();
  ++gitGeneration_;
  std::vector<domain::Project> toRead = projects;
  bool pending = false;
  for (domain::Project& p : projects) {
    if (!p.GitPending) continue;
    pending = true;
    // Until its git answers again, a package shows what it showed before.
    for (const domain::Project& old : projects_) {
      if (old.Path != p.Path || old.GitPending || !old.GitRepo) continue;
      p.GitHasRemote = old.GitHasRemote;
      p.GitHasUpstream = old.GitHasUpstream;
      p.GitAheadCount = old.GitAheadCount;
      p.GitBehindCount = old.GitBehindCount;
      p.GitChangedFiles = old.GitChangedFiles;
      p.GitAddedCount = old.GitAddedCount;
      p.GitDeletedCount = old.GitDeletedCount;
      p.GitUnavailable = old.GitUnavailable;
      p.GitPending = false;
    }
  }
  projects_ = std::move(projects);
  showProjects();
  GitStatusLoader load = appModel_->GetGitStatus();
  if (!pending || !load) return {};
  return [load = std::move(load), stop = gitStop_.get_token(), generation = gitGeneration_,
          toRead = std::move(toRead)]() mutable -> tui::Msg {
    return gitStatusMsg{generation, load(stop, std::move(toRead))};
  };
}

void Model::showProjects() {
  // Titles are counted once per listing, not compared pairwise: a key never
  // waits for this.
  std::vector<std::string> titles;
  titles.reserve(projects_.size());
  std::unordered_map<std::string_view, int> shown;
  for (const domain::Project& p : projects_) titles.push_back(tui::StripControls(p.Title));
  for (const std::string& t : titles) ++shown[t];
  std::vector<tui::ListItem> items;
  items.reserve(projects_.size());
  for (size_t i = 0; i < projects_.size(); ++i) {
    items.push_back(projectItem(projects_[i], shown[titles[i]] > 1));
  }
  list_.SetItems(std::move(items));
  list_.SetTitle("Projects (" + std::to_string(projects_.size()) + ")");
}

const domain::Project* Model::selectedProject() const {
  const tui::ListItem* item = list_.SelectedItem();
  return item == nullptr ? nullptr : std::any_cast<domain::Project>(&item->Value);
}

std::string Model::activeAIConfigLabel() const {
  return config::ActiveAIConfigLabel(appModel_->GetConfig().get());
}

tui::Cmd Model::Update(const tui::Msg& msg) {
  tui::Cmd cmd = update(msg);
  // The help line may have changed its height (a question, the filter):
  // the list gives up the rows it takes.
  if (ready_) fitList();
  return cmd;
}

std::string Model::helpText() const {
  if (deleteConfirm_) {
    // Packages may share a title: the question names the directory too,
    // whole, and the title gives way (its middle first, since titles of one
    // series differ at their ends), so the question and its first key share
    // a line. Only a directory name wider than the line alone is cut, in
    // its middle.
    std::string title = deleteTitle_;
    std::string dir = deleteDir_;
    if (width_ > 0) {
      const int room = width_ - tui::Width("Delete '' ()? y confirm");
      const int dirWidth = tui::Width(dir);
      if (dirWidth + 1 > room) {
        title = "…";
        dir = tui::TruncateMiddle(dir, std::max(1, room - 1));
      } else if (tui::Width(title) + dirWidth > room) {
        title = tui::TruncateMiddle(title, room - dirWidth);
      }
    }
    // "q" still quits the workbench while the question is asked.
    return tui::HelpLines(
        {"Delete '" + title + "' (" + dir + ")? y confirm", "n cancel", "q quit"}, width_);
  }
  if (EditingText()) return tui::HelpLines(kFilterHelp, width_);
  // The list's full help names every key of this line and more: the line
  // gives it its rows.
  if (list_.ShowHelp() && list_.FullHelpShown()) return "";
  return tui::HelpLines(kHelp, width_);
}

std::string Model::statusText() const {
  std::string text = tui::StripControls(statusMessage_);
  if (width_ <= 0) return text;
  // A refusal names a path and what to do about it: wrapped, not cut at the
  // screen's edge.
  const std::string wrapped = tui::Wrap(text, width_);
  const std::vector<std::string_view> lines = tui::SplitLines(wrapped);
  std::string out;
  for (size_t i = 0; i < lines.size() && i < kMaxStatusLines; ++i) {
    if (i > 0) out += "\n";
    const bool cut = i + 1 == kMaxStatusLines && lines.size() > kMaxStatusLines;
    out += cut ? tui::TruncateLine(lines[i], std::max(1, width_ - 2)) + " …" : std::string(lines[i]);
  }
  return out;
}

int Model::statusLines() const {
  return statusMessage_.empty() ? 1 : std::max(1, tui::Height(statusText()));
}

void Model::fitList() {
  const int warning = appModel_->GetToolWarning().empty() ? 0 : 1;
  list_.SetShowHelp(true);
  for (int pass = 0; pass < 2; ++pass) {
    // Besides the list: five rows of text and margins, the tool warning
    // when there is one, and the help line's margin and lines.
    const std::string help = helpText();
    const int rows = std::max(8, height_ - 5 - warning - (statusLines() - 1) -
                                     (help.empty() ? 0 : 1 + tui::Height(help)));
    list_.SetSize(std::max(20, width_ - 4), rows);
    // On a small terminal the list's own help, wrapped, would push the
    // frame past the terminal's last line: it gives way to the view's help
    // line, which names the keys that matter.
    if (tui::Height(list_.View()) <= rows) return;
    list_.SetShowHelp(false);
  }
}

tui::Cmd Model::update(const tui::Msg& msg) {
  std::vector<tui::Cmd> cmds;
  if (auto* size = msg.As<tui::WindowSizeMsg>()) {
    width_ = size->Width;
    height_ = size->Height;
    ready_ = true;
  } else if (msg.As<tui::SpinnerTickMsg>()) {
    // Without a discovery running the tick is dropped, which stops the
    // spinner.
    if (!loading_) return {};
    cmds.push_back(spinner_.Update(msg));
  } else if (auto* updated = msg.As<messages::ProjectsUpdatedMsg>()) {
    loading_ = false;
    if (!deletingPath_.empty() && !updated->Err) {
      statusMessage_ = "Deleted project: " + base::paths::Base(deletingPath_);
      statusError_ = false;
      deletingPath_.clear();
    }
    if (updated->Err) {
      lastError_ = updated->Err;
    } else {
      lastError_.reset();
      cmds.push_back(listed(updated->Projects));
    }
    // Discovery reports unreadable packages on standard error, over the
    // screen: the next frame is drawn whole.
    cmds.push_back([] { return tui::Repaint(); });
    // Discovery read every package's git state on threads of its own and
    // keeps only the list: what it dropped goes back to the system.
    base::heap::ReleaseFree();
  } else if (auto* git = msg.As<gitStatusMsg>()) {
    if (git->generation != gitGeneration_) return {};  // of a listing since replaced
    for (const domain::Project& read : git->projects) {
      if (read.GitPending) continue;  // stopped before it was read
      for (domain::Project& p : projects_) {
        if (p.Path == read.Path) p = read;
      }
    }
    showProjects();
    return {};
  } else if (auto* deleted = msg.As<projectDeletedMsg>()) {
    if (deleted->err) {
      loading_ = false;
      deletingPath_.clear();
      statusMessage_ = deleted->err->Text();
      statusError_ = true;
      return {};
    }
    deletingPath_ = deleted->path;
    loading_ = true;
    lastError_.reset();
    return startDiscovery();
  } else if (auto* key = msg.As<tui::KeyMsg>()) {
    bool done = true;
    tui::Cmd cmd = handleKey(*key, msg, done);
    if (done) return cmd;
  }
  if (!loading_) cmds.push_back(list_.Update(msg));
  return tui::Batch(std::move(cmds));
}

// handleKey: the key rules; `done` false hands the key on to the list.
tui::Cmd Model::handleKey(const tui::KeyMsg& key, const tui::Msg& msg, bool& done) {
  const std::string& k = key.Key;
  if (loading_) return {};
  if (deleteConfirm_) {
    if (k == keys::kConfirm || k == keys::kOpen) {
      deleteConfirm_ = false;
      statusMessage_.clear();
      statusError_ = false;
      return deleteProjectCmd(deleteTarget_.Path);
    }
    if (k == keys::kCancel || k == keys::kEscape) {
      deleteConfirm_ = false;
      statusMessage_ = "Delete cancelled";
      statusError_ = false;
    }
    return {};
  }
  if (list_.SettingFilter()) return list_.Update(msg);
  if (k == keys::kCreate) {
    return viewChange({"import", messages::ImportStartOptions{.OpenNativeFilePicker = true}});
  }
  if (k == keys::kDelete) {
    if (const domain::Project* p = selectedProject()) {
      // A package open elsewhere is not offered for deletion at all.
      if (std::string inUse = projects::OpenPackageRefusal(p->Path, "delete"); !inUse.empty()) {
        statusMessage_ = std::move(inUse);
        statusError_ = true;
        return {};
      }
      deleteTarget_ = *p;
      deleteTitle_ = tui::StripControls(p->Title);
      deleteDir_ = tui::StripControls(base::paths::Base(p->Path));
      deleteConfirm_ = true;
    }
    return {};
  }
  if (k == keys::kSettings) return viewChange({"settings", std::monostate{}});
  if (k == keys::kRefresh) {
    gitStop_.request_stop();
    loading_ = true;
    lastError_.reset();
    statusMessage_.clear();
    statusError_ = false;
    return startDiscovery();
  }
  if (k == keys::kOpen) {
    if (const domain::Project* p = selectedProject()) return viewChange({"project", *p});
  }
  done = false;
  return {};
}

std::string Model::View() {
  if (!ready_) return "";
  if (loading_) {
    std::string block = tui::JoinVertical(
        tui::kLeft,
        {styles::TitleStyle.Render("Tavik TUI"),
         styles::BoxStyle.Width(std::max(24, width_ - 4))
             .Render(spinner_.View() + " Discovering projects...")});
    return tui::Place(width_, height_, tui::kLeft, tui::kTop, block);
  }
  if (lastError_) {
    return "\n  " +
           styles::ErrorStyle.Render("Error: " + tui::StripControls(lastError_->Text())) +
           "\n\n  " + styles::MutedStyle.Render("Press r to retry") + "\n";
  }
  std::string status;
  if (!statusMessage_.empty()) {
    status = (statusError_ ? styles::ErrorStyle : styles::MutedStyle).Render(statusText());
  }
  std::vector<std::string> rows = {
      styles::TitleStyle.Render("Tavik Projects"),
      styles::MutedStyle.Render("Open an existing project or create one from a screenplay file."),
      styles::MutedStyle.Render("Active AI: " + activeAIConfigLabel()), status};
  // Without tavik-tools nothing can be imported or analysed: the warning
  // stays in sight, on one line, as long as that lasts.
  if (std::string warning = appModel_->GetToolWarning(); !warning.empty()) {
    rows.push_back(
        styles::ErrorStyle.Render(tui::TruncateLine(tui::StripControls(warning), width_)));
  }
  rows.push_back(list_.View());
  if (std::string help = helpText(); !help.empty()) rows.push_back(styles::HelpStyle.Render(help));
  std::string block = tui::JoinVertical(tui::kLeft, rows);
  return tui::Place(width_, height_, tui::kLeft, tui::kTop, block);
}

}  // namespace workbench::views::welcome
