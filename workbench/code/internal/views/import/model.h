// The import wizard: turns one screenplay file into a new project package.
//
// The user chooses the file (a typed or pasted path, or the native file
// chooser where its program `osascript` is on the search path: opened on
// entry when asked, and with ctrl+o), names the project, confirms the destination or
// resolves a collision with a package that is already there (an overwrite of
// a package another program has open is refused, naming who has it), watches
// tavik-tools parse the file with its output streaming into a log, and sees
// the outcome. A successful parse is put under git.
//
// Steps (domain::ImportStep): 0 file, 1 title, 2 destination question,
// 3 collision choice, 4 the run, 5 the result. In steps 0 and 1 every key
// that types goes into the input; enter, esc and ctrl+o act. esc leaves the wizard from
// steps 0, 1, 4 and 5; in steps 2 and 3 it aborts the form, which goes back
// to step 1. "c" in step 4 stops the run and leaves. Without tavik-tools the
// wizard starts no step: it shows the application's warning and its remedy,
// and esc leaves.
//
// The run: one task runs the parse through the tool adapter and hands every
// output line, then its end, to the wizard through a queue of 100 events
// (a failed run's result screen repeats the last five lines, since the
// tool's reason is among them); the
// wizard takes one event per poll command, so lines show in the order the run
// produced them and the result screen comes exactly once. The task's sends
// give up once the wizard's stop source is stopped, and the queue is closed on
// every way out of the task, so a wizard left during a run leaves no task
// waiting for a reader.
//
// The application model builds a new wizard on every visit; a wizard behind
// the activity console still gets its results (the router addresses them to
// it), so a run reaches its result screen while the console is open.
//
// Thread safety: UI thread only. The chooser, the run task and the polls own
// what they use; none of them touches the wizard.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/errors.h"
#include "internal/cli/adapter.h"
#include "internal/domain/import.h"
#include "internal/messages/messages.h"
#include "internal/views/import/app_model.h"
#include "tui/form.h"
#include "tui/runtime.h"
#include "tui/spinner.h"
#include "tui/textinput.h"
#include "tui/viewport.h"

namespace workbench::views::importer {

// allowedExtensions: the screenplay files the wizard accepts, compared with
// the file's extension lower-cased.
inline constexpr std::array<std::string_view, 4> allowedExtensions = {".fountain", ".fdx", ".sbx",
                                                                      ".md"};

// kEventQueueSize: how many events of a run may wait for the wizard; the run
// waits while the queue is full.
inline constexpr size_t kEventQueueSize = 100;

// kNativePickerScript: the script the native chooser runs: it asks for a
// file until one with an accepted ending is chosen and prints its POSIX path.
extern const std::string_view kNativePickerScript;

// nativeFileSelectedMsg: the result of one chooser run.
struct nativeFileSelectedMsg {
  std::string path;
  std::optional<base::Error> err;
  bool cancelled = false;
};

// pollLineMsg: one output line of the run, or (output false) the wizard's
// own start line.
struct pollLineMsg {
  std::string line;
  bool output = true;
};

// kMaxLogLines: how many of the run's last lines the wizard's log keeps; the
// run's lines may be up to 64 KiB each and without number, and only the
// latest are in sight.
inline constexpr size_t kMaxLogLines = 1000;

// kOutputTailLines: how many of the run's last output lines a failed
// import's result screen shows.
inline constexpr size_t kOutputTailLines = 5;

// importEvent: one item of a run's queue: an output line, or (done) the end
// of the run with its error, and, for a package that is not under git, why.
struct importEvent {
  std::string line;
  bool done = false;
  std::optional<base::Error> err;
  std::optional<base::Error> gitErr = std::nullopt;
};

using EventQueue = base::Channel<importEvent>;

// normalizeInputPath: the path the user gave, as the wizard reads it:
// trimmed (blank gives ""); a "file://" URL in any letter case replaced by
// its decoded path ("invalid file URL: <cause>" when it does not parse; a URL
// without a path stays as typed); "~" and "~/..." in the home directory
// ("failed to resolve home directory: <cause>"); cleaned lexically. Relative
// paths stay relative.
base::Result<std::string> normalizeInputPath(std::string_view raw);

// generateSuggestedNames: up to five free names "<base>_1" ... "<base>_5"
// (base: the title's package name) for which no package exists in
// projectsDir, in that order.
std::vector<std::string> generateSuggestedNames(const std::string& projectsDir,
                                                std::string_view title);

// selectNativeFountainFile: runs the native chooser (`osascript -e <script>`
// from the search path) to its end; stopping `stop` ends it. A failure whose
// output mentions "user canceled" (any case) is a cancel; any other is
// "failed to open file picker: <error>"; blank output "file picker returned
// empty path".
nativeFileSelectedMsg selectNativeFountainFile(std::stop_token stop);

// ImportRun: what the run task needs, copied when the run starts.
struct ImportRun {
  std::shared_ptr<cli::Adapter> Adapter;
  std::string InputPath;
  std::string OutputPath;
  // Overwrite: the user chose to write over an existing package. Without it
  // a destination that exists when the tool is about to start fails the run
  // with "destination already exists: <path>" and nothing is written.
  bool Overwrite = false;
};

// runImport: the run task. Parses the screenplay into a hidden directory
// beside the package (projects::StageImport), passing every output line
// (blank ones included) into `queue`; after a successful parse moves the
// .git of a package being overwritten into it (and writes the .gitignore a
// first import writes, a failure only adding a warning line), puts it under
// git and then in place (projects::PlaceImport), and reports the git step in
// one line (a git failure only adds a warning line); then the end event with
// the run's error, and git's when the package could not be put under git. A
// run that fails or is stopped removes its directory, leaving the
// destination as it was. Overwriting a symbolic link fails with "refusing to
// overwrite a symbolic link: <path>"; overwriting a package whose daemon
// lock a live process holds fails with projects::OpenPackageRefusal's
// "refusing to overwrite open project: <path>. <who holds it>", looked at
// before the parse and again right before the package is replaced. The
// queue is closed when it returns. Every send gives up once `stop` is
// stopped (or StopImports is called), which also kills the tool.
void runImport(std::stop_token stop, const ImportRun& run, const std::shared_ptr<EventQueue>& queue);

// StopImports: stops every import run of this process that has not ended
// (and any that starts later), and waits up to `wait` for them to end; each
// kills its tool and removes its staging directory. For a workbench on its
// way out (a signal, or a quit during a run): its command threads would
// otherwise end with it and leave the directory to the next listing. True
// when none is left running. Any thread.
bool StopImports(std::chrono::milliseconds wait);

// pollLogChannel: a command taking one event from `queue`: pollLineMsg for
// a line; messages::ImportCompleteMsg for the end (kSuccess with git's
// failure if any, or kFailed with its error), and kFailed "import channel
// closed unexpectedly" for a queue closed (or a wait stopped) without one.
tui::Cmd pollLogChannel(std::shared_ptr<EventQueue> queue, std::stop_token stop);

class Model : public tui::Model {
 public:
  // New: a wizard in step 0 with the path input focused, an 80 × 24 screen
  // and an 80 × 10 log until a window size arrives.
  static std::unique_ptr<Model> New(AppModel& appModel);
  explicit Model(AppModel& appModel);
  // Stops the wizard's work: the chooser and the run's tool are ended.
  ~Model() override;
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  // SetStartOptions: the options of the view change that opened the wizard.
  void SetStartOptions(const messages::ImportStartOptions& options);

  // Init: the chooser command when the start options ask for it (once) and
  // the chooser is available; otherwise none (the text cursor does not
  // blink).
  tui::Cmd Init() override;
  tui::Cmd Update(const tui::Msg& msg) override;
  std::string View() override;
  // EditingText: the path input (step 0) or the title input (step 1) has the
  // keys.
  bool EditingText() const override;

  // renderFrame: the frame every step is drawn in, at least 72 × 20: the
  // title, the subtitle, the body in a box and the help line, in the top-left
  // corner of the screen.
  std::string renderFrame(std::string_view title, std::string_view subtitle,
                          std::string_view body, std::string_view footer) const;

  // Read access for tests.
  const domain::ImportState& State() const { return state_; }
  const std::string& InputError() const { return inputError_; }
  const tui::TextInput& FileInput() const { return fileInput_; }
  const tui::TextInput& TitleInput() const { return titleInput_; }
  const std::vector<std::string>& SuggestedNames() const { return suggestedNames_; }
  const std::optional<tui::Form>& CollisionForm() const { return collisionForm_; }
  const std::optional<tui::Form>& ConfirmForm() const { return confirmForm_; }
  const tui::Viewport& LogViewport() const { return logViewport_; }
  const std::vector<std::string>& LogLines() const { return logLines_; }
  // OutputTail: the run's last non-blank output lines, oldest first.
  const std::deque<std::string>& OutputTail() const { return outputTail_; }
  std::shared_ptr<EventQueue> LogChannel() const { return logChan_; }
  bool PickerInFlight() const { return pickerInFlight_; }
  // ChooserAvailable: `osascript` was on the search path when the wizard was
  // built.
  bool ChooserAvailable() const { return chooserAvailable_; }
  // Unavailable: why no import can start (tavik-tools was not found when the
  // wizard was built), or empty. While it is set the wizard shows it and
  // only esc acts.
  const std::string& Unavailable() const { return unavailable_; }
  bool Cancelled() const { return ctx_.stop_requested(); }

 private:
  // boxWidth: the columns inside the frame's box.
  int boxWidth() const;
  // fitToBox: the log, the inputs and the forms sized to the box.
  void fitToBox();
  tui::Cmd selectFileNativeCmd() const;
  // openChooser: the chooser command, unless it is unavailable or open.
  tui::Cmd openChooser();
  tui::Cmd acceptSelectedFile(std::string_view path);
  tui::Cmd backToTitle();
  tui::Cmd leave();
  void buildConfirmForm();
  void buildCollisionForm();
  // startRun: step 4 and the run's commands.
  tui::Cmd startRun();
  tui::Cmd executeImportCmd();

  tui::Cmd updateFileStep(const tui::Msg& msg);
  tui::Cmd updateTitleStep(const tui::Msg& msg);
  tui::Cmd updateConfirmStep(const tui::Msg& msg);
  tui::Cmd updateCollisionStep(const tui::Msg& msg);
  tui::Cmd updateExecuteStep(const tui::Msg& msg);
  tui::Cmd updateResultStep(const tui::Msg& msg);

  std::string viewFile() const;
  std::string viewTitle() const;
  std::string viewConfirm() const;
  std::string viewCollision() const;
  std::string viewExecute() const;
  std::string viewResult() const;

  AppModel* appModel_;
  domain::ImportState state_;
  tui::TextInput fileInput_;
  tui::TextInput titleInput_;
  std::string inputError_;
  std::optional<tui::Form> confirmForm_;
  std::optional<tui::Form> collisionForm_;
  bool confirmChoice_ = true;
  std::string collisionChoice_;
  std::vector<std::string> suggestedNames_;
  tui::Spinner spinner_;
  tui::Viewport logViewport_{80, 10};
  std::vector<std::string> logLines_;
  std::string logText_;  // logLines_ as drawn: control sequences removed, joined by "\n"
  std::deque<std::string> outputTail_;  // the last kOutputTailLines output lines
  std::shared_ptr<EventQueue> logChan_;
  std::stop_source ctx_;
  int width_ = 80;
  int height_ = 24;
  messages::ImportStartOptions startOptions_;
  bool pickerInFlight_ = false;
  bool chooserAvailable_ = false;
  std::string unavailable_;
};

}  // namespace workbench::views::importer
