/*
 * Runs readCommandLine over a table of argument vectors and compares the four fields of each
 * result: the kind of run, the configuration path, the quiet flag and the refusal text. The
 * accepted lines come first in the table, then the refused ones. No file is opened, so the paths
 * are mere words here. Refusals are compared as whole strings, which means that a change of
 * wording in the parser has to be made here as well.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace postbag {
namespace {

using Kind = CommandLine::Kind;

// Every refusal names the argument refused and says what would be
// accepted; every accepted line names its configuration as given.
TEST(CommandLine, ReadsRunsChecksOptionsAndRefusals) {
  // Appended to the quoted argument when the word behind the dashes begins with q in either case:
  // -q, --quiet and -Q. The row with "-q" in front of "a.cfg" expects it too, so a misplaced quiet
  // switch gets this hint in both positions.
  const std::string kQuietHint =
      " is not an option; quiet mode is a second argument beginning with q, as in "
      "\"postbag CONFIG q\"";
  // For the other second words that begin with "-". A real option in second place, as in "a.cfg
  // --check", is refused with it as well, because options have to come first.
  const std::string kSecondHint =
      " is not an option; the options --check, --help (-h) and --version come first, and the "
      "only second argument is quiet mode, a word beginning with q";
  struct Case {
    std::vector<std::string> arguments;
    Kind kind;
    // Empty for help, version and every refusal; a refused line hands no path on.
    std::string configuration;
    // True in the --check rows although no quiet word was given: a check implies quiet mode.
    bool quiet;
    // Empty exactly when the line is accepted.
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {{"a.cfg"}, Kind::kRun, "a.cfg", false, ""},
      {{"a.cfg", "q"}, Kind::kRun, "a.cfg", true, ""},
      {{"a.cfg", "QUIET"}, Kind::kRun, "a.cfg", true, ""},
      {{"a.cfg", "Quick"}, Kind::kRun, "a.cfg", true, ""},
      // Any other second word, an empty one too, is ignored as it always was.
      {{"a.cfg", "x"}, Kind::kRun, "a.cfg", false, ""},
      {{"a.cfg", ""}, Kind::kRun, "a.cfg", false, ""},
      // A configuration whose name begins with "-" is reached by its path.
      {{"./-name"}, Kind::kRun, "./-name", false, ""},
      {{"./-name", "q"}, Kind::kRun, "./-name", true, ""},
      {{"--check", "a.cfg"}, Kind::kCheck, "a.cfg", true, ""},
      {{"--check", "-odd.cfg"}, Kind::kCheck, "-odd.cfg", true, ""},
      {{"--help"}, Kind::kHelp, "", false, ""},
      {{"-h"}, Kind::kHelp, "", false, ""},
      {{"--version"}, Kind::kVersion, "", false, ""},

      {{},
       Kind::kRefused,
       "",
       false,
       "no configuration file named; \"postbag --help\" shows the options"},
      {{"a.cfg", "q", "extra"},
       Kind::kRefused,
       "",
       false,
       "\"extra\" is one argument too many; a run takes a configuration file and, as a second "
       "argument, quiet mode"},
      {{"a.cfg", "-q"}, Kind::kRefused, "", false, "\"-q\"" + kQuietHint},
      {{"a.cfg", "--quiet"}, Kind::kRefused, "", false, "\"--quiet\"" + kQuietHint},
      {{"a.cfg", "-Q"}, Kind::kRefused, "", false, "\"-Q\"" + kQuietHint},
      {{"a.cfg", "-n"}, Kind::kRefused, "", false, "\"-n\"" + kSecondHint},
      {{"a.cfg", "--dry-run"}, Kind::kRefused, "", false, "\"--dry-run\"" + kSecondHint},
      {{"a.cfg", "--check"}, Kind::kRefused, "", false, "\"--check\"" + kSecondHint},
      {{"a.cfg", "-"}, Kind::kRefused, "", false, "\"-\"" + kSecondHint},
      {{"-q", "a.cfg"}, Kind::kRefused, "", false, "\"-q\"" + kQuietHint},
      {{"-name"},
       Kind::kRefused,
       "",
       false,
       "\"-name\" is not an option; the options are --check, --help (-h) and --version; a "
       "configuration file of that name is given as \"./-name\""},
      {{"--HELP"},
       Kind::kRefused,
       "",
       false,
       "\"--HELP\" is not an option; the options are --check, --help (-h) and --version; a "
       "configuration file of that name is given as \"./--HELP\""},
      {{"-", "q"},
       Kind::kRefused,
       "",
       false,
       "\"-\" is not an option; the options are --check, --help (-h) and --version; a "
       "configuration file of that name is given as \"./-\""},
      {{"--help", "x"}, Kind::kRefused, "", false, "\"--help\" takes no other argument"},
      {{"-h", "x"}, Kind::kRefused, "", false, "\"-h\" takes no other argument"},
      {{"--version", "q"}, Kind::kRefused, "", false, "\"--version\" takes no other argument"},
      {{"--check"},
       Kind::kRefused,
       "",
       false,
       "\"--check\" takes one configuration file, as in \"postbag --check CONFIG\""},
      {{"--check", "a.cfg", "q"},
       Kind::kRefused,
       "",
       false,
       "\"--check\" takes one configuration file, as in \"postbag --check CONFIG\""},
  };
  for (const Case& c : cases) {
    // The brackets keep an empty argument visible in a failure: {"a.cfg", ""} gives "[a.cfg] [] ".
    std::string trace;
    for (const std::string& argument : c.arguments) trace += "[" + argument + "] ";
    SCOPED_TRACE(trace);
    CommandLine line = readCommandLine(c.arguments);
    EXPECT_EQ(line.kind, c.kind);
    EXPECT_EQ(line.configuration, c.configuration);
    EXPECT_EQ(line.quiet, c.quiet);
    EXPECT_EQ(line.refusal, c.refusal);
  }
}

}  // namespace
}  // namespace postbag
