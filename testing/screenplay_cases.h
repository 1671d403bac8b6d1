// Screenplays with what every reader of them must find: the feedback loop's
// two readers and the tools' stand-in run the same rows, so a line one of
// them reads otherwise shows up as a wrong scene, speech or count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

// ExpectedScene: one scene as every reader must count it.
struct ExpectedScene {
  std::string heading;
  // The scene's dialogue lines in order, each "<speaker key>: <text>" (the
  // key as base::fountain::SpeakerKey gives it, the text as the page shows
  // it).
  std::vector<std::string> dialogue;
  int64_t action = 0;
};

struct ScreenplayCase {
  const char* name;
  std::string text;
  std::vector<ExpectedScene> scenes;
};

// HiddenAndForcedScreenplays: notes, boneyard, page breaks, sections,
// synopses, forced cues and forced action, a byte-order mark, and the lines
// the stand-in once read otherwise (parentheticals, transitions, a cue right
// after a heading).
inline const std::vector<ScreenplayCase>& HiddenAndForcedScreenplays() {
  const std::string bom = "\xEF\xBB\xBF";  // a UTF-8 byte-order mark
  static const std::vector<ScreenplayCase> cases = {
      {"an inline note is no text of its line",
       "INT. ROOM - DAY\n\nAnn sits. [[she is tired]]\n\nBOB [[the elder]]\n"
       "Hi there. [[warmly]]\n[[ok]]Bye.\n",
       {{"INT. ROOM - DAY", {"Bob: Hi there.", "Bob: Bye."}, 1}}},
      {"a line holding only notes is not in the file",
       // Between a blank line and a cue, between a cue and its speech,
       // inside a speech (which goes on) and inside an action paragraph.
       "INT. ROOM - DAY\n\n[[TODO: check the name]]\nBOB\n[[louder?]]\nHi.\n"
       "   [[a note]]  [[another]] \nBye.\n\nBob leaves.\n[[cut?]]\nThe door shuts.\n",
       {{"INT. ROOM - DAY", {"Bob: Hi.", "Bob: Bye."}, 2}}},
      {"a note across lines, a blank line inside it included",
       "INT. ROOM - DAY\n\nAnn waits. [[This note\nruns over\n\nthree lines]] She sits.\n\n"
       "ANN\nWell. [[and\nmore]]\nYes.\n",
       {{"INT. ROOM - DAY", {"Ann: Well.", "Ann: Yes."}, 2}}},
      {"boneyard across lines, with a cue, a transition and a blank line inside",
       "INT. ROOM - DAY\n\nAnn sits.\n/* BOB\nHidden.\n\nCUT TO:\n*/\n\nBOB\nHi. /* cut\n"
       "this */ Bye.\n\n/* one */ /* two */\nEnd.\n",
       {{"INT. ROOM - DAY", {"Bob: Hi.", "Bob: Bye."}, 2}}},
      {"a heading inside boneyard is no scene",
       "INT. ROOM - DAY\n\nAnn sits.\n\n/*\nEXT. YARD - DAY\n\nRain.\n*/\n\nEXT. ROAD - NIGHT\n\n"
       "Cars.\n",
       {{"INT. ROOM - DAY", {}, 1}, {"EXT. ROAD - NIGHT", {}, 1}}},
      {"page breaks, sections and synopses are not in the file",
       "# ACT ONE\n\nINT. ROOM - DAY\n= Ann waits for news.\n\nAnn sits.\n\n===\n\n## The call\n\n"
       "BOB\n= he hesitates\nHi.\n====\n  # beat  \nBye.\n\n=======\n",
       {{"INT. ROOM - DAY", {"Bob: Hi.", "Bob: Bye."}, 1}}},
      {"a forced cue in any case, with extensions and caret",
       "INT. TOWER - NIGHT\n\n@McCLANE\nYippee.\n\n@McCLANE (V.O.) ^\nCome out.\n\n@hans\nNow.\n\n"
       "@Gruber (on the radio)\nNow!\n",
       {{"INT. TOWER - NIGHT",
         {"Mcclane: Yippee.", "Mcclane: Come out.", "Hans: Now.", "Gruber: Now!"},
         0}}},
      {"a forced cue needs a break before it and text after it",
       "INT. TOWER - NIGHT\n\nAnn looks up.\n@Bob\nHi.\n\n@Ann\n\n@\nWho?\n\n@(V.O.)\nWho?\n\n@Ann",
       {{"INT. TOWER - NIGHT", {}, 9}}},
      {"a line forced with ! is action, never a cue or a transition",
       "INT. ROOM - DAY\n\n!BANG\nAnn ducks.\n\n!CUT TO:\n\nBOB\nHi.\n!Ow.\n\n!SMASH",
       {{"INT. ROOM - DAY", {"Bob: Hi.", "Bob: !Ow."}, 4}}},
      {"a byte-order mark is no text: the first heading opens the first scene",
       bom + "INT. KITCHEN - DAY\n\nZED\nMorning.\n\nEXT. YARD - DAY\n\nRain.\n",
       {{"INT. KITCHEN - DAY", {"Zed: Morning."}, 0}, {"EXT. YARD - DAY", {}, 1}}},
      {"a byte-order mark is no text, with CR LF line ends",
       bom + "EXT. YARD - DAY\r\nZED\r\nMorning.\r\n",
       {{"EXT. YARD - DAY", {"Zed: Morning."}, 0}}},
      {"a byte-order mark is text anywhere but at the start of the file",
       bom + "INT. A - DAY\n\nAnn.\n\n" + bom + "INT. B - DAY\n",
       {{"INT. A - DAY", {}, 2}}},
      {"parentheticals, transitions and a cue right after a heading",
       "INT. ROOM - DAY\nBOB\n(beat)\nHi.\nCUT TO:\n\nFADE OUT:\n\nCUT TO:\n\n> FADE OUT.\n\n"
       "ANN\n> THE END <\n\n...\nWell.\n\n\"QUOTE.\"\nShe reads.\n",
       {{"INT. ROOM - DAY",
         {"Bob: (beat)", "Bob: Hi.", "Bob: CUT TO:", "Ann: > THE END <", "...: Well.",
          "\"quote.\": She reads."},
         1}}},
  };
  return cases;
}

}  // namespace testkit
