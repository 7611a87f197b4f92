/*
 * Sorts the argument list into a run, a check, help, version or a refusal, through a chain of
 * tests whose order matters: exact option spellings come first, then words with a leading dash,
 * and the plain run form last. A refusal is an ordinary return value carrying its text, so nothing
 * here prints or exits; the caller branches on the kind.
 */
#include "driver/command_line.h"

#include <cstddef>
#include <string_view>

namespace postbag {
namespace {

bool beginsWithQ(std::string_view word) {
  return !word.empty() && (word[0] == 'q' || word[0] == 'Q');
}

// "-q", "--quiet", "-Q": a quiet switch written as options are elsewhere.
bool looksLikeQuiet(std::string_view argument) {
  // A word made of dashes alone has no other character to find and does not count as quiet.
  std::size_t dashes = argument.find_first_not_of('-');
  return dashes != std::string_view::npos && beginsWithQ(argument.substr(dashes));
}

std::string quoted(std::string_view argument) { return "\"" + std::string(argument) + "\""; }

// The kind is left at its default, kRefused, so a fresh CommandLine needs only the text.
CommandLine refused(std::string refusal) {
  CommandLine line;
  line.refusal = std::move(refusal);
  return line;
}

// The quiet test comes before the position test, so "-q" gets the advice on quiet mode even as the
// first argument.
CommandLine notAnOption(std::string_view argument, bool first) {
  std::string text = quoted(argument) + " is not an option; ";
  if (looksLikeQuiet(argument)) {
    return refused(text +
                   "quiet mode is a second argument beginning with q, as in \"postbag CONFIG q\"");
  }
  if (first) {
    return refused(text + "the options are --check, --help (-h) and --version; a configuration " +
                   "file of that name is given as " + quoted("./" + std::string(argument)));
  }
  return refused(text + "the options --check, --help (-h) and --version come first, and the " +
                 "only second argument is quiet mode, a word beginning with q");
}

}  // namespace

CommandLine readCommandLine(const std::vector<std::string>& arguments) {
  if (arguments.empty()) {
    return refused("no configuration file named; \"postbag --help\" shows the options");
  }
  const std::string& first = arguments[0];
  CommandLine line;
  if (first == "--help" || first == "-h" || first == "--version") {
    if (arguments.size() > 1) return refused(quoted(first) + " takes no other argument");
    line.kind = first == "--version" ? CommandLine::Kind::kVersion : CommandLine::Kind::kHelp;
    return line;
  }
  if (first == "--check") {
    // Exactly two, so "--check CONFIG q" is refused as well.
    if (arguments.size() != 2) {
      return refused("\"--check\" takes one configuration file, as in \"postbag --check CONFIG\"");
    }
    line.kind = CommandLine::Kind::kCheck;
    line.configuration = arguments[1];
    // A check is quiet: the run's progress messages would only break up its
    // listing.
    line.quiet = true;
    return line;
  }
  // The exact options have returned by now, so what still begins with a dash is unknown or
  // misspelled, a lone "-" included.
  if (first.starts_with('-')) return notAnOption(first, true);
  // Counted before the second argument is looked at: "CONFIG -n x" is refused for "x", not for
  // "-n".
  if (arguments.size() > 2) {
    return refused(quoted(arguments[2]) +
                   " is one argument too many; a run takes a configuration file and, as a second "
                   "argument, quiet mode");
  }
  if (arguments.size() == 2 && arguments[1].starts_with('-')) {
    return notAnOption(arguments[1], false);
  }
  line.kind = CommandLine::Kind::kRun;
  line.configuration = first;
  // The size test has to stand first, since arguments[1] does not exist when only the
  // configuration is given.
  line.quiet = arguments.size() == 2 && beginsWithQ(arguments[1]);
  return line;
}

}  // namespace postbag
