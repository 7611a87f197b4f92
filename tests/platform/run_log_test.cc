// The run's log file: the form of its lines, and a log that fails.

#include "platform/run_log.h"

#include <gtest/gtest.h>

#include <string>

#include "support/memory_file_system.h"
#include "support/platform_doubles.h"

namespace postbag {
namespace {

using testkit::CapturingDiagnostics;
using testkit::FixedClock;
using testkit::MemoryFileSystem;

// A file system whose log files take `room` bytes each before every write
// fails, and whose log named "refused" cannot be opened at all.
class CrampedFileSystem : public MemoryFileSystem {
 public:
  // Bytes already stored under path are kept and added to, and a new name starts empty. The value
  // of room is copied into the file here, so a test must set it before opening the log.
  FileError openForAppending(const std::string& path, std::unique_ptr<OutputFile>* file) override {
    file->reset();
    if (path == "refused") return systemError(EACCES);
    *file = std::make_unique<CrampedFile>(files[path], room);
    return {};
  }
  std::size_t room = 1 << 20;

 private:
  // Writes go straight into the string held in files, where the tests read them, so that entry has
  // to outlive the open file.
  class CrampedFile : public OutputFile {
   public:
    CrampedFile(std::string& bytes, std::size_t room) : bytes_(bytes), room_(room) {}
    // Takes what fits, then fails as a full disk does: with room 50 and 40 bytes present, a write
    // of 20 sets *written to 10 and gives ENOSPC. The inner min keeps the unsigned subtraction
    // from wrapping when the file is already longer than room.
    FileError write(const char* data, std::size_t size, std::size_t* written) override {
      *written = std::min(size, room_ - std::min(room_, bytes_.size()));
      bytes_.append(data, *written);
      return *written == size ? FileError{} : systemError(ENOSPC);
    }
    FileError truncate(std::uint64_t) override { return systemError(EINVAL); }
    FileError sync() override { return {}; }
    FileError close() override { return {}; }
    FileIdentity identity() const override { return {1, 2}; }

   private:
    std::string& bytes_;
    std::size_t room_;
  };
};

struct RunLogFile : ::testing::Test {
  CrampedFileSystem files;
  FixedClock clock;
  CapturingDiagnostics diagnostics;
  // Built from the three members above, so it must stay declared after them.
  FileRunLog log{files, clock, diagnostics, 4242};
};

TEST_F(RunLogFile, LinesCarryLocalTimeAndProcessAndAreEscaped) {
  // With no log open the line is dropped silently; the check at the end finds no diagnostics.
  log.record("before any log is open");
  EXPECT_FALSE(log.recording());
  files.files["postbag.log"] = "an earlier run's line\n";
  log.open("postbag.log");
  EXPECT_TRUE(log.recording());
  log.record("run started with configuration postbag.cfg");
  // The final 99 leaves no trace in the expected line, which stops at whole seconds.
  clock.reading = {2026, 12, 25, 3, 4, 5, 99};
  log.record("deleted in/\x1b[2J.MSG");
  EXPECT_EQ(files.files["postbag.log"],
            "an earlier run's line\n"
            "1995-03-07 14:05:09 postbag[4242]: run started with configuration postbag.cfg\n"
            "2026-12-25 03:04:05 postbag[4242]: deleted in/\\x1B[2J.MSG\n");
  EXPECT_TRUE(diagnostics.lines.empty());
}

TEST_F(RunLogFile, ALaterLogTakesOverFromAnEarlierOne) {
  log.open("first.log");
  log.record("one");
  log.open("second.log");
  log.record("two");
  EXPECT_EQ(files.files["first.log"], "1995-03-07 14:05:09 postbag[4242]: one\n");
  EXPECT_EQ(files.files["second.log"], "1995-03-07 14:05:09 postbag[4242]: two\n");
}

TEST_F(RunLogFile, ALogThatFailsIsReportedOnceAndRecordsNothingMore) {
  files.room = 50;
  log.open("postbag.log");
  // The prefix takes 35 bytes, the text 37 and the newline 1, so this first record, at 73 bytes,
  // already overruns the 50 and causes the one report.
  log.record("this line fits in fifty bytes, nearly");
  log.record("this one does not");
  log.record("nor this");
  EXPECT_FALSE(log.recording());
  // After a failed write, even an open that would be refused adds no second diagnostic, though on
  // a fresh log it is reported.
  log.open("refused");
  log.record("nowhere to go");
  EXPECT_EQ(diagnostics.lines,
            std::vector<std::string>{"postbag.log: log not written: No space left on device"});
}

TEST_F(RunLogFile, ALogThatCannotBeOpenedIsReported) {
  log.open("refused");
  log.record("nowhere to go");
  EXPECT_FALSE(log.recording());
  EXPECT_EQ(diagnostics.lines,
            std::vector<std::string>{"refused: log not opened: Permission denied"});
}

}  // namespace
}  // namespace postbag
