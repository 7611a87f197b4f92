// What reaches standard error of a name that another user chose.

#include "platform/diagnostics.h"

#include <gtest/gtest.h>

#include <string>

#include "support/platform_doubles.h"

namespace postbag {
namespace {

TEST(EscapeForTerminal, ControlBytesBrokenUtf8AndBackslashesAreShownAsEscapes) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"in/MAIL1.MSG", "in/MAIL1.MSG"},
      {"in/\x1b[2J.MSG", "in/\\x1B[2J.MSG"},
      {"a\npostbag: forged", "a\\x0Apostbag: forged"},
      {"tab\there\r", "tab\\x09here\\x0D"},
      {"del\x7f", "del\\x7F"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"back\\slash", "back\\\\slash"},
      // Valid UTF-8 is shown as it is, Cyrillic and a four-byte character too.
      {"\xd0\x9f\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0", "\xd0\x9f\xd0\xbe\xd1\x87\xd1\x82\xd0\xb0"},
      {"\xf0\x9f\x93\xa8", "\xf0\x9f\x93\xa8"},
      // Latin-1 or CP866 bytes, overlong forms, surrogates, cut sequences.
      {"caf\xe9", "caf\\xE9"},
      {"\xc0\xaf", "\\xC0\\xAF"},
      {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"\xe2\x82", "\\xE2\\x82"},
      {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      // C1 controls: U+009B is CSI to a terminal that reads UTF-8.
      {"\xc2\x9b"
       "2J",
       "\\xC2\\x9B2J"},
      {"\xc2\xa0", "\xc2\xa0"},
      // The line and paragraph separators, which a reader may split lines
      // on, and the bidirectional controls, which make a name show as
      // another; their neighbours are shown as they are.
      {"a\xe2\x80\xa8"
       "forged",
       "a\\xE2\\x80\\xA8forged"},
      {"a\xe2\x80\xa9"
       "forged",
       "a\\xE2\\x80\\xA9forged"},
      {"in/\xe2\x80\xaeGSM.exe", "in/\\xE2\\x80\\xAEGSM.exe"},
      {"\xe2\x80\xaa"
       "x",
       "\\xE2\\x80\\xAAx"},
      {"\xe2\x81\xa6"
       "x\xe2\x81\xa9",
       "\\xE2\\x81\\xA6x\\xE2\\x81\\xA9"},
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeForTerminal(c.text), c.shown) << c.shown;
  }
}

TEST(Diagnostics, EveryLineIsEscapedAndRecordedInTheLog) {
  testkit::CapturingDiagnostics diagnostics;
  testkit::RecordingRunLog log;
  diagnostics.reportFailure("in/\x1b]0;owned\x07.MSG", "not packed", "Permission denied");
  diagnostics.attachLog(&log);
  log.open("postbag.log");
  diagnostics.report("in/a\nb.MSG: not deleted");
  EXPECT_EQ(diagnostics.lines,
            (std::vector<std::string>{"in/\\x1B]0;owned\\x07.MSG: not packed: Permission denied",
                                      "in/a\\x0Ab.MSG: not deleted"}));
  // The log records the line as standard error shows it.
  EXPECT_EQ(log.lines, std::vector<std::string>{"in/a\\x0Ab.MSG: not deleted"});
}

}  // namespace
}  // namespace postbag
