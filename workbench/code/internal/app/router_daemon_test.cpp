// The router with the real daemon child, started from a fake tavik-vesk
// (testing/fake_vesk.cpp): the child lives exactly while the project view is
// shown or covered by the console, and every way out stops it.
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/env.h"
#include "base/files.h"
#include "base/testing/process_helpers.h"
#include "internal/app/model.h"
#include "internal/cli/vesk_socket.h"
#include "testing/files.h"
#include "tui/testing/keys.h"

namespace workbench::app {
namespace {

using base::testing::ScopedEnv;

class Blank : public tui::Model {
 public:
  tui::Cmd Init() override { return {}; }
  tui::Cmd Update(const tui::Msg&) override { return {}; }
  std::string View() override { return "project"; }
};

class RouterDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::MakeDir(dir_.Sub("bin"));
    testkit::MakeDir(dir_.Sub("tmp"));
    testkit::MakeDir(pkg_);
    ASSERT_EQ(::symlink((std::string(TAVIK_BIN_DIR) + "/workbench_fake_vesk").c_str(),
                        dir_.Sub("bin/tavik-vesk").c_str()),
              0);
    path_.emplace("PATH", dir_.Sub("bin") + ":" + base::env::Get("PATH"));
    tmpdir_.emplace("TMPDIR", dir_.Sub("tmp"));
    mode_.emplace("TAVIK_FAKE_VESK_MODE", "serve");
    cli::ClearVeskDaemon();
    ViewFactory views;
    views.Project = [](views::project::AppModel&, const domain::Project&) {
      return std::make_unique<Blank>();
    };
    auto m = Model::New(std::make_shared<const domain::Config>(), nullptr, dir_.Path(), views,
                        NewDaemonController());
    ASSERT_TRUE(m.ok());
    model_ = std::move(*m);
  }
  void TearDown() override {
    model_.reset();
    cli::ClearVeskDaemon();
  }

  void open() {
    domain::Project p;
    p.Path = pkg_;
    (void)model_->Update(messages::ViewChangeMsg{"project", p});
    ASSERT_EQ(model_->State().Route, "project") << model_->View();
  }
  static std::optional<std::string> socket() { return base::env::Lookup("TAVIK_VESK_SOCKET"); }

  testkit::TempDir dir_;
  std::string pkg_ = dir_.Sub("Tide.zezi");
  std::optional<ScopedEnv> path_, tmpdir_, mode_;
  std::unique_ptr<Model> model_;
};

TEST_F(RouterDaemonTest, TheChildLivesWhileTheProjectIsOpen) {
  open();
  std::optional<std::string> sock = socket();
  ASSERT_TRUE(sock.has_value());
  EXPECT_TRUE(base::files::Exists(*sock));
  EXPECT_EQ(base::env::Get("TAVIK_VESK_NETWORK"), "unix");

  // Covered by the console and shown again: the same child.
  (void)model_->Update(tui::testing::Key("ctrl+l"));
  (void)model_->Update(messages::ConsoleBackMsg{});
  EXPECT_EQ(socket(), sock);
  EXPECT_TRUE(base::files::Exists(*sock));

  // Left: stopped, its socket gone, the variables cleared.
  (void)model_->Update(messages::ViewChangeMsg{"welcome", {}});
  EXPECT_EQ(socket(), std::nullopt);
  EXPECT_EQ(base::env::Lookup("TAVIK_VESK_NETWORK"), std::nullopt);
  EXPECT_FALSE(base::files::Exists(*sock));
}

TEST_F(RouterDaemonTest, QuittingAndShutdownStopTheChild) {
  open();
  std::optional<std::string> sock = socket();
  ASSERT_TRUE(sock.has_value());
  (void)model_->Update(tui::testing::Key("q"));
  EXPECT_EQ(socket(), std::nullopt);
  EXPECT_FALSE(base::files::Exists(*sock));

  // A signal ends the loop without passing through the model; the program
  // calls Shutdown then.
  open();
  sock = socket();
  ASSERT_TRUE(sock.has_value());
  model_->Shutdown();
  EXPECT_EQ(socket(), std::nullopt);
  EXPECT_FALSE(base::files::Exists(*sock));
}

}  // namespace
}  // namespace workbench::app
