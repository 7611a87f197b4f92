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
  // The log escapes for itself what it is given.
  EXPECT_EQ(log.lines, std::vector<std::string>{"in/a\nb.MSG: not deleted"});
}

}  // namespace
}  // namespace postbag
