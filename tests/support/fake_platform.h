#ifndef POSTBAG_TESTS_SUPPORT_FAKE_PLATFORM_H_
#define POSTBAG_TESTS_SUPPORT_FAKE_PLATFORM_H_

// Test doubles for the platform layer: a console that captures, a clock that
// is set by hand, pauses that are only recorded, sources held in memory, and
// a file system that can be told to fail.

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace postbag::testing {

class CapturingConsole : public Console {
 public:
  void write(std::string_view text) override { output.append(text); }
  std::string output;
};

// Returns `reading`, or the queued readings first, one per call.
class FixedClock : public Clock {
 public:
  ClockReading now() override {
    if (!queued.empty()) {
      ClockReading next = queued.front();
      queued.pop_front();
      return next;
    }
    return reading;
  }
  ClockReading reading{1995, 3, 7, 14, 5, 9, 0};
  std::deque<ClockReading> queued;
};

class RecordingDelay : public Delay {
 public:
  void pause(int milliseconds) override { pauses.push_back(milliseconds); }
  std::vector<int> pauses;
};

// A source held in memory. It hands out at most `chunk` bytes per read and,
// when `failAfter` is set, reports the end of the file (a read error) once
// that many bytes have been read. With `failRewind` a rewind fails, and
// every read after it reports the end of the file.
class MemorySourceFile : public SourceFile {
 public:
  explicit MemorySourceFile(std::string bytes, std::size_t chunk = 1 << 20)
      : bytes_(std::move(bytes)), chunk_(chunk) {}
  std::size_t read(char* buffer, std::size_t size) override {
    if (rewindFailed_) return 0;
    std::size_t limit = failAfter < bytes_.size() ? failAfter : bytes_.size();
    std::size_t n = std::min({size, chunk_, limit - std::min(limit, at_)});
    bytes_.copy(buffer, n, at_);
    at_ += n;
    totalRead += n;
    return n;
  }
  void rewind() override {
    ++rewinds;
    if (failRewind) {
      rewindFailed_ = true;
      return;
    }
    at_ = 0;
  }
  FileVersion version() const override { return FileVersion{{1, 1}, bytes_.size(), 0}; }

  std::size_t position() const { return at_; }
  std::size_t failAfter = static_cast<std::size_t>(-1);
  std::size_t totalRead = 0;
  int rewinds = 0;
  bool failRewind = false;

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t at_ = 0;
  bool rewindFailed_ = false;
};

// The real file system, except that the files it creates for writing refuse
// to take more than `writeLimit` bytes in all, that sync and publish can be
// made to fail, that chosen paths cannot be opened, and that deletions can
// be refused.
class FaultyFileSystem : public PosixFileSystem {
 public:
  std::unique_ptr<SourceFile> openSource(const std::string& path) override {
    for (const std::string& refused : unopenable) {
      if (path == refused) return nullptr;
    }
    return PosixFileSystem::openSource(path);
  }
  bool removeIfUnchanged(const std::string& path, const FileVersion& version) override {
    removals.push_back(path);
    return !refuseRemoval && PosixFileSystem::removeIfUnchanged(path, version);
  }
  std::unique_ptr<OutputFile> createTemporary(const std::string& stem, std::string& path) override;
  PublishResult publish(const std::string& from, const std::string& to) override {
    if (failPublish) return PublishResult::kFailed;
    return PosixFileSystem::publish(from, to);
  }

  std::uint64_t writeLimit = static_cast<std::uint64_t>(-1);
  bool failSync = false;
  bool failPublish = false;
  std::vector<std::string> unopenable;
  bool refuseRemoval = false;
  std::vector<std::string> removals;  // attempted, in order
  std::uint64_t bytesWritten = 0;
};

// Everything a unit test needs, wired together.
struct FakePlatform {
  CapturingConsole console;
  FixedClock clock;
  RecordingDelay delay;
  FaultyFileSystem fileSystem;
  Platform platform{console, clock, delay, fileSystem};
};

}  // namespace postbag::testing

#endif  // POSTBAG_TESTS_SUPPORT_FAKE_PLATFORM_H_
