// Address texts: parseNodeAddress against the address rules computed with
// wide arithmetic, and the same text on ORIGINATION_ADDR and
// DESTINATION_ADDR lines of a configuration file.

#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_reader.h"
#include "config/node_address.h"
#include "fuzz_check.h"
#include "support/platform_doubles.h"

namespace postbag::fuzz {
namespace {

using postbag::testkit::CapturingConsole;
using postbag::testkit::MemorySourceFile;

// An optional sign and decimal digits, taken modulo 65536; no digits is 0.
std::uint16_t referenceNumber(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = (value * 10 + (text[i] - '0')) % 65536;
  }
  if (negative) value = (65536 - value) % 65536;
  return static_cast<std::uint16_t>(value);
}

std::uint16_t referencePart(std::string_view text, char separator) {
  std::size_t at = text.find(separator);
  return at == std::string_view::npos ? 0 : referenceNumber(text.substr(at + 1));
}

NodeAddress referenceAddress(std::string_view text) {
  return NodeAddress{referenceNumber(text), referencePart(text, ':'), referencePart(text, '/'),
                     referencePart(text, '.')};
}

class NoPacketProduction : public ConfigActions {
 public:
  void acceptPacketPath(const std::string&) override { fail("no PACKET_PATH line was written"); }
  bool packetPathAccepted() const override { return false; }
  void acceptPackLine(const PackLine&) override { fail("no PACK line was written"); }
  void acceptLogFile(const std::string&) override { fail("no LOG_FILE line was written"); }
};

bool isConfigurationField(std::string_view text) {
  constexpr std::string_view kNotInField("\n\r \t\v\f\0\x1a", 8);
  return !text.empty() && text.size() <= 79 && text.find_first_of(kNotInField) == text.npos;
}

}  // namespace
}  // namespace postbag::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace postbag;
  using namespace postbag::fuzz;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  NodeAddress expected = referenceAddress(text);
  check(parseNodeAddress(text) == expected, "parseNodeAddress differs from the address rules");

  // The text as a configuration field: split on its first white space the
  // way the reader splits fields, then read as the origin, and as the
  // destination of an origin 1:1/1.
  if (!isConfigurationField(text)) return 0;
  std::string file = "ORIGINATION_ADDR 1:1/1\nDESTINATION_ADDR " + std::string(text) +
                     "\nORIGINATION_ADDR\t" + std::string(text) + "\n";
  postbag::testkit::MemorySourceFile source(file, 7);
  RunSettings settings;
  CapturingConsole console;
  postbag::testkit::CapturingDiagnostics diagnostics;
  NoPacketProduction actions;
  ConfigReader reader(source, settings, actions, console, diagnostics, "c.cfg");
  std::string piece;
  NodeAddress destination;
  bool ended = false;
  for (std::int64_t line = 1;; ++line) {
    check(reader.readLine(&piece, &ended).ok(), "a read error from a file that reads whole");
    if (ended) break;
    reader.interpretLine(piece, line);
    if (line == 2) destination = settings.message.destination;
  }
  check(console.output.empty(), "an address line was reported as a bad line");
  check(destination == expected, "DESTINATION_ADDR read another address");
  check(settings.message.origin == expected && settings.message.destination == expected,
        "ORIGINATION_ADDR read another address or left the destination apart");
  return 0;
}
