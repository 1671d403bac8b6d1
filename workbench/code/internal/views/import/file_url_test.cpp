#include "internal/views/import/file_url.h"

#include <gtest/gtest.h>

#include <string>

namespace workbench::views::importer {
namespace {

TEST(FileURLTest, SchemeInAnyCase) {
  for (const char* yes : {"file://", "FILE:///a", "File://h/x", "fIlE://"}) {
    EXPECT_TRUE(hasFileScheme(yes)) << yes;
  }
  for (const char* no : {"", "file:/a", "file:", " file:///a", "files://a", "/file://"}) {
    EXPECT_FALSE(hasFileScheme(no)) << no;
  }
}

TEST(FileURLTest, PathOfTheURL) {
  struct Case {
    std::string url, want;  // want: the path, or "error: <text>"
  } cases[] = {
      {"file:///tmp/a%20b.fountain", "/tmp/a b.fountain"},
      {"FILE:///Tmp/X.md", "/Tmp/X.md"},
      // "+" is a plus in a path, not a blank.
      {"file:///a+b%2Bc.md", "/a+b+c.md"},
      // The host, a user and a port are read and dropped.
      {"file://localhost/srv/s.fdx", "/srv/s.fdx"},
      {"file://me:pw@host:8080/x.md", "/x.md"},
      {"file://[::1]:9/x.md", "/x.md"},
      {"file://[fe80::1%25en0]/x.md", "/x.md"},
      {"file://h%C3%A9st/x.md", "/x.md"},
      // The query and the fragment are cut.
      {"file:///a.md?x=1&y=%zz#top", "/a.md"},
      {"file:///a.md?", "/a.md"},
      {"file:///a.md#%41", "/a.md"},
      // An escaped slash is a slash; bytes outside ASCII come through.
      {"file:///a%2Fb/%E6%97%A5.md", "/a/b/日.md"},
      // No path at all.
      {"file://host", ""},
      {"file://", ""},
      {"file://?q", ""},
      // Errors, with the parser's texts.
      {"file:///a%zz", "error: parse \"file:///a%zz\": invalid URL escape \"%zz\""},
      {"file:///a%2", "error: parse \"file:///a%2\": invalid URL escape \"%2\""},
      {"file:///a%", "error: parse \"file:///a%\": invalid URL escape \"%\""},
      {"file:///a.md#x%g1", "error: parse \"file:///a.md#x%g1\": invalid URL escape \"%g1\""},
      {"file://h:x/a", "error: parse \"file://h:x/a\": invalid port \":x\" after host"},
      {"file://[::1/a", "error: parse \"file://[::1/a\": missing ']' in host"},
      {"file://[::1]x/a", "error: parse \"file://[::1]x/a\": invalid port \"x\" after host"},
      {"file://a b/c", "error: parse \"file://a b/c\": invalid character \" \" in host name"},
      {"file://a%41/c", "error: parse \"file://a%41/c\": invalid URL escape \"%41\""},
      {"file://a{b}@h/c", "error: parse \"file://a{b}@h/c\": net/url: invalid userinfo"},
      {"file://u%zz@h/c", "error: parse \"file://u%zz@h/c\": invalid URL escape \"%zz\""},
      {"file:///a\x01.md", "error: parse \"file:///a\\x01.md\": net/url: invalid control "
                           "character in URL"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = fileURLPath(c.url);
    EXPECT_EQ(got ? *got : "error: " + got.error().Text(), c.want) << c.url;
  }
}

}  // namespace
}  // namespace workbench::views::importer
