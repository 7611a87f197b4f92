#include "packet/packed_message.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "config/origin_line.h"
#include "packet/body_filter.h"
#include "packet/packet_format.h"
#include "packet/run_stopped.h"
#include "text/text_util.h"

namespace postbag {
namespace {

constexpr std::size_t kReadBlockSize = 256 * 1024;
constexpr std::string_view kNetmailArea = "NET";
constexpr std::string_view kAreaLinePrefix = "AREA:";
constexpr std::string_view kCharsetKludge = "CHRS: ";
constexpr std::string_view kTzutcKludge = "TZUTC: ";

constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string str(int value) { return std::to_string(value); }

// The kernel copies out of the page cache markedly faster into a buffer that
// starts on a page than into one a few bytes off it.
constexpr std::size_t kPageSize = 4096;

// `size` is rounded up to whole pages, as aligned_alloc requires.
std::unique_ptr<char[], void (*)(void*)> allocatePageAligned(std::size_t size) {
  void* block = std::aligned_alloc(kPageSize, (size + kPageSize - 1) / kPageSize * kPageSize);
  if (block == nullptr) throw std::bad_alloc();
  return {static_cast<char*>(block), std::free};
}

std::string zoneNetNode(const NodeAddress& a) {
  return str(a.zone) + ":" + str(a.net) + "/" + str(a.node);
}

std::string fullAddress(const NodeAddress& a) { return zoneNetNode(a) + "." + str(a.point); }

}  // namespace

bool isEchomail(std::string_view areaTag, const MessageHeading& heading) {
  // A message whose heading is incomplete goes to the Sysop as netmail, for
  // manual forwarding (its warning block asks for that): as echomail, a
  // tosser would pass it on to every node of the area, under a heading no
  // one has checked, before anyone could intervene.
  return !equalsIgnoringCase(areaTag, kNetmailArea) && !heading.headingIncomplete;
}

MessageShape shapeMessage(const MessageSettings& settings, std::string_view areaTag,
                          const MessageHeading& heading, const PacketTime& time) {
  MessageShape shape;
  shape.echomail = isEchomail(areaTag, heading);
  if (shape.echomail) {
    shape.msgid = true;
    shape.originText =
        settings.originText.empty() ? std::string(kDefaultOriginText) : settings.originText;
    // The reader fitted the text to the line already; a text set otherwise
    // is fitted here the same way, so that the address always stays whole.
    fitOriginText(shape.originText, settings.origin, textCutFor(settings.charset));
  } else {
    shape.attributes = settings.netmailAttributes;
    shape.msgid = settings.netmailMsgid;
  }
  if (settings.tzutc) shape.tzutc = tzutcOffset(time.utcOffsetMinutes);
  return shape;
}

std::string tzutcOffset(int utcOffsetMinutes) {
  int minutes = utcOffsetMinutes < 0 ? -utcOffsetMinutes : utcOffsetMinutes;
  return (utcOffsetMinutes < 0 ? "-" : "") + twoDigits(minutes / 60 % 100) +
         twoDigits(minutes % 60);
}

PackedMessageWriter::PackedMessageWriter(PacketFile& file, Platform& platform)
    : file_(file),
      platform_(platform),
      serials_(platform),
      readBlock_(allocatePageAligned(kReadBlockSize)),
      filtered_(allocatePageAligned(BodyFilter::outputRoom(kReadBlockSize))) {}

// Packed message, all 16-bit fields little-endian:
//   offset width field
//    0     2    message type (2)
//    2     2    origin node
//    4     2    destination node
//    6     2    origin net
//    8     2    destination net
//   10     2    attribute (0 in echomail; netmail's from ATTRIBUTES)
//   12     2    cost (0)
//   14    20    date "DD Mon YY  HH:MM:SS" and a zero byte
//   34   <=36   To, zero-terminated
//        <=36   From, zero-terminated
//        <=72   Subject, zero-terminated
//         any   text: control lines, body, closing lines
//          1    zero byte ending the text
void PackedMessageWriter::appendFixedPart(const MessageSettings& settings,
                                          const MessageShape& shape) {
  const PacketTime& time = file_.name().time;
  file_.appendWord(kMessageType);
  file_.appendWord(settings.origin.node);
  file_.appendWord(settings.destination.node);
  file_.appendWord(settings.origin.net);
  file_.appendWord(settings.destination.net);
  file_.appendWord(shape.attributes);
  file_.appendWord(0);
  std::string date = twoDigits(time.day) + " " +
                     kMonthNames[static_cast<std::size_t>(time.month) % 12] + " " +
                     twoDigits(time.year % 100) + "  " + twoDigits(time.hour) + ":" +
                     twoDigits(time.minute) + ":" + twoDigits(time.second);
  date.resize(kDateFieldSize, '\0');
  file_.append(date);
}

const PackedMessageSummary& PackedMessageWriter::write(const MessageSettings& settings,
                                                       std::string_view areaTag,
                                                       const MessageHeading& heading,
                                                       std::unique_ptr<SourceFile> source) {
  MessageShape shape = shapeMessage(settings, areaTag, heading, file_.name().time);
  bool echomail = shape.echomail;
  lastMessage_ = PackedMessageSummary{shape, {}, 0, {}};
  appendFixedPart(settings, shape);
  file_.appendCString(heading.toName);
  file_.appendCString(heading.fromName);
  file_.appendCString(heading.subject);

  bool textEmpty = true;
  if (echomail) {
    appendEchomailOpening(areaTag, settings);
    textEmpty = false;
  } else {
    // The MSGID line comes before every other control line (FTS-0009).
    if (shape.msgid) {
      appendMsgidLine(settings);
      textEmpty = false;
    }
    if (appendNetmailControlLines(settings)) textEmpty = false;
  }
  // The character set of the text (FTS-5003), after the lines that address
  // the message and ahead of anything a reader shows.
  if (!settings.charset.empty()) {
    appendControlLine(std::string(kCharsetKludge) + settings.charset);
    textEmpty = false;
  }
  if (!shape.tzutc.empty()) {
    appendControlLine(std::string(kTzutcKludge) + shape.tzutc);
    textEmpty = false;
  }
  if (heading.headingIncomplete) {
    file_.append(kWarningBlock);
    textEmpty = false;
  }

  AreaLineGuard guard = !echomail && textEmpty ? AreaLineGuard::kIntlLine : AreaLineGuard::kNone;
  lastMessage_.sourceError = copyBody(*source, settings, guard);
  source.reset();

  if (echomail) appendEchomailClosing(settings, shape);
  file_.append("\0", 1);
  file_.endMessage();
  return lastMessage_;
}

void PackedMessageWriter::appendControlLine(std::string_view kludge) {
  file_.append("\x01", 1);
  file_.append(kludge);
  file_.append("\r", 1);
}

// The INTL control line: destination, then origin, both zone:net/node.
void PackedMessageWriter::appendIntlLine(const MessageSettings& settings) {
  appendControlLine("INTL " + zoneNetNode(settings.destination) + " " +
                    zoneNetNode(settings.origin));
}

void PackedMessageWriter::appendEchomailOpening(std::string_view areaTag,
                                                const MessageSettings& settings) {
  // Tossers take a message for echomail only when its text opens with AREA.
  file_.append(std::string(kAreaLinePrefix) + std::string(areaTag) + "\r");
  appendMsgidLine(settings);
}

void PackedMessageWriter::appendMsgidLine(const MessageSettings& settings) {
  std::uint32_t serial = serials_.take();
  char serialText[16];
  std::snprintf(serialText, sizeof serialText, "%.8lX", static_cast<unsigned long>(serial));
  lastMessage_.msgid = fullAddress(settings.origin) + " " + serialText;
  appendControlLine("MSGID: " + lastMessage_.msgid);
}

bool PackedMessageWriter::appendNetmailControlLines(const MessageSettings& settings) {
  const NodeAddress& origin = settings.origin;
  const NodeAddress& destination = settings.destination;
  bool wrote = false;
  // A packed message carries nets and nodes only; a system that reads it
  // without INTL takes its zones from the packet header, or from its own
  // zone. Netmail whose zones are not all the header's, both of them (a hub
  // in another zone), needs its full addresses in an INTL line, or it is
  // routed within the wrong zone.
  std::uint16_t zone = origin.zone;
  if (destination.zone != zone || file_.headerOriginZone() != zone ||
      file_.headerDestinationZone() != zone) {
    appendIntlLine(settings);
    wrote = true;
  }
  if (destination.point != 0) {
    appendControlLine("TOPT " + str(destination.point));
    wrote = true;
  }
  if (origin.point != 0) {
    appendControlLine("FMPT " + str(origin.point));
    wrote = true;
  }
  return wrote;
}

void PackedMessageWriter::appendEchomailClosing(const MessageSettings& settings,
                                                const MessageShape& shape) {
  const NodeAddress& origin = settings.origin;
  file_.append(kTearLine);
  file_.append(originLine(shape.originText, origin) + "\r");
  std::string netNode = str(origin.net) + "/" + str(origin.node);
  file_.append("SEEN-BY: " + netNode + "\r");
  appendControlLine("PATH: " + netNode);
}

FileError PackedMessageWriter::copyBody(SourceFile& source, const MessageSettings& settings,
                                        AreaLineGuard guard) {
  BodyFilter filter(settings.cutoffMarker);
  // A netmail text that opened with "AREA:" from the body would be tossed as
  // echomail into that area; such a body gets an INTL line in front of it, so
  // that the text opens with a control line. Until the body's first five
  // bytes are known they are held back here.
  bool guardAreaLine = guard == AreaLineGuard::kIntlLine;
  std::string held;
  std::uint64_t bytesRead = 0;
  FileError readError;
  for (bool sourceEnded = false; !sourceEnded && !filter.complete();) {
    stopWhenSignalled(platform_.stopSignals);
    std::string_view block;
    // A read error ends the body as the end of the file does.
    readError = source.readView(readBlock_.get(), kReadBlockSize, &block);
    bytesRead += block.size();
    sourceEnded = block.empty();
    std::size_t produced = sourceEnded ? filter.finish(filtered_.get())
                                       : filter.filter(block.data(), block.size(), filtered_.get());
    lastMessage_.bodyBytes += produced;
    std::size_t offset = 0;
    if (guardAreaLine) {
      offset = std::min(produced, kAreaLinePrefix.size() - held.size());
      held.append(filtered_.get(), offset);
      bool matches = kAreaLinePrefix.substr(0, held.size()) == held;
      if (!matches || held.size() == kAreaLinePrefix.size()) {
        if (matches) appendIntlLine(settings);
        file_.append(held);
        guardAreaLine = false;
      }
    }
    file_.append(filtered_.get() + offset, produced - offset);
  }
  if (guardAreaLine) file_.append(held);
  // A read error, or a file cut short meanwhile, ends the body early; only
  // the size the file had when it was opened tells that from its end.
  if (filter.complete() || bytesRead + source.holeBytesSkipped() >= source.version().size) {
    return {};
  }
  if (readError.ok()) readError.reason = "cut short while it was read";
  return readError;
}

}  // namespace postbag
