// Build information of tavik-vesk: the values fixed when the program is built.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/record.h"

namespace vesk::version {

// Version of the set of file formats this program writes and reads.
inline constexpr std::string_view kSchemaSetVersion = "1.0";
// Short name of the toolchain: the text line reads "GCC version: %s" and the
// JSON key is "gccVersion".
inline constexpr std::string_view kToolchainName = "GCC";
inline constexpr std::string_view kToolchainKey = "gccVersion";

// BuildInfo: the build values as one record. JSON keys in field order:
// "version", "commit", "buildDate", "gccVersion", "schemaSetVersion".
struct BuildInfo {
  std::string Version;           // release version, without a leading "v"
  std::string Commit;            // source revision, or "unknown"
  std::string BuildDate;         // RFC 3339 to the second, or the text as given
  std::string ToolchainVersion;  // compiler version string
  std::string SchemaSetVersion;

  static constexpr auto JSONRecord() {
    using base::json::Member;
    using B = BuildInfo;
    return base::json::Record<B>("version.BuildInfo", Member("version", &B::Version),
                                 Member("commit", &B::Commit), Member("buildDate", &B::BuildDate),
                                 Member(kToolchainKey, &B::ToolchainVersion),
                                 Member("schemaSetVersion", &B::SchemaSetVersion));
  }
};

// GetBuildInfo: a new record of the values compiled in (defaults: version
// "0.0.8", commit "unknown", build date "unknown"). Never fails.
BuildInfo GetBuildInfo();

// normalizeBuildDate: a build date that parses as RFC 3339 comes back as the
// same instant to the second, its offset kept ("Z" for a zero offset); any
// other text, "unknown" included, comes back unchanged.
std::string normalizeBuildDate(std::string_view date);

}  // namespace vesk::version
