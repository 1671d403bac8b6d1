// The parameter checks every request passes before its handler runs.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "internal/ipc/errors.h"

namespace vesk::ipc {

// validateIPCParams: the checks of `method` over its params object, in their
// fixed order; the first failure is returned (INVALID_PARAMS with details
// {"param": key}, or the topic error with "invalidTopics" and
// "supportedTopics"). A key present with the value null counts as present.
// A name that is not one of the 22 methods passes (dispatch answers it).
// Keys a method does not list are not looked at.
//
// Besides the type checks, a value that becomes a positional argument of the
// external tool ("inputFile" of "vesk.parser.parse", "subcommand" of
// "vesk.graph.query", "entityType" of "vesk.graph.write") must not begin with
// "-" once trimmed (base::tool::RefuseOptionWord: "param 'inputFile' must not
// begin with '-'"), so a request can never pass an option to the tool; this
// is the last check of its method.
std::optional<daemonIPCError> validateIPCParams(std::string_view method,
                                                const nlohmann::json& params);

// methodPages: whether `method` takes the integer "limit" and "offset"
// parameters, with which a client asks for its answer a part at a time.
bool methodPages(std::string_view method);

}  // namespace vesk::ipc
