#include "internal/views/import/model.h"

#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "base/tool_limits.h"
#include "internal/config/config.h"
#include "internal/domain/title.h"
#include "internal/projects/lock_holder.h"
#include "internal/projects/projects.h"
#include "internal/styles/styles.h"
#include "internal/views/import/file_url.h"
#include "internal/views/import/keys.h"
#include "tui/ansi.h"
#include "tui/help.h"
#include "tui/style.h"

namespace workbench::views::importer {
namespace {

using domain::ImportStep;

constexpr const char* kConfirmKey = "confirm";
constexpr const char* kCollisionKey = "action";
constexpr const char* kOverwrite = "overwrite";
constexpr const char* kBack = "back";
// What a package directory's name adds to the title's, and the most bytes a
// name may have on the file systems we run on.
constexpr std::string_view kPackageExt = ".zezi";
constexpr size_t kMaxFileNameBytes = 255;

tui::Cmd viewChange(const char* route) {
  return [route] { return tui::Msg(messages::ViewChangeMsg{route, std::monostate{}}); };
}

bool isKey(const tui::Msg& msg, std::string_view key) {
  const auto* k = msg.As<tui::KeyMsg>();
  return k != nullptr && k->Key == key;
}

std::string clean(std::string_view outside) { return tui::StripControls(outside); }

// The frame's fixed parts: the frame is at least this wide and high; the box
// takes 6 columns less than the frame, and its border and padding 2 more.
constexpr int kMinFrameWidth = 72;
constexpr int kMinFrameHeight = 20;
constexpr int kBoxMargin = 8;

// cutMiddle: outside text (already cleaned) on one line of at most `width`
// columns: whole when it fits, else its start and its end with "…" between,
// so that both the top of a long path and the package name at its end stay
// in sight. Line feeds and tabs are drawn as blanks.
std::string cutMiddle(std::string_view text, int width) {
  std::string line(text);
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\t', ' ');
  return tui::TruncateMiddle(line, width);
}

// atMostLines: outside text (already cleaned) wrapped to `width` columns in
// at most `lines` lines. A longer one is cut in the middle, so that its start
// and its end (where a message's reason and a path's last name are) show.
std::string atMostLines(std::string_view text, int width, int lines) {
  std::string wrapped = tui::Wrap(text, width);
  if (tui::Height(wrapped) <= lines) return wrapped;
  // Wrapping at blanks may leave lines short: a smaller cut until it fits.
  for (int budget = width * lines; budget > width; budget -= width / 2) {
    std::string cut = tui::Wrap(cutMiddle(text, budget), width);
    if (tui::Height(cut) <= lines) return cut;
  }
  return cutMiddle(text, width);
}

}  // namespace

const std::string_view kNativePickerScript =
    "repeat\n"
    "\tset selectedFile to choose file with prompt \"Select screenplay file (.fountain, .fdx, "
    ".sbx, .md)\"\n"
    "\tset selectedPath to POSIX path of selectedFile\n"
    "\tif selectedPath ends with \".fountain\" or selectedPath ends with \".fdx\" or selectedPath "
    "ends with \".sbx\" or selectedPath ends with \".md\" then\n"
    "\t\treturn selectedPath\n"
    "\tend if\n"
    "\tdisplay alert \"Invalid Selection\" message \"Please select a supported screenplay file: "
    ".fountain, .fdx, .sbx, or .md.\" as warning buttons {\"Cancel\", \"Try Again\"} default "
    "button \"Try Again\" cancel button \"Cancel\"\n"
    "end repeat";

base::Result<std::string> normalizeInputPath(std::string_view raw) {
  std::string path(base::text::TrimSpace(raw));
  if (path.empty()) return path;
  if (hasFileScheme(path)) {
    base::Result<std::string> urlPath = fileURLPath(path);
    if (!urlPath) return base::Error::Wrap("invalid file URL", urlPath.error());
    if (!urlPath->empty()) path = *urlPath;
  }
  if (path == "~" || path.starts_with("~/")) {
    base::Result<std::string> home = config::HomeDir();
    if (!home) return base::Error::Wrap("failed to resolve home directory", home.error());
    path = path == "~" ? *home : base::paths::Join(*home, path.substr(2));
  }
  return base::paths::Clean(path);
}

std::vector<std::string> generateSuggestedNames(const std::string& projectsDir,
                                                std::string_view title) {
  std::vector<std::string> names;
  std::string base = domain::NormalizeProjectFilename(title);
  for (int n = 1; n <= 5; ++n) {
    std::string name = base + "_" + std::to_string(n);
    // A name the file system would refuse is no way out of the collision.
    if (name.size() + kPackageExt.size() > kMaxFileNameBytes) continue;
    if (!projects::IsZEZI(base::paths::Join(projectsDir, name + ".zezi"))) names.push_back(name);
  }
  return names;
}

nativeFileSelectedMsg selectNativeFountainFile(std::stop_token stop) {
  base::process::Command cmd("osascript", {"-e", std::string(kNativePickerScript)},
                             std::move(stop));
  base::answer::Lease lease;
  base::Result<base::process::CombinedResult> run =
      base::process::CombinedOutput(cmd, base::tool::ReadLimits(cmd, lease));
  std::optional<base::Error> failure;
  std::string output;
  if (!run) {
    failure = run.error();
  } else {
    output = std::move(run->Output);
    if (!run->Status.Success()) failure = base::Error(run->Status.String());
  }
  nativeFileSelectedMsg result;
  if (failure) {
    if (base::text::ToLower(output).find("user canceled") != std::string::npos) {
      result.cancelled = true;
    } else {
      result.err = base::Error::Wrap("failed to open file picker", *failure);
    }
    return result;
  }
  result.path = std::string(base::text::TrimSpace(output));
  if (result.path.empty()) result.err = base::Error("file picker returned empty path");
  return result;
}

namespace {

// overwriteRefusal: why the run may not replace what is at its destination
// now (`exists`): a package another program has open; "" otherwise.
std::string overwriteRefusal(const ImportRun& run, bool exists) {
  if (!run.Overwrite || !exists) return "";
  return projects::OpenPackageRefusal(run.OutputPath, "overwrite");
}

// runsInFlight: the import runs of this process that have not ended, each by
// the stop source that ends it, so that a workbench on its way out can stop
// them and wait for each to remove its staging directory.
struct runsInFlight {
  std::mutex mu;
  std::condition_variable ended;
  std::list<std::stop_source> runs;  // guarded by mu
  bool closing = false;              // guarded by mu: StopImports was called

  static runsInFlight& Get() {
    static runsInFlight* registry = new runsInFlight();  // never destroyed: runs may outlast main
    return *registry;
  }
};

// inFlight: one run registered for as long as it lives; stopped at once when
// the workbench is already on its way out.
class inFlight {
 public:
  explicit inFlight(std::stop_source run) {
    runsInFlight& r = runsInFlight::Get();
    std::lock_guard lock(r.mu);
    if (r.closing) run.request_stop();
    at_ = r.runs.insert(r.runs.end(), std::move(run));
  }
  ~inFlight() {
    runsInFlight& r = runsInFlight::Get();
    std::lock_guard lock(r.mu);
    r.runs.erase(at_);
    r.ended.notify_all();
  }
  inFlight(const inFlight&) = delete;
  inFlight& operator=(const inFlight&) = delete;

 private:
  std::list<std::stop_source>::iterator at_;
};

}  // namespace

bool StopImports(std::chrono::milliseconds wait) {
  runsInFlight& r = runsInFlight::Get();
  std::unique_lock lock(r.mu);
  r.closing = true;
  for (std::stop_source& run : r.runs) run.request_stop();
  return r.ended.wait_for(lock, wait, [&r] { return r.runs.empty(); });
}

void runImport(std::stop_token wizardStop, const ImportRun& run,
               const std::shared_ptr<EventQueue>& queue) {
  // Stopped by the wizard or by the workbench going away (StopImports); the
  // registration ends last, once the staging directory is gone.
  std::stop_source runStop;
  const inFlight registered(runStop);
  const std::stop_callback byWizard(wizardStop, [runStop]() mutable { runStop.request_stop(); });
  const std::stop_token stop = runStop.get_token();
  // Closed on every way out, so a poll never waits for an end that will not
  // come.
  struct Closer {
    EventQueue& queue;
    ~Closer() { queue.Close(); }
  } closer{*queue};
  // A send gives up once the wizard is gone: nobody would read it.
  auto send = [&queue, &stop](importEvent event) { (void)queue->Send(std::move(event), stop); };

  // The tool writes into a hidden directory beside the destination, which
  // is renamed into place only once everything succeeded: a stopped, failed
  // or killed import leaves no package in the list (a killed one's
  // directory goes at the next discovery). An overwrite stages the package's
  // own files there first, as hard links, so the tool replaces what a parse
  // writes and keeps the package's history (its logs, run records, index),
  // as it does parsing into the package itself, while the package stays
  // whole until the swap.
  base::Status status;
  std::string staged;
  const std::string oldGit = base::paths::Join(run.OutputPath, ".git");
  bool movedGit = false;  // the replaced package's .git sits in staged
  base::Result<base::files::FileInfo> existing = base::files::Lstat(run.OutputPath);
  if (run.Adapter == nullptr) {
    status = base::Error("CLI adapter not available");
  } else if (!run.Overwrite && existing.ok()) {
    // A package that appeared since the destination was checked is written
    // over only when the user chose that.
    status = base::Error("destination already exists: " + run.OutputPath);
  } else if (existing.ok() && existing->isSymlink) {
    // The link, not a package, is what the name holds.
    status = base::Error("refusing to overwrite a symbolic link: " + run.OutputPath);
  } else if (std::string refusal = overwriteRefusal(run, existing.ok()); !refusal.empty()) {
    status = base::Error(std::move(refusal));
  } else if (base::Result<std::string> dir = projects::StageImport(run.OutputPath); !dir) {
    status = dir.error();
  } else {
    staged = *dir;
    if (run.Overwrite && existing.ok() && existing->isDir) {
      status = projects::StagePackageFiles(run.OutputPath, staged);
    }
    // The input is the tool's last argument: a relative path beginning with
    // "-" would read as an option.
    std::string input = run.InputPath;
    if (input.starts_with("-")) input = "./" + input;
    if (status.ok()) {
      status = run.Adapter->ParseScreenplay(stop, input, staged,
                                            [&send](const std::string& line) {
                                              send(importEvent{line, false, std::nullopt});
                                              return base::Status::Ok();
                                            });
    }
  }
  if (status.ok() && stop.stop_requested()) status = base::Canceled();
  // The parse took its time: the package may have been opened elsewhere
  // since, and is looked at again right before it is replaced.
  if (status.ok()) {
    if (std::string refusal = overwriteRefusal(run, base::files::Lstat(run.OutputPath).ok());
        !refusal.empty()) {
      status = base::Error(std::move(refusal));
    }
  }
  if (status.ok() && run.Overwrite) {
    // A replaced package keeps its history.
    base::Result<base::files::FileInfo> git = base::files::Lstat(oldGit);
    if (git.ok() && git->isDir) {
      if (::rename(oldGit.c_str(), base::paths::Join(staged, ".git").c_str()) != 0) {
        status = base::Error::Wrap("failed to keep the project's git history",
                                   base::Error::FromErrno("rename", oldGit, errno));
      } else {
        movedGit = true;
      }
    }
  }
  std::optional<projects::EnsureResult> git;
  if (status.ok()) git = projects::EnsureGitRepo(staged);
  // A package replaced keeps its repository, which EnsureGitRepo leaves as
  // it is; the new package still gets the .gitignore a first import writes.
  std::optional<base::Error> ignoreErr;
  if (status.ok() && movedGit) {
    if (base::Status written = projects::WriteGitignore(staged); !written.ok()) {
      ignoreErr = written.error();
    }
  }
  if (status.ok()) status = projects::PlaceImport(staged, run.OutputPath, run.Overwrite);
  if (!status.ok() && !staged.empty()) {
    if (movedGit) (void)::rename(base::paths::Join(staged, ".git").c_str(), oldGit.c_str());
    (void)base::files::RemoveAll(staged);
  }
  std::optional<base::Error> gitErr;
  if (status.ok() && git) {
    if (git->Err) {
      send(importEvent{"Warning: Git repository initialization failed: " + git->Err->Text(), false,
                       std::nullopt});
      // With a repository made (only .gitignore failed) the package is
      // under git after all.
      if (!git->Created) gitErr = git->Err;
    } else if (git->Created) {
      send(importEvent{"Initialized Git repository for project.", false, std::nullopt});
    }
  }
  if (status.ok() && ignoreErr) {
    send(importEvent{"Warning: " + ignoreErr->Text(), false, std::nullopt});
  }
  send(importEvent{"", true, status.ok() ? std::nullopt : std::optional(status.error()),
                   std::move(gitErr)});
}

tui::Cmd pollLogChannel(std::shared_ptr<EventQueue> queue, std::stop_token stop) {
  return [queue = std::move(queue), stop = std::move(stop)]() -> tui::Msg {
    std::optional<importEvent> event = queue->Receive(stop);
    if (!event) {
      return messages::ImportCompleteMsg{domain::ImportStatus::kFailed,
                                         base::Error("import channel closed unexpectedly")};
    }
    if (event->done) {
      if (event->err) return messages::ImportCompleteMsg{domain::ImportStatus::kFailed, event->err};
      return messages::ImportCompleteMsg{domain::ImportStatus::kSuccess, std::nullopt,
                                         std::move(event->gitErr)};
    }
    return pollLineMsg{std::move(event->line)};
  };
}

std::unique_ptr<Model> Model::New(AppModel& appModel) { return std::make_unique<Model>(appModel); }

Model::Model(AppModel& appModel) : appModel_(&appModel), spinner_(tui::DotSpinner()) {
  spinner_.FrameStyle = tui::Style().Foreground(styles::ColorPrimary);
  fileInput_.Prompt = "> ";
  fileInput_.Placeholder = "path/to/screenplay.fountain|fdx|sbx|md";
  (void)fileInput_.Focus();
  titleInput_.Prompt = "> ";
  titleInput_.Placeholder = "My Screenplay";
  // Only macOS has the chooser's program; elsewhere the wizard neither offers
  // nor tries it, so no error line greets every visit.
  chooserAvailable_ = base::process::LookPath("osascript").ok();
  fileInput_.Width = boxWidth() - 3;
  titleInput_.Width = boxWidth() - 3;
  // Without the tool no import can run: say so, and what to do, at once
  // rather than after the path and the title have been asked for.
  if (appModel.GetCLIAdapter() == nullptr) {
    unavailable_ = appModel.GetToolWarning();
    if (unavailable_.empty()) unavailable_ = "CLI adapter not available";
    fileInput_.Blur();
  }
}

Model::~Model() { ctx_.request_stop(); }

int Model::boxWidth() const { return std::max(width_, kMinFrameWidth) - kBoxMargin; }

void Model::fitToBox() {
  const int inner = boxWidth();
  // The log fills the box below the spinner line and its blank, and above
  // the footer: title (2 rows), subtitle, the box's border (2), the footer
  // and its blank (2). At least one cell: a small terminal must not make the
  // log vanish.
  logViewport_.SetSize(std::max(1, inner), std::max(1, std::max(height_, kMinFrameHeight) - 9));
  // The prompt's 2 columns and the cursor's one: a long path scrolls inside
  // the box instead of being wrapped by it.
  fileInput_.Width = inner - 3;
  titleInput_.Width = inner - 3;
  if (confirmForm_) confirmForm_->SetWidth(inner);
  if (collisionForm_) collisionForm_->SetWidth(inner);
}

void Model::SetStartOptions(const messages::ImportStartOptions& options) {
  startOptions_ = options;
}

tui::Cmd Model::Init() {
  if (!unavailable_.empty()) return {};
  if (startOptions_.OpenNativeFilePicker) {
    startOptions_.OpenNativeFilePicker = false;
    return openChooser();
  }
  return {};
}

bool Model::EditingText() const {
  if (!unavailable_.empty()) return false;
  return (state_.Step == ImportStep::kFileSelection && fileInput_.Focused()) ||
         (state_.Step == ImportStep::kTitleInput && titleInput_.Focused());
}

tui::Cmd Model::openChooser() {
  if (!chooserAvailable_ || pickerInFlight_) return {};
  pickerInFlight_ = true;
  return selectFileNativeCmd();
}

tui::Cmd Model::selectFileNativeCmd() const {
  return [stop = ctx_.get_token()]() -> tui::Msg { return selectNativeFountainFile(stop); };
}

tui::Cmd Model::leave() {
  ctx_.request_stop();
  return viewChange("welcome");
}

tui::Cmd Model::Update(const tui::Msg& msg) {
  if (const auto* size = msg.As<tui::WindowSizeMsg>()) {
    width_ = size->Width;
    height_ = size->Height;
    fitToBox();
    return {};
  }
  if (isKey(msg, keys::kEscape) && state_.Step != ImportStep::kDestinationConfirmation &&
      state_.Step != ImportStep::kCollisionResolution) {
    return leave();
  }
  if (!unavailable_.empty()) return {};  // only esc (or the root's keys) act
  if (const auto* line = msg.As<pollLineMsg>()) {
    if (!line->line.empty()) {
      logLines_.push_back(line->line);
      state_.Logs.push_back(line->line);
      if (logLines_.size() > 1) logText_ += "\n";
      logText_ += clean(line->line);
      if (logLines_.size() >= 2 * kMaxLogLines) {
        // The oldest half goes at once, so the cutting costs little per line.
        const auto drop = static_cast<std::ptrdiff_t>(logLines_.size() - kMaxLogLines);
        logLines_.erase(logLines_.begin(), logLines_.begin() + drop);
        if (state_.Logs.size() > kMaxLogLines) {
          state_.Logs.erase(state_.Logs.begin(),
                            state_.Logs.end() - static_cast<std::ptrdiff_t>(kMaxLogLines));
        }
        logText_.clear();
        for (size_t k = 0; k < logLines_.size(); ++k) {
          if (k > 0) logText_ += "\n";
          logText_ += clean(logLines_[k]);
        }
      }
      logViewport_.SetContent(logText_);
      logViewport_.GotoBottom();
      if (line->output) {
        outputTail_.push_back(line->line);
        if (outputTail_.size() > kOutputTailLines) outputTail_.pop_front();
      }
    }
    return logChan_ ? pollLogChannel(logChan_, ctx_.get_token()) : tui::Cmd();
  }
  if (const auto* done = msg.As<messages::ImportCompleteMsg>()) {
    state_.Status = done->Status;
    state_.Error = done->Err;
    state_.GitError = done->GitErr;
    state_.Step = ImportStep::kResult;
    return {};
  }
  if (msg.As<tui::SpinnerTickMsg>()) {
    if (state_.Step == ImportStep::kExecution) return spinner_.Update(msg);
    return {};
  }
  if (const auto* chosen = msg.As<nativeFileSelectedMsg>()) {
    pickerInFlight_ = false;
    if (state_.Step != ImportStep::kFileSelection) return {};
    if (chosen->cancelled || chosen->err) {
      inputError_ = chosen->cancelled ? "File selection canceled" : chosen->err->Text();
      return fileInput_.Focus();
    }
    return acceptSelectedFile(chosen->path);
  }
  switch (state_.Step) {
    case ImportStep::kFileSelection:
      return updateFileStep(msg);
    case ImportStep::kTitleInput:
      return updateTitleStep(msg);
    case ImportStep::kDestinationConfirmation:
      return updateConfirmStep(msg);
    case ImportStep::kCollisionResolution:
      return updateCollisionStep(msg);
    case ImportStep::kExecution:
      return updateExecuteStep(msg);
    case ImportStep::kResult:
      return updateResultStep(msg);
  }
  return {};
}

tui::Cmd Model::updateFileStep(const tui::Msg& msg) {
  // A control key, so that every letter of a path can be typed.
  if (isKey(msg, keys::kBrowse)) return openChooser();
  if (isKey(msg, keys::kConfirm)) return acceptSelectedFile(fileInput_.Value());
  return fileInput_.Update(msg);
}

tui::Cmd Model::acceptSelectedFile(std::string_view raw) {
  base::Result<std::string> normalized = normalizeInputPath(raw);
  if (!normalized) {
    inputError_ = normalized.error().Text();
    return {};
  }
  const std::string& path = *normalized;
  if (path.empty()) {
    inputError_ = "Please enter a file path";
    return {};
  }
  // A directory is told as such whatever its name: "drafts" would otherwise
  // read as a file of an unsupported type.
  if (path.find('\0') == std::string::npos) {
    if (base::Result<base::files::FileInfo> info = base::files::Stat(path); info && info->isDir) {
      inputError_ = "is a directory: " + path;
      return {};
    }
  }
  std::string ext = base::text::ToLower(base::paths::Ext(path));
  if (std::find(allowedExtensions.begin(), allowedExtensions.end(), ext) ==
      allowedExtensions.end()) {
    inputError_ =
        "Unsupported file type " + base::text::Quote(ext) + ". Allowed: .fountain, .fdx, .sbx, .md";
    return {};
  }
  // A NUL byte (from "%00" in a URL) would cut the name short in the system
  // call: such a path names no file.
  base::Result<base::files::FileInfo> info = path.find('\0') == std::string::npos
                                                 ? base::files::Stat(path)
                                                 : base::Error("invalid argument");
  if (!info) {
    inputError_ = "File not found: " + path;
    return {};
  }
  if (info->isDir) {
    inputError_ = "is a directory: " + path;
    return {};
  }
  fileInput_.SetValue(path);
  state_.InputPath = path;
  state_.Step = ImportStep::kTitleInput;
  inputError_.clear();
  fileInput_.Blur();
  return titleInput_.Focus();
}

tui::Cmd Model::updateTitleStep(const tui::Msg& msg) {
  if (!isKey(msg, keys::kConfirm)) return titleInput_.Update(msg);
  std::string title = titleInput_.Value();
  if (title.empty()) {
    inputError_ = "Please enter a project title";
    return {};
  }
  if (base::Status valid = domain::ValidateTitle(title); !valid.ok()) {
    inputError_ = valid.error().Text();
    return {};
  }
  std::string projectsDir = appModel_->GetProjectsDir();
  base::Result<std::string> destination = cli::ResolveTargetPath(projectsDir, title);
  if (!destination) {
    inputError_ = destination.error().Text();
    return {};
  }
  // The file system limits the package's name, extension included, not the
  // title: a title that passed its own check would fail only once the run
  // creates the directory.
  if (const size_t bytes = base::paths::Base(*destination).size(); bytes > kMaxFileNameBytes) {
    inputError_ = "title too long for a package name: " + std::to_string(bytes) +
                  " bytes with \".zezi\", limit " + std::to_string(kMaxFileNameBytes);
    return {};
  }
  // A name starting with "." is hidden, and hidden names in the projects
  // directory are where imports in progress stage their packages.
  if (const std::string name = base::paths::Base(*destination); name.starts_with(".")) {
    inputError_ = "package name cannot start with \".\": " + base::text::Quote(name) +
                  " would be hidden, and hidden names are kept for imports in progress";
    return {};
  }
  state_.Title = title;
  inputError_.clear();
  titleInput_.Blur();
  state_.OutputPath = *destination;
  if (projects::IsZEZI(*destination)) {
    suggestedNames_ = generateSuggestedNames(projectsDir, title);
    buildCollisionForm();
    state_.Step = ImportStep::kCollisionResolution;
    return collisionForm_->Init();
  }
  buildConfirmForm();
  state_.Step = ImportStep::kDestinationConfirmation;
  return confirmForm_->Init();
}

void Model::buildConfirmForm() {
  confirmChoice_ = true;
  // The question stays on one line of the box (the form's bar takes 2
  // columns), so the buttons below it stay in sight whatever the path.
  constexpr int kQuestionText = 11;  // "Import to " and "?"
  const std::string path = cutMiddle(clean(state_.OutputPath), boxWidth() - 2 - kQuestionText);
  tui::Form form({tui::FormGroup{{tui::FormField::Confirm(kConfirmKey, "Import to " + path + "?",
                                                          "Yes", "No", confirmChoice_)}}});
  form.SetWidth(boxWidth());
  confirmForm_ = std::move(form);
}

void Model::buildCollisionForm() {
  // One enter must never replace a package and its stored analyses: the
  // first free name is preselected, or going back when none is free.
  collisionChoice_ = suggestedNames_.empty() ? kBack : suggestedNames_.front();
  std::vector<tui::SelectOption> options{{"Overwrite existing project", kOverwrite}};
  for (const std::string& name : suggestedNames_) options.push_back({"Rename to: " + name, name});
  options.push_back({"Go back and change title", kBack});
  tui::Form form({tui::FormGroup{{tui::FormField::Select(
      kCollisionKey, "A project already exists at this path. Choose an action:",
      std::move(options), collisionChoice_)}}});
  form.SetWidth(boxWidth());
  collisionForm_ = std::move(form);
}

tui::Cmd Model::backToTitle() {
  state_.Step = ImportStep::kTitleInput;
  titleInput_.SetValue(state_.Title);
  return titleInput_.Focus();
}

tui::Cmd Model::updateConfirmStep(const tui::Msg& msg) {
  if (!confirmForm_) return {};
  tui::Cmd cmd = confirmForm_->Update(msg);
  confirmChoice_ = confirmForm_->GetBool(kConfirmKey);
  switch (confirmForm_->State()) {
    case tui::FormState::kCompleted:
      return confirmChoice_ ? startRun() : backToTitle();
    case tui::FormState::kAborted:
      return backToTitle();
    case tui::FormState::kNormal:
      break;
  }
  return cmd;
}

tui::Cmd Model::updateCollisionStep(const tui::Msg& msg) {
  if (!collisionForm_) return {};
  tui::Cmd cmd = collisionForm_->Update(msg);
  collisionChoice_ = collisionForm_->GetString(kCollisionKey);
  switch (collisionForm_->State()) {
    case tui::FormState::kCompleted:
      inputError_.clear();
      if (collisionChoice_ == kBack) return backToTitle();
      if (collisionChoice_ == kOverwrite) {
        // Refused as a delete is, and the choice is asked again: another
        // name still serves.
        if (std::string refusal = projects::OpenPackageRefusal(state_.OutputPath, "overwrite");
            !refusal.empty()) {
          inputError_ = std::move(refusal);
          buildCollisionForm();
          return collisionForm_->Init();
        }
        state_.OverwriteConfirmed = true;
      } else {
        state_.OutputPath =
            base::paths::Join(appModel_->GetProjectsDir(), collisionChoice_ + ".zezi");
      }
      return startRun();
    case tui::FormState::kAborted:
      inputError_.clear();
      return backToTitle();
    case tui::FormState::kNormal:
      break;
  }
  return cmd;
}

tui::Cmd Model::startRun() {
  state_.Step = ImportStep::kExecution;
  return executeImportCmd();
}

tui::Cmd Model::executeImportCmd() {
  logChan_ = std::make_shared<EventQueue>(kEventQueueSize);
  std::shared_ptr<cli::Adapter> adapter = appModel_->GetCLIAdapter();
  if (adapter == nullptr) {
    return tui::Batch({spinner_.Tick(), []() -> tui::Msg {
                         return messages::ImportCompleteMsg{
                             domain::ImportStatus::kFailed,
                             base::Error("CLI adapter not available")};
                       }});
  }
  ImportRun run{std::move(adapter), state_.InputPath, state_.OutputPath,
                state_.OverwriteConfirmed};
  // The start line starts the polling; the task runs on a command thread of
  // its own and answers nothing: its results come through the queue.
  tui::Cmd start = []() -> tui::Msg { return pollLineMsg{"Starting import...", false}; };
  tui::Cmd task = [run = std::move(run), queue = logChan_, stop = ctx_.get_token()]() -> tui::Msg {
    runImport(stop, run, queue);
    return {};
  };
  return tui::Batch({spinner_.Tick(), std::move(start), std::move(task)});
}

tui::Cmd Model::updateExecuteStep(const tui::Msg& msg) {
  if (isKey(msg, keys::kCancelRun)) return leave();
  return logViewport_.Update(msg);
}

tui::Cmd Model::updateResultStep(const tui::Msg& msg) {
  if (isKey(msg, keys::kConfirm) || isKey(msg, keys::kDone)) return viewChange("welcome");
  return {};
}

// ---- screens ------------------------------------------------------------------

namespace {

constexpr std::string_view kFooterSeparator = "  |  ";

}  // namespace

std::string Model::renderFrame(std::string_view title, std::string_view subtitle,
                               std::string_view body, std::string_view footer) const {
  int w = std::max(width_, 72);
  int h = std::max(height_, 20);
  // The footer wraps between its entries, never inside one.
  std::vector<std::string> entries;
  for (size_t at = 0;;) {
    const size_t bar = footer.find(kFooterSeparator, at);
    entries.emplace_back(footer.substr(at, bar - at));
    if (bar == std::string_view::npos) break;
    at = bar + kFooterSeparator.size();
  }
  std::string block = tui::JoinVertical(
      tui::kLeft, {styles::TitleStyle.Render(title), styles::MutedStyle.Render(subtitle),
                   styles::BoxStyle.Width(w - 6).Render(body),
                   styles::HelpStyle.Width(w - 4).Render(
                       tui::HelpLines(entries, w - 4, kFooterSeparator))});
  return tui::Place(w, h, tui::kLeft, tui::kTop, block);
}

namespace {

constexpr const char* kTitle = "Import Project";
constexpr const char* kConfirmFooter = "enter confirm  |  ctrl+l console  |  esc cancel";
constexpr const char* kResultFooter = "enter return to projects  |  ctrl+l console";

std::string errorLine(const std::string& error) {
  return error.empty() ? "" : styles::ErrorStyle.Render(clean(error)) + "\n";
}

}  // namespace

std::string Model::View() {
  if (!unavailable_.empty()) {
    return renderFrame(kTitle, "Import unavailable",
                       errorLine(atMostLines(clean(unavailable_), boxWidth(), 12)),
                       "esc back  |  ctrl+l console");
  }
  switch (state_.Step) {
    case ImportStep::kFileSelection:
      return viewFile();
    case ImportStep::kTitleInput:
      return viewTitle();
    case ImportStep::kDestinationConfirmation:
      return viewConfirm();
    case ImportStep::kCollisionResolution:
      return viewCollision();
    case ImportStep::kExecution:
      return viewExecute();
    case ImportStep::kResult:
      return viewResult();
  }
  return "Unknown step";
}

std::string Model::viewFile() const {
  std::string body =
      styles::SubtitleStyle.Render("Enter screenplay path (.fountain, .fdx, .sbx, .md):") + "\n\n" +
      fileInput_.View() + "\n" + errorLine(atMostLines(clean(inputError_), boxWidth(), 4));
  return renderFrame(kTitle, "Step 1 of 2: Select screenplay file", body,
                     chooserAvailable_ ? std::string("ctrl+o browse native picker  |  ") +
                                             kConfirmFooter
                                       : std::string(kConfirmFooter));
}

std::string Model::viewTitle() const {
  std::string body =
      styles::MutedStyle.Render("File: " + cutMiddle(clean(state_.InputPath), boxWidth() - 6)) +
      "\n\n" + styles::SubtitleStyle.Render("Enter project title:") + "\n\n" + titleInput_.View() +
      "\n" + errorLine(atMostLines(clean(inputError_), boxWidth(), 4));
  return renderFrame(kTitle, "Step 2 of 2: Name project", body, kConfirmFooter);
}

namespace {

// destinationLines: the title and the destination, each on one line of the
// box (`width` columns).
std::string destinationLines(const domain::ImportState& state, int width) {
  return styles::MutedStyle.Render("Title:  " + cutMiddle(clean(state.Title), width - 8)) + "\n" +
         styles::MutedStyle.Render("Output: " + cutMiddle(clean(state.OutputPath), width - 8)) +
         "\n\n";
}

}  // namespace

std::string Model::viewConfirm() const {
  std::string body =
      destinationLines(state_, boxWidth()) + (confirmForm_ ? confirmForm_->View() : "");
  return renderFrame(kTitle, "Confirm destination", body, kConfirmFooter);
}

std::string Model::viewCollision() const {
  std::string body =
      destinationLines(state_, boxWidth()) + (collisionForm_ ? collisionForm_->View() : "");
  // An overwrite refused: why, under the choices, which stay to pick another.
  if (!inputError_.empty()) {
    body += "\n" + errorLine(atMostLines(clean(inputError_), boxWidth(), 4));
  }
  return renderFrame(kTitle, "Resolve name collision", body,
                     "enter select  |  ctrl+l console  |  esc cancel");
}

std::string Model::viewExecute() const {
  std::string body = spinner_.View() + " Running import...\n\n" + logViewport_.View();
  return renderFrame(kTitle, "Import in progress", body,
                     "c cancel  |  ctrl+l console  |  scroll with arrow keys");
}

std::string Model::viewResult() const {
  if (state_.Status == domain::ImportStatus::kSuccess) {
    // A package outside git has no history to go back to: that is said
    // where the success is, with git's own words.
    std::string outcome =
        state_.GitError
            ? styles::SuccessStyle.Render("The screenplay was imported,") + "\n" +
                  styles::ErrorStyle.Render("but the project is not under git:") + "\n" +
                  errorLine(atMostLines(clean(state_.GitError->Text()), boxWidth(), 8))
            : styles::SuccessStyle.Render("Project imported successfully!") + "\n";
    std::string body =
        outcome + "\n" +
        styles::MutedStyle.Render("Output: " + cutMiddle(clean(state_.OutputPath), boxWidth() - 8));
    return renderFrame(kTitle, styles::SuccessStyle.Render("Import Successful"), body,
                       kResultFooter);
  }
  // At 80 × 24 the box holds 17 lines: the sentence, the error in 4 lines
  // at most, and the tool's last lines in 2 each, with the heading between.
  std::string body =
      styles::ErrorStyle.Render("The import could not be completed.") + "\n" +
      (state_.Error ? errorLine(atMostLines(clean("Error: " + state_.Error->Text()), boxWidth(), 4))
                    : "");
  // The error says only that the tool failed; its reason is in what it
  // printed, which the box wraps to the screen.
  if (!outputTail_.empty()) {
    body += "\n" + styles::MutedStyle.Render("Last lines of the tool's output:") + "\n";
    for (const std::string& line : outputTail_) {
      std::string shown = clean(line);
      std::replace(shown.begin(), shown.end(), '\t', ' ');
      body += styles::MutedStyle.Render(atMostLines(shown, boxWidth(), 2)) + "\n";
    }
  }
  return renderFrame(kTitle, styles::ErrorStyle.Render("Import Failed"), body, kResultFooter);
}

}  // namespace workbench::views::importer
