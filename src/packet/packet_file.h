#ifndef POSTBAG_PACKET_PACKET_FILE_H_
#define POSTBAG_PACKET_PACKET_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/run_settings.h"
#include "platform/platform.h"
#include "types/packet_time.h"

namespace postbag {

// The name a packet gets from the clock reading at which it is named.
struct PacketName {
  std::string fileName;  // DDHHMMSS.PKT
  std::string path;      // directory, separator when needed, file name
  PacketTime time;       // what the header and every message's date say
};

// Tests that `directory`, as written, reaches an existing entry with its
// symbolic links followed (kOutputPathNotFound otherwise), and returns the
// start of the packet's path: the directory and a separator when needed.
std::string reachPacketDirectory(const std::string& directory, FileSystem& fileSystem);

// The name of a packet named at `now`, its path starting with `prefix`.
PacketName packetNameAt(const std::string& prefix, const ClockReading& now);

// Opens the lock of the packet directory `directory` into `*lock` without
// taking it. Where it cannot be opened, says so on standard error: the run
// goes on without it. No directory (ENOTDIR) is said by the failed creation
// of the packet instead. A check asks this as the run does.
FileError openPacketDirectoryLock(const std::string& directory, Platform& platform,
                                  std::unique_ptr<FileLock>* lock);

// Ends the run where the packet at `packetPath` cannot be created
// (PacketFailure::kCannotCreate), as `error` says.
[[noreturn]] void failPacketCreation(const std::string& packetPath, const FileError& error);

// Ends the run where the packet at `packetPath`, written whole, cannot be
// given its name or the name made durable (PacketFailure::kCannotWrite).
[[noreturn]] void failPacketPublication(const std::string& packetPath, const FileError& error);

// The packet file from its name to its terminator: path, temporary name,
// header, the bytes of its messages and where each message ends.
//
// The packet is written under a hidden temporary name in the packet
// directory and only given its DDHHMMSS.PKT name once it is complete and
// durable, so a tosser watching the directory never sees half a packet.
// Every write is checked; a failure throws PacketFailure::kCannotWrite and
// leaves the file ready for salvage().
//
// A failed write and a failed sync are not alike. The bytes of a write that
// fell short never entered the file, so what reached it before can still be
// published. A failed sync (or write-back, or close) means the system may
// have dropped data already written, and a later sync that succeeds does not
// bring it back: such a file is never published.
class PacketFile {
 public:
  // Writes its header from `settings` as they are when it is created.
  PacketFile(const RunSettings& settings, Platform& platform);
  ~PacketFile();

  PacketFile(const PacketFile&) = delete;
  PacketFile& operator=(const PacketFile&) = delete;

  // Marks the packet path as accepted, reaches the directory
  // (reachPacketDirectory), locks it (see lockDirectory), captures the
  // packet time and forms the path DIRECTORY/DDHHMMSS.PKT. When a packet
  // under that name was modified within the current second (the run before
  // this one published it a moment ago), or the directory was (a packet
  // published and already taken away), pauses until the next second and
  // captures the time again, at most twice; an older packet under the name
  // stays for create() to refuse.
  void preparePath(const std::string& directory);

  // Whether preparePath has been called (whether or not it succeeded).
  bool pathAccepted() const { return pathAccepted_; }

  // The packet's name, once preparePath has formed it.
  const PacketName& name() const { return name_; }

  // Announces the packet on the console, refuses an existing entry under its
  // name (kPacketExists), creates it under its temporary name (kCannotCreate)
  // and writes the header from the settings current now.
  void create();

  // Whether create() has been called.
  bool created() const { return created_; }

  // Appends bytes behind everything written so far, through a buffer.
  void append(const char* data, std::size_t size);
  void append(std::string_view text) { append(text.data(), text.size()); }
  // A 16-bit field, little-endian.
  void appendWord(std::uint16_t value);
  // `text` and a zero byte.
  void appendCString(std::string_view text);

  // Marks everything appended so far as whole messages: salvage() keeps
  // them once they have reached the file.
  void endMessage();

  // Takes back the message marked whole last, as if it had never been
  // appended: the file is cut back to where that message began, and the next
  // message begins there. Once after each endMessage().
  void dropLastMessage();

  // Writes the terminator, makes the packet durable and publishes it under
  // its final name. kPacketExists when that name has appeared meanwhile (the
  // temporary file is then removed), kCannotWrite on any other failure.
  void finish();

  // After a failed write: cuts the packet back to the end of the last message
  // that reached the file whole, terminates, syncs once and publishes it.
  // Returns the length of the published packet without its terminator, or
  // nothing when no packet could be published (the temporary file is then
  // removed), as always once a sync, write-back or close of it has failed.
  std::optional<std::uint64_t> salvage();

  // After running out of memory: writes out the buffer first, so that every
  // whole message appended can be kept, then salvages as above. Needs no
  // memory beyond a copy of a path.
  std::optional<std::uint64_t> salvageWholeMessages();

  // Removes the unpublished packet file; the run publishes nothing.
  void abandon();

  // Offset just behind the last completed message (the header's end before
  // the first one).
  std::uint64_t lastMessageEnd() const { return lastMessageEnd_; }

  // Length of the published packet without its terminator, once published.
  std::optional<std::uint64_t> publishedEnd() const { return publishedEnd_; }

  // The open packet file, so that a search never packs the packet itself.
  std::optional<FileIdentity> identity() const;

  // The origin and destination zones written into the header.
  std::uint16_t headerOriginZone() const { return headerOriginZone_; }
  std::uint16_t headerDestinationZone() const { return headerDestinationZone_; }

 private:
  enum class State {
    kUnopened,
    kWriting,
    kWriteFailed,      // a write fell short: what reached the file is sound
    kWriteBackFailed,  // data reached the file and may since have been lost
    kPublished,
    kAbandoned,  // not published; the temporary file is removed
  };

  // Takes the exclusive lock on the packet directory, waiting while another
  // run holds it (see LockWait: five minutes at most), and holds it until
  // this object ends: runs into one directory never pack the same sources or
  // name the same packet. Where the file system cannot lock, says so on
  // standard error and goes on.
  void lockDirectory(const std::string& directory);
  // Reads the clock into the packet time and forms the packet path from
  // `prefix` (the directory and its separator); returns the reading.
  ClockReading capturePacketTime(const std::string& prefix);
  // Whether the entry `path` was modified within the second of `now` (or,
  // as file times run a tick behind, in the last moment of the one before).
  bool modifiedWithin(const std::string& path, const ClockReading& now);
  void flush();
  // Checks that the write-back started so far has not failed.
  void checkWriteBack();
  // Both throw kCannotWrite with the reason `error` gives.
  [[noreturn]] void failWrite(const FileError& error);
  [[noreturn]] void failWriteBack(const FileError& error);
  [[noreturn]] void throwPacketExists();
  // Syncs and closes the file; fails when its data cannot be trusted.
  FileError syncAndClose();
  // Publishes the closed file as a packet of `end` bytes before its
  // terminator; on a failure the temporary file is removed (EEXIST: the
  // packet's name was taken).
  FileError publish(std::uint64_t end);
  // Removes the temporary file; a removal that fails is said on standard
  // error, since the file is left behind.
  void discardTemporary();

  const RunSettings& settings_;
  Platform& platform_;
  bool pathAccepted_ = false;
  bool created_ = false;
  PacketName name_;
  State state_ = State::kUnopened;
  std::unique_ptr<OutputFile> file_;
  std::string temporaryPath_;
  std::vector<char> buffer_;
  std::size_t bufferUsed_ = 0;
  std::uint64_t written_ = 0;  // bytes that reached the file
  std::uint64_t lastMessageEnd_ = 0;
  std::uint64_t previousMessageEnd_ = 0;  // lastMessageEnd_ before the last endMessage()
  std::uint16_t headerOriginZone_ = 0;
  std::uint16_t headerDestinationZone_ = 0;
  std::vector<std::uint64_t> messageEnds_;
  std::optional<std::uint64_t> publishedEnd_;
  std::unique_ptr<FileLock> directoryLock_;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACKET_FILE_H_
