/*
 * Decides whether an analyze request is bound to this daemon's project. The request's
 * "projectPath" and the daemon's root are each made canonical on every call and compared as
 * strings, and the first step that fails becomes a protocol error.
 */
#include "internal/ipc/binding.h"

#include "base/paths.h"
#include "internal/ipc/params.h"

namespace vesk::ipc {

base::Result<std::string> canonicalProjectPath(std::string_view path) {
  return base::paths::Canonical(path);
}

std::string requestedAnalyzeProjectPath(const nlohmann::json& params) {
  return stringParam(params, "projectPath", "");
}

std::optional<daemonIPCError> validateAnalyzeProjectContext(std::string_view projectRoot,
                                                            const nlohmann::json& params) {
  const std::string requested = requestedAnalyzeProjectPath(params);
  if (requested.empty()) {
    return invalidParamsError("missing required param 'projectPath'", "projectPath");
  }
  // The root is resolved only after the param is known to be present, so a request without one
  // gets INVALID_PARAMS even when the root itself cannot be resolved.
  base::Result<std::string> daemonPath = canonicalProjectPath(projectRoot);
  if (!daemonPath) {
    return daemonIPCError{std::string(kCodeIOError),
                          "failed to resolve daemon project path: " + daemonPath.error().Text()};
  }
  base::Result<std::string> requestedPath = canonicalProjectPath(requested);
  if (!requestedPath) {
    return invalidParamsError(
        "invalid project path in analyze request: " + requestedPath.error().Text(), "projectPath");
  }
  // This is exact string equality, so paths that differ only in letter case do not match.
  if (*requestedPath != *daemonPath) {
    daemonIPCError e{std::string(kCodeProjectMismatch),
                     "analyze request project does not match daemon project"};
    e.Details["requestedProjectPath"] = *requestedPath;
    e.Details["daemonProjectPath"] = *daemonPath;
    return e;
  }
  return std::nullopt;
}

}  // namespace vesk::ipc
