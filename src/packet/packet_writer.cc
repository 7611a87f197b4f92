#include "packet/packet_writer.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "config/text_util.h"
#include "packet/body_filter.h"
#include "packet/packet_failure.h"

namespace postbag {
namespace {

constexpr std::size_t kBufferCapacity = 64 * 1024;
constexpr std::size_t kReadBlockSize = 256 * 1024;
constexpr std::int16_t kPacketType = 2;
constexpr std::int16_t kMessageType = 2;
constexpr std::size_t kPacketFileNameSize = 12;
constexpr std::size_t kDateFieldSize = 20;
constexpr int kMsgidPauseMilliseconds = 100;
constexpr std::string_view kNetmailArea = "NET";
constexpr std::string_view kAreaLinePrefix = "AREA:";

constexpr std::array<const char*, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string twoDigits(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2i", value);
  return text;
}

std::string str(int value) { return std::to_string(value); }

// The kernel copies out of the page cache markedly faster into a buffer that
// starts on a page than into one a few bytes off it.
constexpr std::size_t kPageSize = 4096;

std::unique_ptr<char[], void (*)(void*)> allocatePageAligned(std::size_t size) {
  void* block = std::aligned_alloc(kPageSize, size);
  if (block == nullptr) throw std::bad_alloc();
  return {static_cast<char*>(block), std::free};
}

std::string zoneNetNode(const NodeAddress& a) {
  return str(a.zone) + ":" + str(a.net) + "/" + str(a.node);
}

std::string fullAddress(const NodeAddress& a) { return zoneNetNode(a) + "." + str(a.point); }

// The INTL control line: destination, then origin, both zone:net/node.
std::string intlLine(const NodeAddress& origin, const NodeAddress& destination) {
  return "\x01INTL " + zoneNetNode(destination) + " " + zoneNetNode(origin) + "\r";
}

}  // namespace

PacketWriter::PacketWriter(RunSettings& settings, Platform& platform)
    : settings_(settings),
      platform_(platform),
      buffer_(kBufferCapacity),
      readBlock_(allocatePageAligned(kReadBlockSize)),
      filtered_(allocatePageAligned(kReadBlockSize)) {}

PacketWriter::~PacketWriter() {
  if (!temporaryPath_.empty()) discardTemporary();
}

void PacketWriter::preparePacketPath(const std::string& directory) {
  settings_.packetPathAccepted = true;
  settings_.packetDirectory = directory.substr(0, kPacketDirectoryCapacity);
  if (!platform_.fileSystem.exists(settings_.packetDirectory)) {
    throw PacketFailure{PacketFailure::Kind::kOutputPathNotFound};
  }
  ClockReading now = platform_.clock.now();
  PacketTime& t = settings_.packetTime;
  t.year = now.year;
  t.month = now.month - 1;
  t.day = now.day;
  t.hour = now.hour;
  t.minute = now.minute;
  t.second = now.second;

  settings_.packetFileName =
      twoDigits(t.day) + twoDigits(t.hour) + twoDigits(t.minute) + twoDigits(t.second) + ".PKT";
  settings_.packetPath = settings_.packetDirectory;
  if (settings_.packetPath.back() != '/') settings_.packetPath += '/';
  settings_.packetPath += settings_.packetFileName;
}

// Packet header, all 16-bit fields little-endian:
//   offset width field
//    0     2    origin node
//    2     2    destination node
//    4     2    year (full)
//    6     2    month (0 to 11)
//    8     2    day
//   10     2    hour
//   12     2    minute
//   14     2    second
//   16     2    baud (0)
//   18     2    packet type (2)
//   20     2    origin net
//   22     2    destination net
//   24     1    product code (0)
//   25     1    product serial (0)
//   26     8    password, zero-filled
//   34     2    origin zone
//   36     2    destination zone
//   38    20    fill (zero)
void PacketWriter::createPacket() {
  settings_.packetCreated = true;
  platform_.console.write("\nWriting file: " + settings_.packetPath);
  if (platform_.fileSystem.exists(settings_.packetPath)) {
    throw PacketFailure{PacketFailure::Kind::kPacketExists};
  }
  // A hidden name that no tosser takes for a packet, in the same directory so
  // that publishing it is a rename.
  std::string stem =
      settings_.packetPath.substr(0, settings_.packetPath.size() - kPacketFileNameSize) +
      ".postbag-" + settings_.packetFileName.substr(0, 8);
  file_ = platform_.fileSystem.createTemporary(stem, temporaryPath_);
  if (!file_) throw PacketFailure{PacketFailure::Kind::kCannotCreate};

  const RunSettings& s = settings_;
  const PacketTime& t = s.packetTime;
  appendWord(s.origin.node);
  appendWord(s.destination.node);
  for (int field : {t.year, t.month, t.day, t.hour, t.minute, t.second}) {
    appendWord(static_cast<std::int16_t>(field));
  }
  appendWord(0);
  appendWord(kPacketType);
  appendWord(s.origin.net);
  appendWord(s.destination.net);
  append("\0\0", 2);
  append(s.password.data(), s.password.size());
  appendWord(s.origin.zone);
  appendWord(s.destination.zone);
  headerOriginZone_ = s.origin.zone;
  static constexpr std::array<char, 20> kFill{};
  append(kFill.data(), kFill.size());
  lastMessageEnd_ = kPacketHeaderSize;
}

// Packed message, all 16-bit fields little-endian:
//   offset width field
//    0     2    message type (2)
//    2     2    origin node
//    4     2    destination node
//    6     2    origin net
//    8     2    destination net
//   10     2    attribute (0)
//   12     2    cost (0)
//   14    20    date "DD Mon YY  HH:MM:SS" and a zero byte
//   34   <=36   To, zero-terminated
//        <=36   From, zero-terminated
//        <=72   Subject, zero-terminated
//         any   text: control lines, body, closing lines
//          1    zero byte ending the text
void PacketWriter::beginPackedMessage(const NodeAddress& origin, const NodeAddress& destination,
                                      const PacketTime& time) {
  appendWord(kMessageType);
  appendWord(origin.node);
  appendWord(destination.node);
  appendWord(origin.net);
  appendWord(destination.net);
  appendWord(0);
  appendWord(0);
  std::string date = twoDigits(time.day) + " " +
                     kMonthNames[static_cast<std::size_t>(time.month) % 12] + " " +
                     twoDigits(time.year % 100) + "  " + twoDigits(time.hour) + ":" +
                     twoDigits(time.minute) + ":" + twoDigits(time.second);
  date.resize(kDateFieldSize, '\0');
  append(date);
}

std::uint32_t PacketWriter::msgidSerial(const ClockReading& r) const {
  // Tenths of a second within a five-year cycle. The year step is one more
  // than twelve 31-day months, so the years never overlap.
  return static_cast<std::uint32_t>(r.year % 5) * 321'408'001u +
         static_cast<std::uint32_t>(r.month - 1) * 26'784'000u +
         static_cast<std::uint32_t>(r.day) * 864'000u +
         static_cast<std::uint32_t>(r.hour) * 36'000u +
         static_cast<std::uint32_t>(r.minute) * 600u + static_cast<std::uint32_t>(r.second) * 10u +
         static_cast<std::uint32_t>(r.hundredths / 10);
}

bool PacketWriter::completePackedMessage(const NodeAddress& origin, const NodeAddress& destination,
                                         std::string_view cutoffMarker, std::string_view areaTag,
                                         const MessageHeading& heading,
                                         std::unique_ptr<SourceFile> source) {
  appendCString(heading.toName);
  appendCString(heading.fromName);
  appendCString(heading.subject);

  bool echomail = !equalsIgnoringCase(areaTag, kNetmailArea) && !heading.headingIncomplete;
  bool textEmpty = true;
  if (echomail) {
    // Serials count tenths of a second; the pause keeps them apart.
    ClockReading reading = platform_.clock.now();
    std::uint32_t serial = msgidSerial(reading);
    platform_.delay.pause(kMsgidPauseMilliseconds);
    char serialText[16];
    std::snprintf(serialText, sizeof serialText, "%.8lX", static_cast<unsigned long>(serial));
    // Tossers take a message for echomail only when its text opens with AREA.
    append(std::string(kAreaLinePrefix) + std::string(areaTag) + "\r");
    append("\x01MSGID: " + fullAddress(origin) + " " + serialText + "\r");
    textEmpty = false;
  } else {
    // A packed message carries nets and nodes only; tossers take its zones
    // from the packet header. Netmail whose zones differ from that needs its
    // full addresses in an INTL line, or it is routed within the wrong zone.
    if (origin.zone != headerOriginZone_ || destination.zone != headerOriginZone_) {
      append(intlLine(origin, destination));
      textEmpty = false;
    }
    if (destination.point != 0) {
      append("\x01TOPT " + str(destination.point) + "\r");
      textEmpty = false;
    }
    if (origin.point != 0) {
      append(
          "\x01"
          "FMPT " +
          str(origin.point) + "\r");
      textEmpty = false;
    }
  }
  if (heading.headingIncomplete) {
    append("POSTBAG was unable to fill a critical header field\r");
    append("in the message below. Please intervene and forward\r");
    append("this message manually.\r- - - - - -\r\r");
    textEmpty = false;
  }

  bool sourceWhole = copyBody(*source, cutoffMarker, !echomail && textEmpty, origin, destination);
  source.reset();

  if (echomail) {
    append("\r--- POSTBAG version 2.0\r");
    append(" * Origin: Autoposted at (" + fullAddress(origin) + ")\r");
    std::string netNode = str(origin.net) + "/" + str(origin.node);
    append("SEEN-BY: " + netNode + "\r\x01PATH: " + netNode + "\r");
  }
  append("\0", 1);
  lastMessageEnd_ = written_ + bufferUsed_;
  messageEnds_.push_back(lastMessageEnd_);
  return sourceWhole;
}

bool PacketWriter::copyBody(SourceFile& source, std::string_view cutoffMarker, bool guardAreaLine,
                            const NodeAddress& origin, const NodeAddress& destination) {
  BodyFilter filter(cutoffMarker);
  // A netmail text that opened with "AREA:" from the body would be tossed as
  // echomail into that area; such a body gets an INTL line in front of it, so
  // that the text opens with a control line. Until the body's first five
  // bytes are known they are held back here.
  std::string held;
  std::uint64_t bytesRead = 0;
  while (!filter.complete()) {
    std::size_t got = source.read(readBlock_.get(), kReadBlockSize);
    if (got == 0) break;
    bytesRead += got;
    std::size_t produced = filter.filter(readBlock_.get(), got, filtered_.get());
    std::size_t offset = 0;
    if (guardAreaLine) {
      offset = std::min(produced, kAreaLinePrefix.size() - held.size());
      held.append(filtered_.get(), offset);
      bool matches = kAreaLinePrefix.substr(0, held.size()) == held;
      if (!matches || held.size() == kAreaLinePrefix.size()) {
        if (matches) append(intlLine(origin, destination));
        append(held);
        guardAreaLine = false;
      }
    }
    append(filtered_.get() + offset, produced - offset);
  }
  if (guardAreaLine) append(held);
  // A read error looks like the end of the file; only the size the file had
  // when it was opened tells them apart.
  return filter.complete() || bytesRead >= source.version().size;
}

void PacketWriter::finishPacket() {
  append("\0\0", 2);
  flush();
  if (!file_->sync()) failWrite();
  if (!file_->close()) {
    file_.reset();
    failWrite();
  }
  file_.reset();
  switch (platform_.fileSystem.publish(temporaryPath_, settings_.packetPath)) {
    case FileSystem::PublishResult::kPublished:
      temporaryPath_.clear();
      publishedEnd_ = lastMessageEnd_;
      return;
    case FileSystem::PublishResult::kTargetExists:
      discardTemporary();
      throw PacketFailure{PacketFailure::Kind::kPacketExists};
    case FileSystem::PublishResult::kFailed:
      break;
  }
  failWrite();
}

std::optional<std::uint64_t> PacketWriter::salvage() {
  bufferUsed_ = 0;
  if (!file_ || temporaryPath_.empty()) {
    if (!temporaryPath_.empty()) discardTemporary();
    return std::nullopt;
  }
  // The last message that reached the file whole; the header alone when none.
  std::uint64_t cut = kPacketHeaderSize;
  auto past = std::upper_bound(messageEnds_.begin(), messageEnds_.end(), written_);
  if (past != messageEnds_.begin()) cut = *(past - 1);
  if (written_ < cut) {
    discardTemporary();
    return std::nullopt;
  }
  static constexpr char kTerminator[2] = {0, 0};
  bool saved = file_->truncate(cut) && file_->write(kTerminator, 2) == 2 && file_->sync();
  saved = file_->close() && saved;
  file_.reset();
  if (saved && platform_.fileSystem.publish(temporaryPath_, settings_.packetPath) ==
                   FileSystem::PublishResult::kPublished) {
    temporaryPath_.clear();
    publishedEnd_ = cut;
    return cut;
  }
  discardTemporary();
  return std::nullopt;
}

std::optional<FileIdentity> PacketWriter::packetIdentity() const {
  if (!file_) return std::nullopt;
  return file_->identity();
}

void PacketWriter::append(const char* data, std::size_t size) {
  if (bufferUsed_ + size > buffer_.size()) flush();
  if (size >= buffer_.size()) {
    std::size_t put = file_->write(data, size);
    written_ += put;
    if (put < size) failWrite();
    return;
  }
  std::copy_n(data, size, buffer_.data() + bufferUsed_);
  bufferUsed_ += size;
}

void PacketWriter::appendWord(std::int16_t value) {
  auto bits = static_cast<std::uint16_t>(value);
  char bytes[2] = {static_cast<char>(bits & 0xFF), static_cast<char>(bits >> 8)};
  append(bytes, 2);
}

void PacketWriter::appendCString(std::string_view text) {
  append(text);
  append("\0", 1);
}

void PacketWriter::flush() {
  if (bufferUsed_ == 0) return;
  std::size_t put = file_->write(buffer_.data(), bufferUsed_);
  written_ += put;
  if (put < bufferUsed_) failWrite();
  bufferUsed_ = 0;
  // Only the last message end that has reached the file is needed for
  // salvage, with those still to come.
  auto past = std::upper_bound(messageEnds_.begin(), messageEnds_.end(), written_);
  if (past - messageEnds_.begin() > 1) messageEnds_.erase(messageEnds_.begin(), past - 1);
}

void PacketWriter::failWrite() {
  bufferUsed_ = 0;
  throw PacketFailure{PacketFailure::Kind::kCannotWrite};
}

void PacketWriter::discardTemporary() {
  file_.reset();
  platform_.fileSystem.remove(temporaryPath_);
  temporaryPath_.clear();
}

}  // namespace postbag
