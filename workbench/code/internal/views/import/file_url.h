// Reading the path out of a "file://" URL the way the URL parser of the Go
// standard library does, so a path dropped from a file manager or a browser
// turns into the same file name it names there.
#pragma once

#include <string>
#include <string_view>

#include "base/errors.h"

namespace workbench::views::importer {

// hasFileScheme: `text` begins with "file://" in any letter case.
bool hasFileScheme(std::string_view text);

// fileURLPath: the path part of the URL `raw` with its percent escapes
// decoded. The host (and any user or port) is dropped, the query and the
// fragment are cut; "+" stays "+". An empty result means the URL has no path.
//
// The URL is checked as Go's url.Parse checks it, with its error texts:
//   parse "file:///a%zz": invalid URL escape "%zz"
//   parse "file://h:x/a": invalid port ":x" after host
//   parse "file://a b/c": invalid character " " in host name
//   parse "file:///a\x01": net/url: invalid control character in URL
//
//   fileURLPath("file://host/tmp/a%20b+c.md?x=1#top") == "/tmp/a b+c.md"
base::Result<std::string> fileURLPath(std::string_view raw);

}  // namespace workbench::views::importer
