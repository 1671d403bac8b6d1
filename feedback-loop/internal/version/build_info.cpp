/*
 * Fills a BuildInfo from macros the build may define, with fixed defaults when they are not, and
 * passes the build date through RFC 3339 parsing so that a parseable date loses its fractional
 * seconds.
 */
#include "internal/version/build_info.h"

#include "base/time.h"

#ifndef TAVIK_BUILD_VERSION
#define TAVIK_BUILD_VERSION "0.0.8"
#endif
#ifndef TAVIK_BUILD_COMMIT
#define TAVIK_BUILD_COMMIT "unknown"
#endif
#ifndef TAVIK_BUILD_DATE
#define TAVIK_BUILD_DATE "unknown"
#endif

namespace vesk::version {

std::string normalizeBuildDate(std::string_view date) {
  // The default is returned at once and never reaches the parser.
  if (date == "unknown") return std::string(date);
  auto parsed = base::ParseRFC3339(date);
  if (!parsed.ok()) return std::string(date);
  return parsed->TruncateToSecond().FormatRFC3339();
}

BuildInfo GetBuildInfo() {
  BuildInfo info;
  info.Version = TAVIK_BUILD_VERSION;
  info.Commit = TAVIK_BUILD_COMMIT;
  info.BuildDate = normalizeBuildDate(TAVIK_BUILD_DATE);
  info.ToolchainVersion = __VERSION__;
  info.SchemaSetVersion = std::string(kSchemaSetVersion);
  return info;
}

}  // namespace vesk::version
