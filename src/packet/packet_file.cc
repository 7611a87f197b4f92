#include "packet/packet_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>

#include "packet/lock_wait.h"
#include "packet/packet_failure.h"
#include "packet/packet_format.h"
#include "packet/run_stopped.h"
#include "text/text_util.h"

namespace postbag {
namespace {

constexpr std::size_t kBufferCapacity = 64 * 1024;
constexpr std::size_t kPacketFileNameSize = 12;
// How often a run whose packet name was just published waits for the next
// second: once is enough for a clock that runs steadily; the second covers
// one slowed or stepped back meanwhile, and the bound ends the wait under
// one that stands still.
constexpr int kFreshNameRetries = 2;
constexpr std::array<char, kPacketTerminatorSize> kTerminator{};

// Says that the packet directory `directory` is not locked, as `error`
// says, where it is not: the run goes on without the lock. No directory
// (ENOTDIR) leaves nothing to lock, and creating the packet in it fails and
// says so.
void reportUnlockedDirectory(const std::string& directory, const FileError& error,
                             Platform& platform) {
  if (error.ok() || error.number == ENOTDIR) return;
  platform.diagnostics.reportFailure(directory, "packet directory not locked against other runs",
                                     error.reason);
}

}  // namespace

std::string reachPacketDirectory(const std::string& directory, FileSystem& fileSystem) {
  // The directory is used as written: a shorter cut of it could name
  // another directory, which would then receive the packet. A symbolic link
  // that points nowhere names no directory.
  if (FileError error = fileSystem.reach(directory); !error.ok()) {
    throw PacketFailure{PacketFailure::Kind::kOutputPathNotFound, directory,
                        "output path not found", error.reason};
  }
  std::string prefix = directory;
  if (prefix.back() != '/') prefix += '/';
  return prefix;
}

PacketName packetNameAt(const std::string& prefix, const ClockReading& now) {
  PacketName name;
  PacketTime& t = name.time;
  t.year = now.year;
  t.month = now.month - 1;
  t.day = now.day;
  t.hour = now.hour;
  t.minute = now.minute;
  t.second = now.second;
  t.utcOffsetMinutes = now.utcOffsetMinutes;
  name.fileName =
      twoDigits(t.day) + twoDigits(t.hour) + twoDigits(t.minute) + twoDigits(t.second) + ".PKT";
  name.path = prefix + name.fileName;
  return name;
}

FileError openPacketDirectoryLock(const std::string& directory, Platform& platform,
                                  std::unique_ptr<FileLock>* lock) {
  FileError error = platform.fileSystem.openDirectoryLock(directory, lock);
  reportUnlockedDirectory(directory, error, platform);
  return error;
}

void failPacketCreation(const std::string& packetPath, const FileError& error) {
  throw PacketFailure{PacketFailure::Kind::kCannotCreate, packetPath, "cannot create",
                      error.reason};
}

void failPacketPublication(const std::string& packetPath, const FileError& error) {
  throw PacketFailure{PacketFailure::Kind::kCannotWrite, packetPath, "cannot publish",
                      error.reason};
}

PacketFile::PacketFile(const RunSettings& settings, Platform& platform)
    : settings_(settings), platform_(platform), buffer_(kBufferCapacity) {}

PacketFile::~PacketFile() {
  if (temporaryPath_.empty()) return;
  // Reporting a temporary file that could not be removed needs memory; a
  // destructor must not throw for the lack of it.
  try {
    discardTemporary();
  } catch (const std::bad_alloc&) {
  }
}

void PacketFile::preparePath(const std::string& directory) {
  pathAccepted_ = true;
  std::string prefix = reachPacketDirectory(directory, platform_.fileSystem);
  lockDirectory(directory);
  ClockReading now = capturePacketTime(prefix);
  // A packet under this name that was modified within this very second was
  // published a moment ago by the run that held the directory before this
  // one (a run ends 500 ms after its packet, or at once when stopped). Only
  // the next second gives a free name: one relative sleep, computed from the
  // reading that formed the name, reaches it whatever the milliseconds past
  // the hundredths; a clock that stands still keeps its name and so meets
  // the existing packet after kFreshNameRetries pauses. An older packet
  // under the name is no run's that just ended: the run meets it at once.
  // A tosser or mailer may have taken the packet away already: the
  // directory changed within this second counts the same, since the name of
  // a packet published and removed in it would otherwise be given twice.
  for (int retry = 0; retry < kFreshNameRetries &&
                      (modifiedWithin(name_.path, now) || modifiedWithin(prefix + ".", now));
       ++retry) {
    platform_.delay.pause((100 - now.hundredths) * 10);
    stopWhenSignalled(platform_.stopSignals);
    now = capturePacketTime(prefix);
  }
}

ClockReading PacketFile::capturePacketTime(const std::string& prefix) {
  ClockReading now = platform_.clock.now();
  name_ = packetNameAt(prefix, now);
  return now;
}

bool PacketFile::modifiedWithin(const std::string& path, const ClockReading& now) {
  std::int64_t modified = 0;
  if (!platform_.fileSystem.modificationTime(path, &modified).ok()) return false;
  constexpr std::int64_t kSecond = 1'000'000'000;
  // File times come from a coarser clock than the reading, up to a tick
  // (10 ms at the slowest) behind: a packet written at the very start of its
  // second, by a run that has just waited for it, may carry the end of the
  // second before.
  constexpr std::int64_t kFileTimeLag = 20'000'000;
  return modified >= now.epochSecond * kSecond - kFileTimeLag &&
         modified < (now.epochSecond + 1) * kSecond;
}

void PacketFile::lockDirectory(const std::string& directory) {
  std::unique_ptr<FileLock> lock;
  if (!openPacketDirectoryLock(directory, platform_, &lock).ok()) return;
  LockWait wait(directory, platform_);
  FileError error = wait.take(*lock);
  if (error.number == ETIMEDOUT) wait.giveUp();
  if (error.ok()) {
    directoryLock_ = std::move(lock);
    return;
  }
  reportUnlockedDirectory(directory, error, platform_);
}

// Packet header, all 16-bit fields little-endian. Between two nodes it is
// the Type 2 header of FTS-0001:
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
//
// A Type 2 header has no room for points, so a packet from a point would
// name the point's boss as its sender, and the boss refuses it or files its
// echomail as bad. When the origin or the destination has a point, bytes
// 38 to 57 take the Type 2+ form of FSC-0039, which tossers read by its
// capability word:
//   38     2    auxiliary net (0)
//   40     2    capability word, validation copy byte-swapped (00 01)
//   42     1    product code, high byte (0)
//   43     1    product revision, minor (0)
//   44     2    capability word: Type 2+ (0x0001, bytes 01 00)
//   46     2    origin zone
//   48     2    destination zone
//   50     2    origin point
//   52     2    destination point
//   54     4    product data (zero)
void PacketFile::create() {
  created_ = true;
  platform_.console.write("\nWriting file: " + name_.path);
  if (platform_.fileSystem.exists(name_.path)) throwPacketExists();
  // A hidden name that no tosser takes for a packet, in the same directory so
  // that publishing it is a rename.
  std::string stem = name_.path.substr(0, name_.path.size() - kPacketFileNameSize) + ".postbag-" +
                     name_.fileName.substr(0, 8);
  if (FileError error = platform_.fileSystem.createTemporary(stem, &temporaryPath_, &file_);
      !error.ok()) {
    failPacketCreation(name_.path, error);
  }
  state_ = State::kWriting;

  const RunSettings& s = settings_;
  const PacketTime& t = name_.time;
  const NodeAddress& origin = s.message.origin;
  const NodeAddress& destination = s.packetDestination.value_or(s.message.destination);
  appendWord(origin.node);
  appendWord(destination.node);
  for (int field : {t.year, t.month, t.day, t.hour, t.minute, t.second}) {
    appendWord(static_cast<std::uint16_t>(field));
  }
  appendWord(0);
  appendWord(kPacketType);
  appendWord(origin.net);
  appendWord(destination.net);
  append("\0\0", 2);
  append(s.password.data(), s.password.size());
  appendWord(origin.zone);
  appendWord(destination.zone);
  headerOriginZone_ = origin.zone;
  headerDestinationZone_ = destination.zone;
  if (origin.point == 0 && destination.point == 0) {
    static constexpr std::array<char, 20> kFill{};
    append(kFill.data(), kFill.size());
  } else {
    appendWord(0);
    // The capability word byte-swapped: a reader that finds both agree
    // trusts the word.
    appendWord(static_cast<std::uint16_t>(kCapabilityType2Plus << 8));
    append("\0\0", 2);
    appendWord(kCapabilityType2Plus);
    appendWord(origin.zone);
    appendWord(destination.zone);
    appendWord(origin.point);
    appendWord(destination.point);
    append("\0\0\0\0", 4);
  }
  lastMessageEnd_ = kPacketHeaderSize;
}

void PacketFile::append(const char* data, std::size_t size) {
  if (bufferUsed_ + size > buffer_.size()) flush();
  if (size >= buffer_.size()) {
    std::size_t put = 0;
    FileError error = file_->write(data, size, &put);
    written_ += put;
    checkWriteBack();
    if (!error.ok()) failWrite(error);
    return;
  }
  std::copy_n(data, size, buffer_.data() + bufferUsed_);
  bufferUsed_ += size;
}

void PacketFile::appendWord(std::uint16_t value) {
  char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
  append(bytes, 2);
}

void PacketFile::appendCString(std::string_view text) {
  append(text);
  append("\0", 1);
}

void PacketFile::endMessage() {
  previousMessageEnd_ = lastMessageEnd_;
  lastMessageEnd_ = written_ + bufferUsed_;
  messageEnds_.push_back(lastMessageEnd_);
}

void PacketFile::dropLastMessage() {
  std::uint64_t cut = previousMessageEnd_;
  lastMessageEnd_ = cut;
  // The message before it is whole: salvage keeps it, also once the ends
  // before it have been let go.
  while (!messageEnds_.empty() && messageEnds_.back() > cut) messageEnds_.pop_back();
  if (messageEnds_.empty() || messageEnds_.back() < cut) messageEnds_.push_back(cut);
  if (cut >= written_) {
    bufferUsed_ = static_cast<std::size_t>(cut - written_);
    return;
  }
  bufferUsed_ = 0;
  if (FileError error = file_->truncate(cut); !error.ok()) failWrite(error);
  written_ = cut;
}

void PacketFile::finish() {
  append(kTerminator.data(), kTerminator.size());
  flush();
  if (FileError error = syncAndClose(); !error.ok()) failWriteBack(error);
  FileError error = publish(lastMessageEnd_);
  if (error.ok()) return;
  if (error.number == EEXIST) throwPacketExists();
  failPacketPublication(name_.path, error);
}

std::optional<std::uint64_t> PacketFile::salvage() {
  bufferUsed_ = 0;
  // Only data that no sync or write-back has put in doubt is published.
  if (state_ != State::kWriting && state_ != State::kWriteFailed) {
    if (!temporaryPath_.empty()) discardTemporary();
    return std::nullopt;
  }
  // The last message that reached the file whole; the header alone when none.
  std::uint64_t cut = kPacketHeaderSize;
  auto past = std::upper_bound(messageEnds_.begin(), messageEnds_.end(), written_);
  if (past != messageEnds_.begin()) cut = *(past - 1);
  // Salvage is the last resort after a failure already reported: what fails
  // here only means that nothing is published.
  std::size_t put = 0;
  if (written_ < cut || !file_->truncate(cut).ok() ||
      !file_->write(kTerminator.data(), kTerminator.size(), &put).ok()) {
    discardTemporary();
    return std::nullopt;
  }
  if (!syncAndClose().ok()) {
    state_ = State::kWriteBackFailed;
    discardTemporary();
    return std::nullopt;
  }
  if (!publish(cut).ok()) return std::nullopt;
  return cut;
}

std::optional<std::uint64_t> PacketFile::salvageWholeMessages() {
  // Only a whole message is worth a write; a header alone is not published.
  if (file_ && !messageEnds_.empty() && messageEnds_.back() > written_) {
    try {
      flush();
    } catch (const PacketFailure& failure) {
      // What reached the file is salvaged all the same; the failure is said,
      // where memory allows.
      try {
        platform_.diagnostics.reportFailure(failure.path, failure.what, failure.reason);
      } catch (const std::bad_alloc&) {
      }
    }
  }
  return salvage();
}

void PacketFile::abandon() {
  if (!temporaryPath_.empty()) discardTemporary();
}

std::optional<FileIdentity> PacketFile::identity() const {
  if (!file_) return std::nullopt;
  return file_->identity();
}

void PacketFile::flush() {
  if (bufferUsed_ == 0) return;
  std::size_t put = 0;
  FileError error = file_->write(buffer_.data(), bufferUsed_, &put);
  written_ += put;
  checkWriteBack();
  if (!error.ok()) failWrite(error);
  bufferUsed_ = 0;
  // Only the last message end that has reached the file is needed for
  // salvage, with those still to come.
  auto past = std::upper_bound(messageEnds_.begin(), messageEnds_.end(), written_);
  if (past - messageEnds_.begin() > 1) messageEnds_.erase(messageEnds_.begin(), past - 1);
}

void PacketFile::checkWriteBack() {
  if (FileError error = file_->writeBackError(); !error.ok()) failWriteBack(error);
}

void PacketFile::failWrite(const FileError& error) {
  state_ = State::kWriteFailed;
  bufferUsed_ = 0;
  throw PacketFailure{PacketFailure::Kind::kCannotWrite, name_.path, "cannot write", error.reason};
}

void PacketFile::failWriteBack(const FileError& error) {
  state_ = State::kWriteBackFailed;
  bufferUsed_ = 0;
  throw PacketFailure{PacketFailure::Kind::kCannotWrite, name_.path, "cannot sync", error.reason};
}

void PacketFile::throwPacketExists() {
  throw PacketFailure{PacketFailure::Kind::kPacketExists, name_.path, "will not overwrite",
                      systemError(EEXIST).reason};
}

FileError PacketFile::syncAndClose() {
  // One sync only: after a failure, no later success would prove the data.
  FileError error = file_->writeBackError();
  if (error.ok()) error = file_->sync();
  FileError closed = file_->close();
  if (error.ok()) error = closed;
  file_.reset();
  return error;
}

FileError PacketFile::publish(std::uint64_t end) {
  bool leftVisible = false;
  FileError error = platform_.fileSystem.publish(temporaryPath_, name_.path, &leftVisible);
  if (error.ok()) {
    state_ = State::kPublished;
    temporaryPath_.clear();
    publishedEnd_ = end;
    return error;
  }
  if (leftVisible) {
    platform_.diagnostics.reportFailure(name_.path,
                                        "not made durable and could not be withdrawn; its sources "
                                        "are kept, so its messages will be packed again",
                                        {});
  }
  discardTemporary();
  return error;
}

void PacketFile::discardTemporary() {
  state_ = State::kAbandoned;
  file_.reset();
  // A publication that gave the file its name and took it back leaves no
  // temporary name to remove.
  FileError error = platform_.fileSystem.remove(temporaryPath_);
  if (!error.ok() && error.number != ENOENT) {
    platform_.diagnostics.reportFailure(temporaryPath_, "temporary file not removed", error.reason);
  }
  temporaryPath_.clear();
}

}  // namespace postbag
