// The body copy against the byte-at-a-time rules: the block filter on each
// kernel the CPU runs, fed in random block splits, and the whole packed message as the packet
// writer writes it from a source read in random chunks, must both give exactly the bytes the rules
// give.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>

#include "config/run_settings.h"
#include "fuzz_check.h"
#include "packet/body_filter.h"
#include "packet/packet_writer.h"
#include "support/body_rules.h"
#include "support/memory_file_system.h"
#include "support/platform_doubles.h"

namespace postbag::fuzz {
namespace {

using postbag::testkit::applyBodyRules;
using postbag::testkit::BodyRulesResult;
using postbag::testkit::CapturingConsole;
using postbag::testkit::CapturingDiagnostics;
using postbag::testkit::FixedClock;
using postbag::testkit::MemoryFileSystem;
using postbag::testkit::MemorySourceFile;
using postbag::testkit::RecordingDelay;

// Block sizes that mix single bytes, short runs and whole large blocks, and
// now and then an empty block.
class BlockSplit {
 public:
  // The standard fixes the sequence this engine gives for a seed, so a saved input replays the
  // same split. Seed 0 is valid too: the engine then starts from 1.
  explicit BlockSplit(std::uint32_t seed) : random_(seed) {}
  std::size_t next() {
    // The upper limit is drawn first, so single bytes are as likely a choice as blocks of up to 1
    // MiB; one even draw up to 1 MiB would almost never give a short block.
    static constexpr std::size_t kLongest[] = {1, 3, 17, 64, 1000, 1 << 20};
    std::size_t longest = kLongest[random_() % std::size(kLongest)];
    // A limit of 17 and a draw of 40 give 1 + 40 % 17 = 7 bytes. The added 1 leaves the % 31 draw
    // as the one source of empty blocks.
    return random_() % 31 == 0 ? 0 : 1 + random_() % longest;
  }

 private:
  std::minstd_rand random_;
};

// Feeds the source to one fresh filter block by block, joins what each call returns, and compares
// the whole with the reference result, so state the filter carries across block ends is tested as
// well.
void checkBlockFilter(BodyKernel kernel, const BodyRulesResult& expected, std::string_view source,
                      std::string_view marker, std::uint32_t seed) {
  BodyFilter filter(marker, kernel);
  BlockSplit split(seed);
  std::string body;
  std::size_t at = 0;
  // Once the filter reports that it is complete, the rest of the source is not fed to it. An empty
  // source skips the loop, and finish() alone must then give the expected body.
  while (at < source.size() && !filter.complete()) {
    std::size_t n = std::min(split.next(), source.size() - at);
    // Exactly the room the contract promises, so that an overrun is caught.
    std::size_t roomSize = BodyFilter::outputRoom(n);
    // A new heap array for each block ends exactly at the promised room, so AddressSanitizer can
    // stop a stray write that the returned count would not show.
    std::unique_ptr<char[]> room(new char[roomSize]);
    std::size_t written = filter.filter(source.data() + at, n, room.get());
    check(written <= roomSize, "filter wrote more bytes than its room");
    body.append(room.get(), written);
    at += n;
  }
  std::unique_ptr<char[]> room(new char[BodyFilter::kFinishRoom]);
  std::size_t written = filter.finish(room.get());
  check(written <= BodyFilter::kFinishRoom, "finish wrote more bytes than its room");
  body.append(room.get(), written);
  std::string kernelName = std::string(" (") + bodyKernelName(kernel) + " kernel)";
  checkSameBytes(expected.body, body, "block filter body" + kernelName);
  // Read after finish(), so a cut-off settled only at the end of the source counts as well.
  check(filter.complete() == expected.cutOff,
        "block filter cut-off differs from the rules" + kernelName);
}

// The same source in the same blocks on every kernel the CPU runs.
void checkBlockFilterKernels(std::string_view source, std::string_view marker, std::uint32_t seed) {
  // Worked out once from the unsplit source: the expected bytes may depend neither on the kernel
  // nor on where blocks end.
  BodyRulesResult expected = applyBodyRules(source, marker);
  for (BodyKernel kernel : kAllBodyKernels) {
    if (bodyKernelSupported(kernel)) checkBlockFilter(kernel, expected, source, marker, seed);
  }
}

std::string serialText(const ClockReading& r) {
  // Counts tenths of a second, with 31 days to every month. The largest sum, for year % 5 = 4 at
  // the end of 31 December, is about 1.6 billion, so 32 bits do not overflow. For 6 May 2024,
  // 07:08:09.57, the sum is 1398208899, printed as 5356F983.
  std::uint32_t serial =
      static_cast<std::uint32_t>(r.year % 5) * 321'408'001u +
      static_cast<std::uint32_t>(r.month - 1) * 26'784'000u +
      static_cast<std::uint32_t>(r.day) * 864'000u + static_cast<std::uint32_t>(r.hour) * 36'000u +
      static_cast<std::uint32_t>(r.minute) * 600u + static_cast<std::uint32_t>(r.second) * 10u +
      static_cast<std::uint32_t>(r.hundredths / 10);
  char text[16];
  std::snprintf(text, sizeof text, "%.8X", serial);
  return text;
}

// The point is written even when it is 0, as in 2:280/17.0.
std::string addressText(const NodeAddress& a) {
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) + "." +
         std::to_string(a.point);
}

// The text of the packed message as the rules build it around the body.
std::string expectedText(const MessageSettings& s, const MessageHeading& heading, bool echomail,
                         std::string_view areaTag, const ClockReading& reading,
                         const std::string& body) {
  std::string text;
  if (echomail) {
    text += "AREA:" + std::string(areaTag) + "\r";
    text += "\x01MSGID: " + addressText(s.origin) + " " + serialText(reading) + "\r";
  } else {
    if (s.destination.point != 0) text += "\x01TOPT " + std::to_string(s.destination.point) + "\r";
    // The literal is split because a hex escape takes every hex digit that follows: joined up, the
    // F of FMPT would become part of the escape.
    if (s.origin.point != 0)
      text +=
          "\x01"
          "FMPT " +
          std::to_string(s.origin.point) + "\r";
  }
  if (heading.headingIncomplete) {
    text += "POSTBAG was unable to fill a critical header field\r";
    text += "in the message below. Please intervene and forward\r";
    text += "this message manually.\r- - - - - -\r\r";
  }
  // The text is still empty only for netmail with both points 0 and a complete heading. A body
  // starting with AREA: would then open the message just as echomail does, so an INTL line,
  // destination first, goes ahead of it.
  if (text.empty() && body.starts_with("AREA:")) {
    text += "\x01INTL " + std::to_string(s.destination.zone) + ":" +
            std::to_string(s.destination.net) + "/" + std::to_string(s.destination.node) + " " +
            std::to_string(s.origin.zone) + ":" + std::to_string(s.origin.net) + "/" +
            std::to_string(s.origin.node) + "\r";
  }
  text += body;
  // The leading CR ends a last body line that has no line end of its own; after a body that ends
  // in CR it leaves an empty line.
  if (echomail) {
    std::string netNode = std::to_string(s.origin.net) + "/" + std::to_string(s.origin.node);
    text += "\r--- POSTBAG version 2.0\r";
    text += " * Origin: Autoposted at (" + addressText(s.origin) + ")\r";
    text += "SEEN-BY: " + netNode + "\r\x01PATH: " + netNode + "\r";
  }
  return text;
}

void checkPackedMessage(FuzzedDataProvider& input, std::string_view marker,
                        const std::string& source, std::size_t chunk) {
  CapturingConsole console;
  FixedClock clock;
  // A fixed time makes the MSGID serial predictable; the same reading goes to expectedText below.
  clock.reading = {2024, 5, 6, 7, 8, 9, 57};
  RecordingDelay delay;
  MemoryFileSystem files;
  CapturingDiagnostics diagnostics;
  Platform platform{console, clock, delay, files, diagnostics};

  RunSettings settings;
  // Points from 0 to 2 cover messages both with and without the FMPT and TOPT lines.
  settings.message.origin = {2, 280, 17,
                             static_cast<std::uint16_t>(input.ConsumeIntegralInRange(0, 2))};
  settings.message.destination = {2, 280, 1,
                                  static_cast<std::uint16_t>(input.ConsumeIntegralInRange(0, 2))};
  settings.message.cutoffMarker = std::string(marker);
  bool echomailArea = input.ConsumeBool();
  // The lower-case tag must be taken as netmail, or the text comparison at the end fails.
  std::string areaTag = echomailArea ? "LOCAL" : "net";
  MessageHeading heading{"All", "Robot", "Report", input.ConsumeBool()};
  if (heading.headingIncomplete) heading.toName = "Sysop";
  bool echomail = echomailArea && !heading.headingIncomplete;

  PacketWriter writer(settings, platform);
  writer.preparePacketPath(files.directory);
  writer.createPacket();
  (void)writer.writeMessage(settings.message, areaTag, heading,
                            std::make_unique<MemorySourceFile>(source, chunk));
  writer.finishPacket();

  // A leftover temporary file fails here too, and begin() below needs an entry to point at.
  check(files.files.size() == 1, "not exactly one packet file after finishing");
  const std::string& packet = files.files.begin()->second;
  constexpr std::size_t kFixedPart = 34;
  // Each NUL is added as a character, since a literal with NULs inside would be cut at the first.
  // These names take 4 + 6 + 7 = 17 bytes.
  std::string names = std::string("All") + '\0' + "Robot" + '\0' + "Report" + '\0';
  if (heading.headingIncomplete)
    names = std::string("Sysop") + '\0' + "Robot" + '\0' + "Report" + '\0';
  std::size_t textStart = kPacketHeaderSize + kFixedPart + names.size();
  // Must come before the substr calls, which throw when their start lies past the end. The 3 are
  // the closing NULs.
  check(packet.size() >= textStart + 3, "packet shorter than one empty message");
  checkSameBytes(names,
                 std::string_view(packet).substr(kPacketHeaderSize + kFixedPart, names.size()),
                 "names");
  std::string text = expectedText(settings.message, heading, echomail, areaTag, clock.reading,
                                  applyBodyRules(source, marker).body);
  // One NUL ends the message text and two more end the packet. The comparison runs to the end of
  // the file, so extra bytes after them fail.
  std::string expectedTail = text + '\0' + '\0' + '\0';
  checkSameBytes(expectedTail, std::string_view(packet).substr(textStart), "packed message text");
}

}  // namespace
}  // namespace postbag::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  // The configuration reader keeps markers to 10 characters, so 11 goes one past that.
  std::size_t markerLength = input.ConsumeIntegralInRange<std::size_t>(0, 11);
  std::string marker = input.ConsumeBytesAsString(markerLength);
  auto seed = input.ConsumeIntegral<std::uint32_t>();
  std::size_t chunk = input.ConsumeIntegralInRange<std::size_t>(1, 300);
  // A braced list is evaluated from left to right, which fixes the byte each choice gets. They are
  // drawn before the source, which takes everything left.
  std::uint8_t messageChoices[3] = {input.ConsumeIntegral<std::uint8_t>(),
                                    input.ConsumeIntegral<std::uint8_t>(),
                                    input.ConsumeIntegral<std::uint8_t>()};
  std::string source = input.ConsumeRemainingBytesAsString();

  postbag::fuzz::checkBlockFilterKernels(source, marker, seed);
  // The whole message costs the writer's buffers each time, so only one
  // input in four takes it. A cut-off marker comes from a configuration
  // field, which holds no white space and no NUL.
  bool wholeMessage = messageChoices[2] % 4 == 0;
  // The explicit length 7 keeps the NUL in the set; without it the view would end before the NUL.
  if (wholeMessage &&
      marker.find_first_of(std::string_view(" \t\n\v\f\r\0", 7)) == std::string::npos) {
    FuzzedDataProvider choices(messageChoices, sizeof messageChoices);
    postbag::fuzz::checkPackedMessage(choices, marker, source, chunk);
  }
  return 0;
}
