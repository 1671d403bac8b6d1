/*
 * Tests the project binding check against a real temporary tree: a project with a subdirectory, a
 * regular file beside it, and a directory symlink to the project. Each outcome is compared as
 * serialized JSON text, so one comparison checks the code, message, details and key order
 * together.
 */
#include "internal/ipc/binding.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/files.h"

namespace vesk::ipc {
namespace {

namespace fs = std::filesystem;

class BindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temp path is made canonical first so that expected strings match what the check
    // produces, even when the temp location itself sits behind a link.
    dir_ = fs::canonical(tmp_.Path()).string();
    root_ = dir_ + "/proj";
    fs::create_directories(root_ + "/sub");
    std::ofstream(dir_ + "/file") << "x";
    // The link lets a request name the project indirectly and still pass, because canonicalization
    // resolves it.
    fs::create_directory_symlink(root_, dir_ + "/link");
  }

  // The check's outcome as the error object would be written; "" for a pass.
  std::string check(const std::string& daemonRoot, const nlohmann::json& params) {
    std::optional<daemonIPCError> e = validateAnalyzeProjectContext(daemonRoot, params);
    if (!e) return "";
    base::json::Writer w;
    e->WriteJSON(w);
    return w.Take();
  }
  static std::string mismatch(const std::string& requested, const std::string& daemon) {
    return R"({"code":"PROJECT_MISMATCH","message":"analyze request project does not match )"
           R"(daemon project","details":{"daemonProjectPath":")" +
           daemon + R"(","requestedProjectPath":")" + requested + R"("}})";
  }
  static std::string invalidPath(const std::string& why) {
    return R"({"code":"INVALID_PARAMS","message":"invalid project path in analyze request: )" +
           why + R"(","details":{"param":"projectPath"}})";
  }

  testkit::TempDir tmp_;
  std::string dir_;
  std::string root_;
};

TEST_F(BindingTest, RequestsNamingTheRootPass) {
  // Each spelling resolves to root_: through the link, with a trailing slash, with surrounding
  // whitespace and a '..' step, and with a doubled slash plus '.' and '..'.
  for (const std::string& p : {root_, dir_ + "/link", root_ + "/", "  " + root_ + "/sub/..\t",
                               dir_ + "//proj/./sub/../"}) {
    EXPECT_EQ(check(root_, {{"projectPath", p}}), "") << p;
  }
  // The daemon's root is made canonical too.
  EXPECT_EQ(check(dir_ + "/link/", {{"projectPath", root_}}), "");
}

TEST_F(BindingTest, OtherProjectsAndBadPaths) {
  const std::string missingParam =
      R"({"code":"INVALID_PARAMS","message":"missing required param 'projectPath'",)"
      R"("details":{"param":"projectPath"}})";
  struct Case {
    const char* name;
    nlohmann::json params;
    std::string want;
  };
  // The two-argument constructor keeps the embedded NUL, where a plain literal would end the
  // string there.
  const std::string nul = root_ + std::string("\0x", 2);
  // A path that does not exist is not an error; it is cleaned, so dir_/missing/./x/ becomes
  // dir_/missing/x, and then mismatches. A path under a regular file fails to resolve and becomes
  // INVALID_PARAMS carrying the underlying text.
  const Case cases[] = {
      {"absent", nlohmann::json::object(), missingParam},
      {"blank", {{"projectPath", "  "}}, missingParam},
      {"not a text", {{"projectPath", 3}}, missingParam},
      {"params not an object", nlohmann::json(nullptr), missingParam},
      {"missing path: its absolute, cleaned form",
       {{"projectPath", dir_ + "/missing/./x/"}},
       mismatch(dir_ + "/missing/x", root_)},
      {"case-only difference", {{"projectPath", dir_ + "/PROJ"}}, mismatch(dir_ + "/PROJ", root_)},
      {"another directory", {{"projectPath", root_ + "/sub"}}, mismatch(root_ + "/sub", root_)},
      {"under a regular file",
       {{"projectPath", dir_ + "/file/proj"}},
       invalidPath("not a directory")},
      {"NUL byte",
       {{"projectPath", nul}},
       invalidPath("lstat " + root_ + R"(\u0000x: invalid argument)")},
  };
  for (const Case& c : cases) EXPECT_EQ(check(root_, c.params), c.want) << c.name;
}

TEST_F(BindingTest, DaemonRootThatCannotBeResolved) {
  // The daemon-side failure carries no details, unlike the request-side one.
  EXPECT_EQ(check(dir_ + "/file/proj", {{"projectPath", root_}}),
            R"({"code":"IO_ERROR","message":"failed to resolve daemon project path: )"
            R"(not a directory"})");
}

TEST_F(BindingTest, RequestedPathIsTrimmed) {
  EXPECT_EQ(requestedAnalyzeProjectPath({{"projectPath", " /a/b \n"}}), "/a/b");
  EXPECT_EQ(requestedAnalyzeProjectPath({{"projectPath", nullptr}}), "");
  // A relative path comes back absolute, but its exact value depends on the working directory, so
  // only the leading slash is checked.
  base::Result<std::string> relative = canonicalProjectPath("proj/../proj/sub");
  ASSERT_TRUE(relative.ok());
  EXPECT_TRUE(relative->starts_with("/")) << *relative;
}

}  // namespace
}  // namespace vesk::ipc
