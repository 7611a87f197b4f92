#ifndef POSTBAG_PACKET_PACKET_WRITER_H_
#define POSTBAG_PACKET_PACKET_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/node_address.h"
#include "config/run_settings.h"
#include "packet/heading_lookup.h"
#include "packet/packet_time.h"
#include "platform/platform.h"

namespace postbag {

inline constexpr std::size_t kPacketHeaderSize = 58;
inline constexpr std::size_t kPacketDirectoryCapacity = 67;

// Owns the packet file from its name to its terminator and writes every
// packed message into it.
//
// The packet is written under a hidden temporary name in the packet
// directory and only given its DDHHMMSS.PKT name once it is complete and
// durable, so a tosser watching the directory never sees half a packet.
// Every write is checked; a failure throws PacketFailure::kCannotWrite and
// leaves the writer ready for salvage().
class PacketWriter {
 public:
  PacketWriter(RunSettings& settings, Platform& platform);
  ~PacketWriter();

  PacketWriter(const PacketWriter&) = delete;
  PacketWriter& operator=(const PacketWriter&) = delete;

  // Marks the packet path as accepted, keeps the first 67 characters of
  // `directory`, tests that it exists (kOutputPathNotFound otherwise),
  // captures the packet time and forms the path DIRECTORY/DDHHMMSS.PKT.
  void preparePacketPath(const std::string& directory);

  // Announces the packet on the console, refuses an existing entry under its
  // name (kPacketExists), creates it under its temporary name (kCannotCreate)
  // and writes the 58-byte header from the settings current now.
  void createPacket();

  // Writes the first 34 bytes of a message: type, nodes, nets, attribute,
  // cost and the date field.
  void beginPackedMessage(const NodeAddress& origin, const NodeAddress& destination,
                          const PacketTime& time);

  // Writes the rest of the message: names, control lines, the warning block
  // of an incomplete heading, the body copied from `source` (closed once
  // copied), the closing lines of echomail and the terminating zero byte.
  // `source` must stand at its first byte. Returns false when the body ended
  // before the source did, without its cut-off marker (a read error, or a
  // file cut short meanwhile): such a source must not be deleted.
  bool completePackedMessage(const NodeAddress& origin, const NodeAddress& destination,
                             std::string_view cutoffMarker, std::string_view areaTag,
                             const MessageHeading& heading, std::unique_ptr<SourceFile> source);

  // Writes the terminator, makes the packet durable and publishes it under
  // its final name. kPacketExists when that name has appeared meanwhile (the
  // temporary file is then removed), kCannotWrite on any other failure.
  void finishPacket();

  // After a failed write: cuts the packet back to the end of the last message
  // that reached the file whole, terminates, syncs and publishes it. Returns
  // the length of the published packet without its terminator, or nothing
  // when no packet could be published (the temporary file is then removed).
  std::optional<std::uint64_t> salvage();

  // Offset just behind the last completed message (the header's end before
  // the first one).
  std::uint64_t lastMessageEnd() const { return lastMessageEnd_; }

  // Length of the published packet without its terminator, once published.
  std::optional<std::uint64_t> publishedEnd() const { return publishedEnd_; }

  // The open packet file, so that a search never packs the packet itself.
  std::optional<FileIdentity> packetIdentity() const;

 private:
  void append(const char* data, std::size_t size);
  void append(std::string_view text) { append(text.data(), text.size()); }
  void appendWord(std::int16_t value);
  void appendCString(std::string_view text);
  void flush();
  [[noreturn]] void failWrite();
  bool copyBody(SourceFile& source, std::string_view cutoffMarker, bool guardAreaLine,
                const NodeAddress& origin, const NodeAddress& destination);
  std::uint32_t msgidSerial(const ClockReading& reading) const;
  void discardTemporary();

  RunSettings& settings_;
  Platform& platform_;
  std::unique_ptr<OutputFile> file_;
  std::string temporaryPath_;
  std::vector<char> buffer_;
  std::size_t bufferUsed_ = 0;
  std::unique_ptr<char[], void (*)(void*)> readBlock_;
  std::unique_ptr<char[], void (*)(void*)> filtered_;
  std::uint64_t written_ = 0;  // bytes that reached the file
  std::uint64_t lastMessageEnd_ = 0;
  std::int16_t headerOriginZone_ = 0;
  std::vector<std::uint64_t> messageEnds_;
  std::optional<std::uint64_t> publishedEnd_;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACKET_WRITER_H_
