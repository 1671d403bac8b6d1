/*
 * Tests validateIPCParams by parsing a params string, running the named method's checks and
 * comparing the error, written as JSON, with an expected string. check turns a result into that
 * string, invalid builds the expected text of a plain invalid-params error, and runCases runs a
 * table of Case rows, reporting the method and params of any mismatch. Each TEST groups cases by
 * rule: the order checks run in, text values, topics and mode, integers and cursor, graph write
 * data, positional values, and names with no checks.
 */
#include "internal/ipc/validate.h"

#include <gtest/gtest.h>

namespace vesk::ipc {
namespace {

// The check's outcome as the error object would be written; "" for a pass.
std::string check(std::string_view method, std::string_view paramsJSON) {
  // nlohmann::json::parse throws on malformed input, so every params string in the cases must be
  // valid JSON.
  std::optional<daemonIPCError> e = validateIPCParams(method, nlohmann::json::parse(paramsJSON));
  // The empty string stands for a pass, since no written error object can be empty.
  if (!e) return "";
  base::json::Writer w;
  e->WriteJSON(w);
  return w.Take();
}

// Builds the exact text the writer gives for an error whose only detail is param. message and
// param are pasted in unescaped, so neither may hold a quote or a backslash.
std::string invalid(std::string_view message, std::string_view param) {
  return R"({"code":"INVALID_PARAMS","message":")" + std::string(message) +
         R"(","details":{"param":")" + std::string(param) + R"("}})";
}

struct Case {
  const char* method;
  const char* params;
  std::string want;  // "" = passes
};

// EXPECT_EQ keeps going after a failure, so every row is checked and each failure names its row.
void runCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(check(c.method, c.params), c.want) << c.method << " " << c.params;
  }
}

// Checks run in table order, not in the order keys appear in the request: with projectPath
// missing, a bad trigger is still reported first, and sceneId's error comes before wait's because
// sceneId sits earlier in the analyze list. Keys the method does not list, like extra, are
// ignored.
TEST(ValidateParamsTest, ChecksRunInTheirOrder) {
  runCases({
      // "trigger" is checked before the missing "projectPath".
      {"vesk.analyze", R"({"trigger":5})", invalid("param 'trigger' must be a string", "trigger")},
      {"vesk.analyze", R"({})", invalid("missing required param 'projectPath'", "projectPath")},
      {"vesk.analyze", R"({"projectPath":"  "})",
       invalid("param 'projectPath' must be a non-empty string", "projectPath")},
      {"vesk.analyze", R"({"projectPath":7})",
       invalid("param 'projectPath' must be a string", "projectPath")},
      {"vesk.analyze", R"({"projectPath":"/p","sceneId":1,"wait":"true"})",
       invalid("param 'sceneId' must be a string", "sceneId")},
      {"vesk.analyze", R"({"projectPath":"/p","wait":"true"})",
       invalid("param 'wait' must be a bool", "wait")},
      {"vesk.analyze", R"({"projectPath":"/p","wait":null})",
       invalid("param 'wait' must be a bool", "wait")},
      {"vesk.analyze", R"({"projectPath":"/p","wait":false,"extra":[1]})", ""},
      {"vesk.parser.query", R"({"projectPath":"/p"})",
       invalid("missing required param 'queryType'", "queryType")},
      {"vesk.graph.ingest", R"({"projectPath":"/p","allowQueue":1})",
       invalid("param 'allowQueue' must be a bool", "allowQueue")},
      {"vesk.cancel", R"({"clearQueue":"no"})",
       invalid("param 'clearQueue' must be a bool", "clearQueue")},
      {"vesk.validate", R"({"target":["all"]})",
       invalid("param 'target' must be a string", "target")},
  });
}

// note:null fails because a present null is not a string, while an empty note passes since only
// required text is tested for blankness.
TEST(ValidateParamsTest, Texts) {
  runCases({
      {"vesk.signal.ack", R"({"signalId":"s","note":null})",
       invalid("param 'note' must be a string", "note")},
      {"vesk.signal.resolve", R"({"note":"x"})",
       invalid("missing required param 'signalId'", "signalId")},
      {"vesk.signal.defer", R"({"signalId":"s","until":3})",
       invalid("param 'until' must be a string", "until")},
      {"vesk.signal.archive", R"({"signalId":"s","note":""})", ""},
  });
}

// These rows show how topics are read: null, an empty array or only non-strings count as no
// topics; a single string is one topic; non-strings among strings are dropped; names are trimmed,
// and a list of one blank name passes. Unsupported names come back sorted and without duplicates,
// so "a" and " a " give one "a". A null mode fails even though mode may be absent.
TEST(ValidateParamsTest, Topics) {
  runCases({
      {"vesk.subscribe", R"({})", invalid("missing required param 'topics'", "topics")},
      {"vesk.subscribe", R"({"topics":null})",
       invalid("param 'topics' must contain one or more topic strings", "topics")},
      {"vesk.subscribe", R"({"topics":[]})",
       invalid("param 'topics' must contain one or more topic strings", "topics")},
      {"vesk.unsubscribe", R"({"topics":[7]})",
       invalid("param 'topics' must contain one or more topic strings", "topics")},
      {"vesk.subscribe", R"({"topics":"vesk.fs.changed"})", ""},
      {"vesk.subscribe", R"({"topics":["vesk.fs.changed",7]})", ""},
      {"vesk.subscribe", R"({"topics":[" vesk.fs.changed "]})", ""},
      {"vesk.subscribe", R"({"topics":["  "]})", ""},
      {"vesk.subscribe", R"({"topics":["vesk.fs.changed"],"mode":"add"})", ""},
      {"vesk.subscribe", R"({"topics":["vesk.fs.changed"],"mode":"ADD"})",
       invalid("param 'mode' must be one of replace|add|remove", "mode")},
      {"vesk.subscribe", R"({"topics":["vesk.fs.changed"],"mode":""})",
       invalid("param 'mode' must be one of replace|add|remove", "mode")},
      {"vesk.subscribe", R"({"topics":["vesk.fs.changed"],"mode":null})",
       invalid("param 'mode' must be a string", "mode")},
      // The topics check comes before the mode check.
      {"vesk.subscribe", R"({"topics":[],"mode":1})",
       invalid("param 'topics' must contain one or more topic strings", "topics")},
      {"vesk.unsubscribe", R"({"topics":["vesk.nope","a"," a "]})",
       R"x({"code":"INVALID_PARAMS","message":"param 'topics' contains unsupported topic name(s)",)x"
       R"("details":{"invalidTopics":["a","vesk.nope"],"param":"topics","supportedTopics":[)"
       R"("daemon.started","daemon.stopped","vesk.analysis.started","vesk.analysis.queued",)"
       R"("vesk.analysis.progress","vesk.analysis.active","vesk.analysis.completed",)"
       R"("vesk.parser.started","vesk.parser.progress","vesk.parser.completed",)"
       R"("vesk.graph.ingest.started","vesk.graph.ingest.progress",)"
       R"("vesk.graph.ingest.completed","vesk.fs.changed","vesk.zezi.event"]}})"},
  });
}

// Numbers of any kind pass. Strings pass only when they read as a decimal integer, allowing
// surrounding spaces and a plus sign, so "1e3", "7x", "" and a twenty-digit value fail. true and
// null are neither number nor string and fail too.
TEST(ValidateParamsTest, IntegersAndCursor) {
  const std::string notInt = invalid("param 'limit' must be an integer", "limit");
  runCases({
      {"vesk.getSignals", R"({"limit":10})", ""},
      {"vesk.getSignals", R"({"limit":2.5})", ""},
      {"vesk.getSignals", R"({"limit":-3})", ""},
      {"vesk.getSignals", R"({"limit":"10"})", ""},
      {"vesk.getSignals", R"({"limit":"+4"})", ""},
      {"vesk.getSignals", R"({"limit":" 7 "})", ""},
      {"vesk.getSignals", R"({"limit":"ten"})", notInt},
      {"vesk.getSignals", R"({"limit":"1e3"})", notInt},
      {"vesk.getSignals", R"({"limit":"7x"})", notInt},
      {"vesk.getSignals", R"({"limit":""})", notInt},
      {"vesk.getSignals", R"({"limit":true})", notInt},
      {"vesk.getSignals", R"({"limit":null})", notInt},
      {"vesk.getSignals", R"({"limit":"99999999999999999999"})", notInt},
      {"vesk.parser.query", R"({"projectPath":"/p","queryType":"q","offset":"x"})",
       invalid("param 'offset' must be an integer", "offset")},
      {"vesk.getSignals", R"({"cursor":""})", ""},
      {"vesk.getSignals", R"({"cursor":"  "})", ""},
      {"vesk.getSignals", R"({"cursor":"4"})", ""},
      {"vesk.getSignals", R"({"cursor":"abc"})",
       invalid("param 'cursor' must be a numeric string", "cursor")},
      {"vesk.getSignals", R"({"cursor":4})", invalid("param 'cursor' must be a string", "cursor")},
      // The cursor checks come before the integer checks.
      {"vesk.getSignals", R"({"cursor":"abc","limit":"x"})",
       invalid("param 'cursor' must be a numeric string", "cursor")},
  });
}

// data is the only key here whose null value passes, because kPresent tests presence alone.
TEST(ValidateParamsTest, GraphWriteData) {
  runCases({
      {"vesk.graph.write", R"({"projectPath":"/p","entityType":"scene","data":null})", ""},
      {"vesk.graph.write", R"({"projectPath":"/p","entityType":"scene","data":"x"})", ""},
      {"vesk.graph.write", R"({"projectPath":"/p","entityType":"scene"})",
       invalid("param 'data' is required", "data")},
  });
}

// Leading spaces do not hide the dash, while a dash inside the value is allowed. When data is
// missing, its presence check answers before the dash check on entityType.
TEST(ValidateParamsTest, PositionalValuesMustNotLookLikeOptions) {
  runCases({
      {"vesk.parser.parse", R"({"projectPath":"/p","inputFile":"-x"})",
       invalid("param 'inputFile' must not begin with '-'", "inputFile")},
      {"vesk.parser.parse", R"({"projectPath":"/p","inputFile":"  --help"})",
       invalid("param 'inputFile' must not begin with '-'", "inputFile")},
      // It is the method's last check: a type failure elsewhere answers first.
      {"vesk.parser.parse", R"({"projectPath":"/p","inputFile":"-x","wait":"yes"})",
       invalid("param 'wait' must be a bool", "wait")},
      {"vesk.parser.parse", R"({"projectPath":"/p","inputFile":"a-b.fountain"})", ""},
      {"vesk.graph.write", R"({"projectPath":"/p","entityType":"--help","data":{}})",
       invalid("param 'entityType' must not begin with '-'", "entityType")},
      {"vesk.graph.write", R"({"projectPath":"/p","entityType":"--help"})",
       invalid("param 'data' is required", "data")},
      {"vesk.graph.query", R"({"projectPath":"/p","subcommand":"--log-file=pwned-log"})",
       invalid("param 'subcommand' must not begin with '-'", "subcommand")},
      {"vesk.graph.query", R"({"projectPath":"/p","subcommand":"scene"})", ""},
  });
}

// Methods absent from the table, such as vesk.ping, pass with any params. Lookup is exact, so a
// different case or a leading space also finds no checks.
TEST(ValidateParamsTest, MethodsWithoutChecksAndUnknownNamesPass) {
  runCases({
      {"vesk.ping", R"({"anything":[1,2]})", ""},
      {"vesk.stop", R"({"x":null})", ""},
      {"vesk.index.rebuild", R"({})", ""},
      {"Vesk.Analyze", R"({"trigger":5})", ""},
      {" vesk.analyze", R"({})", ""},
  });
}

}  // namespace
}  // namespace vesk::ipc
