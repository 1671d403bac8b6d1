#include "base/env.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/testing/process_helpers.h"

namespace base::env {
namespace {

using base::testing::ScopedEnv;

TEST(EnvTest, SetGetLookupUnset) {
  ScopedEnv restore("TAVIK_ENV_TEST", nullptr);
  EXPECT_EQ(Lookup("TAVIK_ENV_TEST"), std::nullopt);
  EXPECT_EQ(Get("TAVIK_ENV_TEST"), "");
  Set("TAVIK_ENV_TEST", "");
  EXPECT_EQ(Lookup("TAVIK_ENV_TEST"), std::optional<std::string>("")) << "an empty value is set";
  Set("TAVIK_ENV_TEST", "a b=c");
  EXPECT_EQ(Get("TAVIK_ENV_TEST"), "a b=c");
  {
    Locked vars;
    vars.Set("TAVIK_ENV_TEST", "one");
    EXPECT_EQ(vars.Get("TAVIK_ENV_TEST"), "one");
    vars.Unset("TAVIK_ENV_TEST");
    EXPECT_EQ(vars.Lookup("TAVIK_ENV_TEST"), std::nullopt);
  }
  EXPECT_EQ(Lookup("TAVIK_ENV_TEST"), std::nullopt);
}

TEST(EnvTest, EnvironHoldsEveryVariableSetEmptyOnesToo) {
  ScopedEnv restore("TAVIK_ENV_TEST", nullptr);
  ScopedEnv emptyRestore("TAVIK_ENV_EMPTY", nullptr);
  auto has = [](const std::string& entry) {
    std::vector<std::string> vars = Environ();
    return std::find(vars.begin(), vars.end(), entry) != vars.end();
  };
  EXPECT_FALSE(has("TAVIK_ENV_TEST=a=b"));
  Set("TAVIK_ENV_TEST", "a=b");
  Set("TAVIK_ENV_EMPTY", "");
  EXPECT_TRUE(has("TAVIK_ENV_TEST=a=b"));
  EXPECT_TRUE(has("TAVIK_ENV_EMPTY="));
  Unset("TAVIK_ENV_TEST");
  EXPECT_FALSE(has("TAVIK_ENV_TEST=a=b"));
}

// Children copy the environment as it is when they start, also while another
// thread keeps changing it.
TEST(EnvTest, ChildrenInheritWhatIsSetEvenWhileItChanges) {
  ScopedEnv restore("TAVIK_ENV_TEST", nullptr);
  ScopedEnv churnRestore("TAVIK_ENV_CHURN", nullptr);
  const std::string child = std::string(TAVIK_BIN_DIR) + "/base_process_child";
  std::jthread churn([](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      Set("TAVIK_ENV_CHURN", std::string(static_cast<size_t>(i % 4096), 'x'));
      Unset("TAVIK_ENV_CHURN");
    }
  });
  for (const std::string value : {"first", "second value", ""}) {
    Set("TAVIK_ENV_TEST", value);
    Result<process::Output> r = process::Run({child, {"env", "TAVIK_ENV_TEST"}});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->Stdout, value + "\n");
  }
  Unset("TAVIK_ENV_TEST");
  Result<process::Output> r = process::Run({child, {"env", "TAVIK_ENV_TEST"}});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->Stdout, "<unset>\n");
}

// Starting a child holds the environment only for reading: other starts go
// on meanwhile (each waits for its child's exec, and one at a time would
// bound how many children a second a program can start), while a change
// still waits for every start, and every start for a change.
TEST(EnvTest, ChildrenStartSideBySideButNotWhileAVariableChanges) {
  const std::string child = std::string(TAVIK_BIN_DIR) + "/base_process_child";
  constexpr auto kDeadline = std::chrono::seconds(120);
  for (bool bound : {false, true}) {
    SCOPED_TRACE(bound ? "bound to its parent" : "plain");
    auto start = [&] {
      process::Command cmd{child, {"say", "started"}};
      cmd.DieWithParent = bound;
      return std::async(std::launch::async, [cmd] { return process::Run(cmd); });
    };
    // The futures outlive the locks: a start still waiting ends once they go.
    std::future<Result<process::Output>> beside, after;
    std::future_status besideStatus;
    {
      // Another start in its exec window.
      Reading starting;
      beside = start();
      besideStatus = beside.wait_for(kDeadline);
    }
    EXPECT_EQ(besideStatus, std::future_status::ready) << "a start waited for another one";
    {
      Locked changing;
      after = start();
      EXPECT_EQ(after.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
          << "a child started while a variable changed";
    }
    for (auto* r : {&beside, &after}) {
      ASSERT_EQ(r->wait_for(kDeadline), std::future_status::ready);
      Result<process::Output> out = r->get();
      ASSERT_TRUE(out.ok()) << out.error().Text();
      EXPECT_EQ(out->Stdout, "started\n");
    }
  }
}

// A read goes on while children start: it only waits for a change. (A view
// reads a variable for every frame while its tools start one after another.)
TEST(EnvTest, AReadDoesNotWaitForAChildsStart) {
  ScopedEnv restore("TAVIK_ENV_TEST", "value");
  std::future<std::string> got, looked;
  {
    Reading starting;  // as a child in its exec window holds it
    got = std::async(std::launch::async, [] { return Get("TAVIK_ENV_TEST"); });
    looked = std::async(std::launch::async,
                        [] { return Lookup("TAVIK_ENV_TEST").value_or("(unset)"); });
    EXPECT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a read waited for a child's start";
    EXPECT_EQ(looked.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "a look-up waited for a child's start";
  }
  EXPECT_EQ(got.get(), "value");
  EXPECT_EQ(looked.get(), "value");
}

}  // namespace
}  // namespace base::env
