// The project binding check: a request that names a project must name the
// daemon's own, so no client can act on another project through a daemon that
// holds this project's lock.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "internal/ipc/errors.h"

namespace vesk::ipc {

// canonicalProjectPath: the path trimmed, made absolute, cleaned and with its
// links resolved; the absolute cleaned form when the path or a part of it does
// not exist. Any other failure (a file used as a directory, a loop of links, a
// permission failure, a NUL byte) is returned. Canonical paths are compared
// byte for byte.
base::Result<std::string> canonicalProjectPath(std::string_view path);

// requestedAnalyzeProjectPath: the params' "projectPath" trimmed; "" when the
// params are not an object, the key is missing, not a text or blank.
std::string requestedAnalyzeProjectPath(const nlohmann::json& params);

// validateAnalyzeProjectContext: nothing when the request's "projectPath"
// denotes `projectRoot` (both made canonical on every call); otherwise
//   INVALID_PARAMS "missing required param 'projectPath'" {"param"},
//   IO_ERROR "failed to resolve daemon project path: %v",
//   INVALID_PARAMS "invalid project path in analyze request: %v" {"param"},
//   PROJECT_MISMATCH "analyze request project does not match daemon project"
//     {"daemonProjectPath", "requestedProjectPath"}.
std::optional<daemonIPCError> validateAnalyzeProjectContext(std::string_view projectRoot,
                                                            const nlohmann::json& params);

}  // namespace vesk::ipc
