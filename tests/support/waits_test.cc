// The states the waits observe, shown by real processes: flock(1) blocked
// on a lock the test holds, cat(1) reading a pipe no one writes, a shell
// opening a FIFO no one reads, and sleep(1), which is in none.

#include "support/waits.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace postbag::testkit {
namespace {

TEST(Waits, AProcessBlockedInFlockShowsAsBlockedOnThatFile) {
  if (!programAvailable("flock")) GTEST_SKIP() << "flock(1) (util-linux) is not installed";
  TempDir dir;
  writeFile(dir / "lock", "");
  writeFile(dir / "other", "");
  // Not inherited: a child holding it would keep the lock after the close.
  int held = ::open((dir / "lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_TRUE(holdsFlock(::getpid(), dir / "lock"));
  EXPECT_FALSE(holdsFlock(::getpid(), dir / "other"));

  ChildProcess waiter("flock", {dir / "lock", "true"});
  ASSERT_TRUE(waitUntil([&] { return blockedInFlock(waiter.pid(), dir / "lock"); }));
  EXPECT_TRUE(blockedInFlock(waiter.pid()));
  EXPECT_FALSE(blockedInFlock(waiter.pid(), dir / "other"));
  EXPECT_FALSE(holdsFlock(waiter.pid(), dir / "lock"));
  EXPECT_FALSE(waiter.ended());
  ::close(held);
  EXPECT_EQ(waitForEnd(waiter), 0);
}

TEST(Waits, AProcessReadingAPipeShowsAsWaitingForItsInput) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  writeFile(dir / "other", "");
  // Not inherited: cat holding the writing end would never see the end.
  int writer = ::open((dir / "fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ChildProcess reader("cat", {dir / "fifo"});
  ASSERT_TRUE(waitUntil([&] { return waitingForInput(reader.pid(), dir / "fifo"); }));
  EXPECT_FALSE(waitingForInput(reader.pid(), dir / "other"));
  ::close(writer);
  EXPECT_EQ(waitForEnd(reader), 0);
}

TEST(Waits, AProcessOpeningAFifoNoOneReadsShowsAsBlockedOpeningIt) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ChildProcess writer("/bin/sh", {"-c", "echo x > " + (dir / "fifo")});
  ASSERT_TRUE(waitUntil([&] { return blockedOpeningFifo(writer.pid()); }));
  // Its reader releases it.
  int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(waitForEnd(writer), 0);
  EXPECT_FALSE(blockedOpeningFifo(writer.pid()));
  ::close(reader);
}

TEST(Waits, ASleepingProcessIsInNeitherState) {
  TempDir dir;
  writeFile(dir / "file", "");
  ChildProcess sleeper("sleep", {"60"});
  // Once it sleeps, it stays in its one call until killed.
  ASSERT_TRUE(waitUntil([&] {
    std::string stat = readFile("/proc/" + std::to_string(sleeper.pid()) + "/stat");
    return stat.find("(sleep) S ") != std::string::npos;
  }));
  EXPECT_FALSE(blockedInFlock(sleeper.pid()));
  EXPECT_FALSE(waitingForInput(sleeper.pid(), "/dev/null"));
  EXPECT_FALSE(blockedOpeningFifo(sleeper.pid()));
  sleeper.kill(SIGKILL);
  EXPECT_EQ(sleeper.wait(), 128 + SIGKILL);
}

}  // namespace
}  // namespace postbag::testkit
