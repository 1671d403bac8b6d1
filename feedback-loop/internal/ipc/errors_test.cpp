/*
 * Tests error serialization, the sentinel-to-code table and the fallback rules of mapErrorToIPC.
 * Each table entry is checked both bare and wrapped. Each mapped error is checked for code,
 * message and empty details, so changing a table entry, the rule order or a substring needs the
 * matching case here.
 */
#include "internal/ipc/errors.h"

#include <gtest/gtest.h>

namespace vesk::ipc {
namespace {

// Serializes with base::json::Writer so that expectations compare the exact output text.
std::string written(const daemonIPCError& e) {
  base::json::Writer w;
  e.WriteJSON(w);
  return w.Take();
}

TEST(IPCErrorTest, WrittenWithDetailsOnlyWhenTheyHaveEntries) {
  daemonIPCError plain{"IO_ERROR", "a <b> & c"};
  EXPECT_EQ(written(plain), R"({"code":"IO_ERROR","message":"a \u003cb\u003e \u0026 c"})");
  daemonIPCError withDetails{"INVALID_REQUEST", "unsupported protocol version"};
  withDetails.Details["field"] = "v";
  withDetails.Details["expected"] = 1;
  // Keys come out in byte order ("expected" before "field"), not in insertion order.
  EXPECT_EQ(written(withDetails),
            R"({"code":"INVALID_REQUEST","message":"unsupported protocol version",)"
            R"("details":{"expected":1,"field":"v"}})");
}

TEST(IPCErrorTest, ErrorCodeBySentinelInTableOrder) {
  struct Case {
    const base::Sentinel* sentinel;
    const char* code;
  };
  const Case cases[] = {
      {&kErrInvalidParams, "INVALID_PARAMS"},
      {&kErrMissingParam, "INVALID_PARAMS"},
      {&kErrUnsupportedOperation, "INVALID_PARAMS"},
      {&kErrInvalidParamValue, "INVALID_PARAMS"},
      {&kErrNotFound, "NOT_FOUND"},
      {&kErrAlreadyExists, "INVALID_PARAMS"},
      {&kErrBusy, "BUSY"},
      {&kErrQueueFull, "BUSY"},
      {&kErrNotImplemented, "METHOD_NOT_FOUND"},
      {&kErrEngine, "ENGINE_ERROR"},
      {&kErrIO, "IO_ERROR"},
      {&kErrParse, "SCHEMA_ERROR"},
      {&kErrValidation, "SCHEMA_ERROR"},
      {&kErrSchemaValidation, "SCHEMA_ERROR"},
      {&kErrInvalidFormat, "SCHEMA_ERROR"},
      {&kErrOperationFailed, "ENGINE_ERROR"},
      {&kErrOperationCanceled, "CANCELED"},
  };
  // Every sentinel must map the same whether bare or under a Wrap, because ErrorCode matches
  // through the chain.
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorCode(SentinelError(*c.sentinel)), c.code) << c.sentinel->name;
    EXPECT_EQ(ErrorCode(base::Error::Wrap("outer", SentinelError(*c.sentinel))), c.code);
  }
  EXPECT_EQ(ErrorCode(base::Status::Ok()), "");
  EXPECT_EQ(ErrorCode(base::Error("resource not found")), "IO_ERROR");  // text alone is no sentinel
  // The first sentinel in table order wins when a chain carries two.
  base::Error both = base::Error::Wrap("x", SentinelError(kErrNotFound));
  // kErrNotFound sits fifth in the table and kErrOperationCanceled last, so the scan reaches
  // not-found first.
  both.WithSentinel(&kErrOperationCanceled);
  EXPECT_EQ(ErrorCode(both), "NOT_FOUND");
}

TEST(IPCErrorTest, MapErrorToIPCRules) {
  struct Case {
    const char* name;
    base::Error err;
    const char* code;
    const char* message;
  };
  // The cases cover each rule in turn. Sentinel codes keep the wrapped text, and kErrIO, bare or
  // wrapped, falls through to the substring rules. base::Canceled's own text is replaced, while
  // kErrOperationCanceled keeps its sentinel text. Substring order and case are covered. A missing
  // tool reads NOT_FOUND when its text says "not found", but IO_ERROR when the errno text says "no
  // such file or directory". Errno errors like EINVAL match no rule and stay IO_ERROR.
  const Case cases[] = {
      {"busy sentinel wrapped keeps the full text",
       base::Error::Wrap("submit", SentinelError(kErrBusy)), "BUSY", "submit: daemon is busy"},
      {"not-found sentinel under a longer text",
       base::Error::Wrap("lookup of s1", SentinelError(kErrNotFound)), "NOT_FOUND",
       "lookup of s1: resource not found"},
      {"bare input/output sentinel falls through", SentinelError(kErrIO), "IO_ERROR",
       "input/output error"},
      {"input/output sentinel wrapped still reads the text",
       base::Error::Wrap("signal 'x' not found", SentinelError(kErrIO)), "NOT_FOUND",
       "signal 'x' not found: input/output error"},
      {"cancellation hides its text", base::Error::Wrap("job failed badly", base::Canceled()),
       "CANCELED", "operation canceled"},
      {"cancellation sentinel of the vocabulary keeps its text",
       SentinelError(kErrOperationCanceled), "CANCELED", "operation canceled"},
      {"missing param before not found", base::Error("missing required param 'sceneId' not found"),
       "INVALID_PARAMS", "missing required param 'sceneId' not found"},
      {"unsupported operation", base::Error("unsupported analyze operation 'x'"), "INVALID_PARAMS",
       "unsupported analyze operation 'x'"},
      {"signal not found", base::Error("signal 'sig-1' not found"), "NOT_FOUND",
       "signal 'sig-1' not found"},
      {"tool not on PATH", base::Error("exec: \"tavik-tools\": executable file not found in $PATH"),
       "NOT_FOUND", "exec: \"tavik-tools\": executable file not found in $PATH"},
      {"configured tool missing", base::Error::FromErrno("fork/exec /x/tt", "", ENOENT), "IO_ERROR",
       "fork/exec /x/tt: no such file or directory"},
      {"validate target", base::Error("unsupported validate target 'EVENTS'"), "INVALID_PARAMS",
       "unsupported validate target 'EVENTS'"},
      {"failed to parse", base::Error("failed to parse JSON output: x"), "SCHEMA_ERROR",
       "failed to parse JSON output: x"},
      {"capital Invalid", base::Error("Invalid record"), "SCHEMA_ERROR", "Invalid record"},
      {"lower-case invalid", base::Error("invalid record"), "IO_ERROR", "invalid record"},
      {"errno invalid argument", base::Error::FromErrno("lstat", "/x", EINVAL), "IO_ERROR",
       "lstat /x: invalid argument"},
      {"daemon is stopping", base::Error("daemon is stopping"), "IO_ERROR", "daemon is stopping"},
  };
  // Details must stay empty for every case, since mapErrorToIPC never adds any.
  for (const Case& c : cases) {
    daemonIPCError got = mapErrorToIPC(c.err);
    EXPECT_EQ(got.Code, c.code) << c.name;
    EXPECT_EQ(got.Message, c.message) << c.name;
    EXPECT_TRUE(got.Details.empty()) << c.name;
  }
  EXPECT_FALSE(mapErrorToIPC(base::Status::Ok()).has_value());
  // A failed status maps like its error; an unknown text becomes IO_ERROR and is written without a
  // details key.
  std::optional<daemonIPCError> fromStatus = mapErrorToIPC(base::Status(base::Error("x")));
  ASSERT_TRUE(fromStatus.has_value());
  EXPECT_EQ(written(*fromStatus), R"({"code":"IO_ERROR","message":"x"})");
}

}  // namespace
}  // namespace vesk::ipc
