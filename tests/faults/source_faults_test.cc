// Sources that change under a run: between the search and the open, while
// they are copied, after they are packed and before they are deleted; read
// errors; spools in which deletion is refused; and what other users and
// spool writers can put there: links, second names, files renamed over a
// source at the worst moment. Whatever happens, the
// packet stays whole and no source is deleted whose whole message is not in
// it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/run_driver.h"
#include "faults/spool.h"
#include "packet/packet_writer.h"
#include "support/bytes.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/platform_doubles.h"
#include "support/process.h"
#include "support/self_test_doubles.h"
#include "support/waits.h"

namespace postbag::testkit {
namespace {

// A source to which `tail` is appended just before its first read.
class GrowingSource : public SourceFile {
 public:
  GrowingSource(std::unique_ptr<SourceFile> inner, std::string path, std::string tail)
      : inner_(std::move(inner)), path_(std::move(path)), tail_(std::move(tail)) {}
  FileError read(char* buffer, std::size_t size, std::size_t* got) override {
    if (!grown_) {
      grown_ = true;
      int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, tail_.data(), tail_.size()), static_cast<ssize_t>(tail_.size()));
      ::close(fd);
    }
    return inner_->read(buffer, size, got);
  }
  FileError rewind() override { return inner_->rewind(); }
  FileVersion version() const override { return inner_->version(); }

 private:
  std::unique_ptr<SourceFile> inner_;
  std::string path_;
  std::string tail_;
  bool grown_ = false;
};

void appendTo(const std::string& path, const std::string& bytes) {
  writeFile(path, readFile(path) + bytes);
}

// A spool of three sources a, b and c under DIR/spool, packed with DEL into
// DIR/out by the configuration DIR/postbag.cfg; b is the one that the faults
// strike.
class ThreeSourceSpool {
 public:
  // `size`: about how many bytes each source holds. The configuration names
  // the spool and packet directory relative to DIR when `relative`.
  ThreeSourceSpool(std::size_t size, bool relative) {
    makeDirectories(dir, {"spool", "out"});
    for (int id = 0; id < 3; ++id) {
      bodies.push_back(sourceBody(id, size));
      writeFile(source(id), bodies.back());
    }
    writeFile(dir / "postbag.cfg",
              relative ? netmailConfiguration("out", "spool/*.msg", "DEL")
                       : netmailConfiguration(dir / "out", dir / "spool/*.msg", "DEL"));
  }

  std::string source(int id) const { return dir / ("spool/" + std::string(1, 'a' + id) + ".msg"); }
  bool strikes(const std::string& path) const { return path == source(1); }

  // The messages of the one packet published in DIR/out, checked whole; no
  // temporary packet may be left beside it.
  std::vector<UnpackedMessage> packedMessages() const {
    std::vector<std::string> packets = packetNames(dir / "out");
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_EQ(temporaryPacketNames(dir / "out"), std::vector<std::string>{});
    if (packets.size() != 1) return {};
    PacketContents contents = readPacket(readFile(dir / ("out/" + packets[0])));
    EXPECT_TRUE(contents.whole) << contents.fault;
    return contents.messages;
  }

  // The packet holds the messages of the sources `ids`, in order, each
  // exactly as its source was.
  void expectPacked(const std::vector<int>& ids) const {
    std::vector<UnpackedMessage> messages = packedMessages();
    ASSERT_EQ(messages.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ("", firstDifference(packedText(bodies[ids[i]]), messages[i].text))
          << "message " << i;
    }
  }

  TempDir dir;
  std::vector<std::string> bodies;
};

// The spool packed in this process through FaultingFileSystem.
class SourceFaultRun : public ThreeSourceSpool {
 public:
  SourceFaultRun() : ThreeSourceSpool(300, false) {}

  int run() { return postbag::runPostbag({dir / "postbag.cfg"}, kIntactExecutable, fake.platform); }

  std::string countLine(int count) const {
    return "\n" + std::to_string(count) + " messages processed.\n";
  }

  FakePlatform fake;
  FaultingFileSystem& files = fake.fileSystem;
  const std::string& output() const { return fake.console.output; }
  const std::vector<std::string>& diagnostics() const { return fake.diagnostics.lines; }
};

TEST(SourceFaults, SourceThatCannotBeOpenedAfterTheSearchIsSkippedAndKept) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    bool kept;           // something still stands under the source's name
    std::string reason;  // on standard error; none for a source that is gone
  };
  const std::vector<Case> cases = {
      {"vanishes", [](const std::string& p) { ::unlink(p.c_str()); }, false, ""},
      {"replaced by a directory",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkdir(p.c_str(), 0755);
       },
       true, "Is a directory"},
      {"replaced by a FIFO",
       [](const std::string& p) {
         ::unlink(p.c_str());
         ::mkfifo(p.c_str(), 0644);
       },
       true, "not a regular file"},
      {"replaced by a dangling symbolic link",
       [](const std::string& p) {
         ::unlink(p.c_str());
         EXPECT_EQ(::symlink("nowhere", p.c_str()), 0);
       },
       true, "No such file or directory"},
      {"made unreadable", [](const std::string& p) { ::chmod(p.c_str(), 0); }, true,
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Root reads a file without read permission; UnprivilegedRun covers it.
    if (geteuid() == 0 && std::string_view(c.what) == "made unreadable") continue;
    SourceFaultRun r;
    r.files.beforeOpen = [&](const std::string& path) {
      if (r.strikes(path)) c.change(path);
    };
    EXPECT_EQ(r.run(), c.reason.empty() ? 0 : 8) << r.output();
    EXPECT_NE(r.output().find(r.countLine(3)), std::string::npos) << r.output();
    std::vector<std::string> diagnostics;
    if (!c.reason.empty()) diagnostics = {r.source(1) + ": not packed: " + c.reason};
    EXPECT_EQ(r.diagnostics(), diagnostics);
    r.expectPacked({0, 2});
    EXPECT_FALSE(fileExists(r.source(0)));
    EXPECT_EQ(fileExists(r.source(1)), c.kept) << "the entry that took the source's place changed";
    EXPECT_FALSE(fileExists(r.source(2)));
  }
}

TEST(SourceFaults, SourceThatChangesAfterItWasOpenedIsPackedAndKept) {
  const std::string tail = "a tail written while postbag ran\n";
  struct Case {
    const char* what;
    std::function<void(SourceFaultRun&)> arm;
    bool sameSizeReplacement;
  };
  const std::vector<Case> cases = {
      {"grows while it is copied",
       [&](SourceFaultRun& r) {
         r.files.wrapSource = [&](const std::string& path, std::unique_ptr<SourceFile> f) {
           if (!r.strikes(path)) return f;
           return std::unique_ptr<SourceFile>(
               std::make_unique<GrowingSource>(std::move(f), path, tail));
         };
       },
       false},
      {"grows after it was packed, before it is deleted",
       [&](SourceFaultRun& r) {
         r.files.beforeRemove = [&](const std::string& path) {
           if (r.strikes(path)) appendTo(path, tail);
         };
       },
       false},
      {"is replaced by a file of the same size after it was packed",
       [&](SourceFaultRun& r) {
         r.files.beforeRemove = [&](const std::string& path) {
           if (!r.strikes(path)) return;
           writeFile(path + ".new", std::string(r.bodies[1].size(), 'z'));
           ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         };
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SourceFaultRun r;
    c.arm(r);
    EXPECT_EQ(r.run(), 8) << r.output();
    EXPECT_EQ(r.diagnostics(),
              std::vector<std::string>{r.source(1) + ": not deleted: changed after it was read"});
    std::vector<UnpackedMessage> messages = r.packedMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ("", firstDifference(packedText(r.bodies[0]), messages[0].text));
    // The message holds what was read: the source as opened, and perhaps
    // the tail that reached it before the read.
    EXPECT_TRUE(messages[1].text.starts_with(packedText(r.bodies[1]))) << messages[1].text;
    EXPECT_EQ("", firstDifference(packedText(r.bodies[2]), messages[2].text));
    EXPECT_FALSE(fileExists(r.source(0)));
    ASSERT_TRUE(fileExists(r.source(1))) << "a source that changed after it was read was deleted";
    EXPECT_EQ(readFile(r.source(1)),
              c.sameSizeReplacement ? std::string(r.bodies[1].size(), 'z') : r.bodies[1] + tail);
    EXPECT_FALSE(fileExists(r.source(2)));
  }
}

constexpr std::size_t kReadable = 100;

// A run in which reads of source b end after kReadable bytes.
int runWithReadError(SourceFaultRun& r) {
  r.files.readableBytes[r.source(1)] = kReadable;
  return r.run();
}

TEST(SourceFaults, ReadErrorEndsTheBodyAndTheMessageStaysWhole) {
  SourceFaultRun r;
  EXPECT_EQ(runWithReadError(r), 8) << r.output();
  EXPECT_EQ(r.diagnostics(),
            std::vector<std::string>{r.source(1) + ": not packed whole: Input/output error"});
  std::vector<UnpackedMessage> messages = r.packedMessages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ("", firstDifference(packedText(r.bodies[1].substr(0, kReadable)), messages[1].text));
  EXPECT_EQ("", firstDifference(packedText(r.bodies[2]), messages[2].text));
}

// Regression guard: a read error cuts the body short, so deleting the source
// would lose the part of the message that was never read.
TEST(SourceFaults, ReadErrorKeepsTheSourceDespiteDel) {
  SourceFaultRun r;
  EXPECT_EQ(runWithReadError(r), 8) << r.output();
  EXPECT_FALSE(fileExists(r.source(0)));
  EXPECT_TRUE(fileExists(r.source(1)))
      << "the source was deleted though only " << kReadable << " of its " << r.bodies[1].size()
      << " bytes reached the packet";
  EXPECT_FALSE(fileExists(r.source(2)));
}

TEST(SourceFaults, RefusedDeletionLeavesEverySourceAndEndsNormally) {
  SourceFaultRun r;
  r.files.refuseRemoval = true;
  EXPECT_EQ(r.run(), 8) << r.output();
  EXPECT_TRUE(r.output().ends_with("\nProcess complete!\n")) << r.output();
  std::vector<std::string> refused;
  for (int id = 0; id < 3; ++id)
    refused.push_back(r.source(id) + ": not deleted: Permission denied");
  EXPECT_EQ(r.diagnostics(), refused);
  r.expectPacked({0, 1, 2});
  for (int id = 0; id < 3; ++id) EXPECT_EQ(readFile(r.source(id)), r.bodies[id]);
}

TEST(PacketWriterReadError, BodyEndsAtTheErrorAndTheMessageIsComplete) {
  TempDir dir;
  FakePlatform fake;
  RunSettings settings;
  settings.message.origin = {2, 280, 17, 0};
  settings.message.destination = {2, 280, 1, 0};
  PacketWriter writer(settings, fake.platform);
  writer.preparePacketPath(dir.path());
  writer.createPacket();
  auto source = std::make_unique<MemorySourceFile>("Hello\r\nWorld\r\nnever read\r\n", 4);
  source->failAfter = 12;  // "Hello\r\nWorld"
  EXPECT_EQ(writer
                .writeMessage(settings.message, "NET",
                              MessageHeading{"All", "Robot", "Report", false}, std::move(source))
                .sourceError.reason,
            systemError(EIO).reason);
  writer.finishPacket();

  std::string packet = readFile(dir / writer.packetName().fileName);
  ASSERT_GE(packet.size(), kPacketHeaderBytes);
  std::string expected("\x02\x00\x11\x00\x01\x00\x18\x01\x18\x01\x00\x00\x00\x00", 14);
  expected += std::string("07 Mar 95  14:05:09") + '\0';
  expected += std::string("All") + '\0' + "Robot" + '\0' + "Report" + '\0';
  expected += std::string("Hello\rWorld") + '\0' + '\0' + '\0';
  EXPECT_EQ("", firstDifference(expected, packet.substr(kPacketHeaderBytes)));
}

// Runs of the executable as an unprivileged user, for the faults that root
// would walk through: a source it may not read, a spool it may not delete in.
class UnprivilegedRun : public ::testing::Test, protected ThreeSourceSpool {
 protected:
  UnprivilegedRun() : ThreeSourceSpool(200, true) {}

  void SetUp() override {
    for (const std::string& path : {dir.path(), postbagExecutable()}) {
      if (geteuid() == 0 && !reachableByOthers(path)) {
        GTEST_SKIP() << path << " cannot be reached by an unprivileged user";
      }
    }
    for (const std::string& path : {dir.path(), dir / "spool", dir / "out"}) {
      ::chmod(path.c_str(), path == dir.path() ? 0755 : 0777);
    }
  }

  RunResult run() {
    RunOptions options;
    options.workingDirectory = dir.path();
    options.unprivileged = true;
    return runPostbagExecutable({"postbag.cfg"}, options);
  }

  // After a run with DEL that packed all three sources and deleted them, or,
  // where `err` is not empty, refused b.msg alone and kept it.
  void expectSecondPackedUnlessRefused(const RunResult& result, const std::string& err) const {
    if (err.empty()) {
      EXPECT_EQ(result.status, 0);
      expectPacked({0, 1, 2});
      EXPECT_EQ(listDirectory(dir / "spool"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(result.status, 8);
      expectPacked({0, 2});
      EXPECT_EQ(listDirectory(dir / "spool"), std::vector<std::string>{"b.msg"});
    }
  }
};

TEST_F(UnprivilegedRun, UnreadableSourceIsSkippedCountedAndKept) {
  ::chmod(source(1).c_str(), 0);
  RunResult result = run();
  ASSERT_EQ(result.status, 8) << result.out << result.err;
  EXPECT_NE(result.out.find("\n3 messages processed.\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.err, "postbag: spool/b.msg: not packed: Permission denied\n");
  expectPacked({0, 2});
  EXPECT_FALSE(fileExists(source(0)));
  EXPECT_TRUE(fileExists(source(1)));
  EXPECT_FALSE(fileExists(source(2)));
}

// With DEL, a source the run could pack but never delete would be sent
// again by every later run, each time with a new MSGID that no dupe check
// catches: it is left unpacked instead, and said so.
TEST_F(UnprivilegedRun, SourceThatCannotBeDeletedIsNotPacked) {
  struct Case {
    const char* what;
    mode_t spoolMode;
    uid_t sourceOwner;  // of every source
    std::string reason;
  };
  const uid_t other = geteuid(), own = unprivilegedUid();
  const std::vector<Case> cases = {
      {"a spool it may not write", 0555, own, "Permission denied"},
      {"a sticky spool, another user's sources", 01777, other, "Operation not permitted"},
      {"a sticky spool, its own sources", 01777, own, ""},
      {"a spool it may write, another user's sources", 0777, other, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : listDirectory(dir / "out"))
      ::unlink((dir / "out/" + name).c_str());
    for (int id = 0; id < 3; ++id) {
      writeFile(source(id), bodies[id]);
      ASSERT_EQ(::chown(source(id).c_str(), c.sourceOwner, static_cast<gid_t>(-1)), 0);
    }
    ::chmod((dir / "spool").c_str(), c.spoolMode);
    RunResult result = run();
    ::chmod((dir / "spool").c_str(), 0777);
    if (c.reason.empty()) {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(result.err, "");
      expectPacked({0, 1, 2});
      EXPECT_EQ(listDirectory(dir / "spool"), std::vector<std::string>{});
      continue;
    }
    EXPECT_EQ(result.status, 8) << result.out;
    EXPECT_NE(result.out.find("\n3 messages processed.\n"), std::string::npos) << result.out;
    std::string expected;
    for (const char* name : {"a", "b", "c"}) {
      expected += "postbag: spool/" + std::string(name) +
                  ".msg: not packed: cannot be deleted: " + c.reason + "\n";
    }
    EXPECT_EQ(result.err, expected);
    expectPacked({});
    for (int id = 0; id < 3; ++id) EXPECT_EQ(readFile(source(id)), bodies[id]);
  }
}

// The same for a spool on a read-only mount, which no mode shows: the run
// is given one in a mount namespace of its own.
TEST(ReadOnlySpool, SourceOnAReadOnlyMountIsNotPacked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount in a namespace of its own";
  ThreeSourceSpool spool(200, true);
  RunOptions options;
  options.workingDirectory = spool.dir.path();
  options.wrapper = {"unshare",
                     "-m",
                     "--propagation",
                     "private",
                     "sh",
                     "-c",
                     "mount --bind spool spool && mount -o remount,bind,ro spool spool && "
                     "exec \"$@\"",
                     "sh"};
  RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, options);
  if (result.err.find("unshare:") != std::string::npos ||
      result.err.find("mount:") != std::string::npos) {
    GTEST_SKIP() << "no mount namespace to be had: " << result.err;
  }
  EXPECT_EQ(result.status, 8);
  std::string expected;
  for (const char* name : {"a", "b", "c"}) {
    expected += "postbag: spool/" + std::string(name) +
                ".msg: not packed: cannot be deleted: Read-only file system\n";
  }
  EXPECT_EQ(result.err, expected);
  spool.expectPacked({});
  for (int id = 0; id < 3; ++id) EXPECT_EQ(readFile(spool.source(id)), spool.bodies[id]);
}

// A spool writer's symbolic link is followed only where the kernel's
// protected_symlinks rule would follow it in a sticky directory: the link
// belongs to the user running postbag, or to the owner of what it points
// to. Otherwise any writer could post the service user's own files (its
// mailer passwords, /proc/self/environ) into an echo area.
TEST_F(UnprivilegedRun, SymbolicLinkIsFollowedOnlyWhereItsOwnerMayPointThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links and files two owners";
  const uid_t root = 0, own = unprivilegedUid();
  struct Case {
    const char* what;
    std::string target;  // relative to DIR; "" for a link to itself
    uid_t linkOwner;
    uid_t targetOwner;
    std::string err;  // "" when b.msg is packed through its link
  };
  const std::string notPacked = "postbag: spool/b.msg: not packed: ";
  const std::vector<Case> cases = {
      {"another user's link to the service user's file", "secret", root, own,
       notPacked + "symbolic link owned by another user\n"},
      {"a link to a file of the link's owner", "secret", root, root, ""},
      {"the service user's own link to another user's file", "secret", own, root, ""},
      {"a link into a loop", "", root, root, notPacked + "Too many levels of symbolic links\n"},
      {"a link into a directory it may not search", "closed/secret", root, root,
       notPacked + "Permission denied\n"},
  };
  makeDirectories(dir, {"closed"});
  ::chmod((dir / "closed").c_str(), 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : listDirectory(dir / "out"))
      ::unlink((dir / "out/" + name).c_str());
    for (int id = 0; id < 3; ++id) {
      ::unlink(source(id).c_str());
      if (id != 1) writeFile(source(id), bodies[id]);
    }
    std::string target = c.target.empty() ? source(1) : dir / c.target;
    writeFile(dir / "secret", bodies[1]);
    writeFile(dir / "closed/secret", bodies[1]);
    ::chmod((dir / "secret").c_str(), c.targetOwner == own ? 0600 : 0644);
    ASSERT_EQ(::chown((dir / "secret").c_str(), c.targetOwner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::symlink(target.c_str(), source(1).c_str()), 0);
    ASSERT_EQ(::lchown(source(1).c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);

    RunResult result = run();
    EXPECT_EQ(result.err, c.err);
    EXPECT_NE(result.out.find("\n3 messages processed.\n"), std::string::npos) << result.out;
    EXPECT_EQ(readFile(dir / "secret"), bodies[1]) << "a link's target is never deleted";
    expectSecondPackedUnlessRefused(result, c.err);
  }
}

// A symbolic link among the directories of a PACK path is entered under the
// rule a link to a source is followed by: with `pub/` a sticky public
// directory, a user who makes `pub/news` a link to the service user's
// private directory would otherwise have the run post its files into the
// area and delete them.
TEST_F(UnprivilegedRun, LinkAmongTheSpoolDirectoriesIsFollowedOnlyWhereItsOwnerMayPointThere) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give links and directories two owners";
  const uid_t own = unprivilegedUid(), attacker = 4242;
  struct Case {
    const char* what;
    uid_t linkOwner;     // of pub/news
    std::string target;  // of pub/news, a directory of DIR
    std::string spec;
    std::string err;  // "" when the secret is packed and deleted
  };
  const std::string refused = ": not packed: symbolic link owned by another user\n";
  const std::vector<Case> cases = {
      {"another user's link to the service user's directory", attacker, "private", "pub/news/*.msg",
       "postbag: pub/news" + refused},
      {"the same link in the middle of the path", attacker, "private", "pub/news/today/*.msg",
       "postbag: pub/news/today" + refused},
      {"the same link reached through \"..\"", attacker, "private",
       "pub/../pub/news/today/../*.msg", "postbag: pub/../pub/news/today/.." + refused},
      {"the service user's own link", own, "private", "pub/news/*.msg", ""},
      {"root's link to the service user's directory", 0, "private", "pub/news/*.msg", ""},
      {"a link to a directory of the link's owner", attacker, "theirs", "pub/news/*.msg", ""},
  };
  makeDirectories(dir, {"pub", "private", "private/today", "theirs"});
  ::chmod((dir / "pub").c_str(), 01777);
  ::chmod((dir / "private").c_str(), 0700);
  ::chmod((dir / "theirs").c_str(), 0777);
  ASSERT_EQ(::chown((dir / "private").c_str(), own, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chown((dir / "private/today").c_str(), own, static_cast<gid_t>(-1)), 0);
  ASSERT_EQ(::chown((dir / "theirs").c_str(), attacker, static_cast<gid_t>(-1)), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : listDirectory(dir / "out"))
      ::unlink((dir / "out/" + name).c_str());
    bool nested = c.spec.find("today/*") != std::string::npos;
    std::string secret = dir / (c.target + (nested ? "/today" : "") + "/b.msg");
    writeFile(secret, bodies[1]);
    ::chmod(secret.c_str(), c.target == "private" ? 0600 : 0644);
    ASSERT_EQ(
        ::chown(secret.c_str(), c.target == "private" ? own : attacker, static_cast<gid_t>(-1)), 0);
    ::unlink((dir / "pub/news").c_str());
    ASSERT_EQ(::symlink((dir / c.target).c_str(), (dir / "pub/news").c_str()), 0);
    ASSERT_EQ(::lchown((dir / "pub/news").c_str(), c.linkOwner, static_cast<gid_t>(-1)), 0);
    writeFile(dir / "postbag.cfg", netmailConfiguration("out", c.spec, "DEL"));

    RunResult result = run();
    EXPECT_EQ(result.err, c.err);
    if (c.err.empty()) {
      EXPECT_EQ(result.status, 0);
      expectPacked({1});
      EXPECT_FALSE(fileExists(secret));
    } else {
      EXPECT_EQ(result.status, 8);
      EXPECT_EQ(packetNames(dir / "out"), std::vector<std::string>{}) << "nothing was posted";
      EXPECT_EQ(readFile(secret), bodies[1]) << "nothing was deleted";
    }
    ::unlink(secret.c_str());
  }
}

// A second name of the service user's own file in a spool that others may
// write: where fs.protected_hardlinks is 0, any spool writer can make one
// of a file it could never read (the mailer's passwords), and the run would
// post it. Such a source is refused there; where the kernel protects hard
// links, a second name can only come from someone who may read and write
// the file anyway, and it is packed. The run sees a fs.protected_hardlinks
// of the test's choice, mounted over the real one in a mount namespace of
// its own, and runs as the unprivileged user.
TEST_F(UnprivilegedRun, HardLinkInASpoolOthersMayWriteIsPackedOnlyWhereTheKernelProtectsLinks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount in a namespace and to give two owners";
  for (const char* tool : {"unshare", "setpriv"}) {
    if (!programAvailable(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  const uid_t own = unprivilegedUid();
  struct Case {
    const char* what;
    const char* protectedHardLinks;  // what the run reads there
    mode_t spoolMode;
    uid_t spoolOwner;
    std::string err;  // "" when b.msg is packed
  };
  const std::string refused =
      "postbag: spool/b.msg: not packed: hard link of another name, and fs.protected_hardlinks "
      "is 0\n";
  const std::vector<Case> cases = {
      {"a spool others may write, links unprotected", "0\n", 0777, 0, refused},
      {"a sticky spool of another user, links unprotected", "0\n", 01777, 4242, refused},
      {"a spool others may write, links protected", "1\n", 0777, 0, ""},
      {"a spool only the service user writes, links unprotected", "0\n", 0755, own, ""},
  };
  makeDirectories(dir, {"private"});
  ::chmod((dir / "private").c_str(), 0700);
  ASSERT_EQ(::chown((dir / "private").c_str(), own, static_cast<gid_t>(-1)), 0);
  const std::string secret = dir / "private/secret";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : listDirectory(dir / "out"))
      ::unlink((dir / "out/" + name).c_str());
    for (int id = 0; id < 3; ++id) {
      ::unlink(source(id).c_str());
      if (id != 1) writeFile(source(id), bodies[id]);
      ASSERT_EQ(::chown(source(id).c_str(), own, static_cast<gid_t>(-1)), id == 1 ? -1 : 0);
    }
    writeFile(secret, bodies[1]);
    ::chmod(secret.c_str(), 0600);
    ASSERT_EQ(::chown(secret.c_str(), own, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::link(secret.c_str(), source(1).c_str()), 0);
    ::chmod((dir / "spool").c_str(), c.spoolMode);
    ASSERT_EQ(::chown((dir / "spool").c_str(), c.spoolOwner, static_cast<gid_t>(-1)), 0);
    writeFile(dir / "protected_hardlinks", c.protectedHardLinks);

    RunOptions options;
    options.workingDirectory = dir.path();
    options.wrapper = {"unshare",
                       "-m",
                       "--propagation",
                       "private",
                       "sh",
                       "-c",
                       "mount --bind protected_hardlinks /proc/sys/fs/protected_hardlinks && "
                       "exec setpriv --reuid=" +
                           std::to_string(own) + " --regid=" + std::to_string(own) +
                           " --clear-groups \"$@\"",
                       "sh"};
    RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, options);
    ::chmod((dir / "spool").c_str(), 0777);
    EXPECT_EQ(::chown((dir / "spool").c_str(), 0, static_cast<gid_t>(-1)), 0);
    if (result.err.find("unshare:") != std::string::npos ||
        result.err.find("mount:") != std::string::npos) {
      GTEST_SKIP() << "cannot mount over fs.protected_hardlinks here: " << result.err;
    }
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(readFile(secret), bodies[1]) << "the other name is never deleted";
    expectSecondPackedUnlessRefused(result, c.err);
  }
}

// A process that holds a write lease (F_SETLEASE) on a file, and ignores
// the signal that asks it to give the lease up, as a spool writer may do
// with a file of its own. Any other open of the file then waits until the
// system breaks the lease (lease-break-time, 45 s by default), unless it
// is non-blocking.
class LeaseHolder {
 public:
  explicit LeaseHolder(const std::string& path) {
    int ready[2];
    if (::pipe(ready) != 0) {
      why_ = "no pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::signal(SIGIO, SIG_IGN);
      int fd = ::open(path.c_str(), O_RDONLY);
      int taken = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 0 : errno;
      ssize_t put = ::write(ready[1], &taken, sizeof taken);
      static_cast<void>(put);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    int taken = -1;
    if (pid_ < 0 || ::read(ready[0], &taken, sizeof taken) != sizeof taken) taken = -1;
    ::close(ready[0]);
    if (taken != 0) {
      why_ = "no lease on " + path + ": " +
             (taken > 0 ? std::string(std::strerror(taken)) : std::string("no child"));
    }
  }
  ~LeaseHolder() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  // Why no lease is held, or empty.
  const std::string& unavailable() const { return why_; }

 private:
  pid_t pid_ = -1;
  std::string why_;
};

// No open of a spool name waits on a neighbour: a leased source, named
// directly or reached through a link (which is opened again through
// /proc), fails at once and is skipped like one that cannot be read.
TEST(LeasedSource, IsSkippedWithoutWaitingForTheLease) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (CAP_LEASE) to lease a file in a child";
  struct Case {
    const char* what;
    bool throughLink;  // b.msg is a link to DIR/leased
  };
  const std::vector<Case> cases = {{"a source named directly", false},
                                   {"a source behind a symbolic link", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThreeSourceSpool spool(200, true);
    const TempDir& dir = spool.dir;
    std::string leased = spool.source(1);
    if (c.throughLink) {
      leased = dir / "leased";
      writeFile(leased, spool.bodies[1]);
      ::unlink(spool.source(1).c_str());
      ASSERT_EQ(::symlink("../leased", spool.source(1).c_str()), 0);
    }
    RunResult result;
    {
      LeaseHolder holder(leased);
      if (!holder.unavailable().empty()) GTEST_SKIP() << holder.unavailable();
      RunOptions options;
      options.workingDirectory = dir.path();
      result = runPostbagExecutable({"postbag.cfg", "q"}, options);
    }
    // The file is read once the lease is gone: this process would wait
    // for it too.
    EXPECT_EQ(result.status, 8);
    EXPECT_EQ(result.err, "postbag: spool/b.msg: not packed: Resource temporarily unavailable\n");
    spool.expectPacked({0, 2});
    EXPECT_EQ(readFile(leased), spool.bodies[1]);
    EXPECT_TRUE(fileExists(spool.source(1)));
  }
}

// Every name under which a packed file was found goes with it under DEL, or
// the names left would be packed again, and sent again, by the next run.
TEST(SpoolNames, EveryMatchedNameOfAPackedFileIsDeletedWithIt) {
  struct Case {
    const char* what;
    std::string name;    // the second name, in the spool
    std::string target;  // what it names: a source's name
    bool hard;           // a hard link, else a symbolic link
    std::string deleteWord;
    std::vector<int> packed;  // the sources, in the order of their messages
  };
  const std::vector<Case> cases = {
      {"a hard link", "d.msg", "a.msg", true, "DEL", {0, 1, 2}},
      {"a symbolic link found before its target", "0.msg", "b.msg", false, "DEL", {1, 0, 2}},
      {"a symbolic link found after its target", "z.msg", "c.msg", false, "DEL", {0, 1, 2}},
      {"a chain of links", "0.msg", "z.msg", false, "DEL", {2, 0, 1}},
      // Without DEL each name is a source of its own, as it always was.
      {"a hard link, without DEL", "d.msg", "a.msg", true, "NO", {0, 1, 2, 0}},
      {"a symbolic link, without DEL", "0.msg", "b.msg", false, "NO", {1, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThreeSourceSpool spool(200, true);
    const TempDir& dir = spool.dir;
    if (c.target == "z.msg") {
      ASSERT_EQ(::symlink("c.msg", (dir / "spool/z.msg").c_str()), 0);
    }
    std::string name = dir / ("spool/" + c.name);
    ASSERT_EQ(c.hard ? ::link((dir / ("spool/" + c.target)).c_str(), name.c_str())
                     : ::symlink(c.target.c_str(), name.c_str()),
              0);
    writeFile(dir / "postbag.cfg", netmailConfiguration("out", "spool/*.msg", c.deleteWord));
    RunOptions options;
    options.workingDirectory = dir.path();
    std::vector<std::string> before = listDirectory(dir / "spool");
    RunResult result = runPostbagExecutable({"postbag.cfg", "q"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    spool.expectPacked(c.packed);
    EXPECT_EQ(listDirectory(dir / "spool"),
              c.deleteWord == "DEL" ? std::vector<std::string>{} : before);
  }
}

// A spool writer who renames a file over a source at the worst moment,
// played by a preload shim: just before the run's next open of the name.
class SwappedSource : public ::testing::Test, protected ThreeSourceSpool {
 protected:
  SwappedSource() : ThreeSourceSpool(200, true) {}

  // Runs with `replacements` (paths under DIR; "" for none) renamed, one
  // by one, over `swapped` (as the run names it) before each open of it.
  RunResult run(const std::vector<std::string>& replacements, const std::string& swapped) {
    std::string with;
    for (std::size_t i = 0; i < replacements.size(); ++i) {
      with += (i == 0 ? "" : ":") + (replacements[i].empty() ? "" : dir / replacements[i]);
    }
    RunOptions options;
    options.workingDirectory = dir.path();
    options.environment = {std::string("LD_PRELOAD=") + POSTBAG_SWAP_SHIM,
                           "POSTBAG_SWAP_PATH=" + swapped, "POSTBAG_SWAP_WITH=" + with,
                           "POSTBAG_SWAP_LOG=" + (dir / "swaps")};
    return runPostbagExecutable({"postbag.cfg", "q"}, options);
  }

  // The lines of the shim's log: one per call struck, by a swap or by an
  // empty replacement.
  std::size_t swapsMade() const {
    std::string log = fileExists(dir / "swaps") ? readFile(dir / "swaps") : "";
    return static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
  }
};

// What a spool writer renames over a source after the search is refused
// unless it is a regular file. A FIFO or a device reached through a link is
// never opened: opening it would release the writer blocked on a FIFO's
// other end, make a new pty of /dev/ptmx or rewind a tape. Nor is one put
// under the link's target after the run has found a regular file there.
// (A FIFO renamed there itself is opened, non-blocking, before it is
// refused; see postbag(1).)
TEST_F(SwappedSource, FifoInASourcesPlaceIsRefusedAndNeverOpenedThroughALink) {
  struct Case {
    const char* what;
    std::string swapped;                    // the name the swaps strike
    std::vector<std::string> replacements;  // before each open of it
    std::string err;
    bool writerStaysBlocked;
  };
  const std::string refused = "postbag: spool/b.msg: not packed: not a regular file\n";
  const std::vector<Case> cases = {
      {"a FIFO", "spool/b.msg", {"fifo"}, refused, false},
      {"a link to a FIFO", "spool/b.msg", {"fifo-link"}, refused, true},
      {"a link whose regular file turns into a FIFO after it was looked at",
       "spool/target",
       {"", "fifo"},
       "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : listDirectory(dir / "out"))
      ::unlink((dir / "out/" + name).c_str());
    for (const std::string& name : listDirectory(dir / "spool"))
      ::unlink((dir / "spool/" + name).c_str());
    for (int id = 0; id < 3; ++id) writeFile(source(id), bodies[id]);
    for (const char* name : {"swaps", "fifo", "fifo-link"}) ::unlink((dir / name).c_str());
    if (c.swapped == "spool/target") {
      ::unlink(source(1).c_str());
      writeFile(dir / "spool/target", bodies[1]);
      ASSERT_EQ(::symlink("target", source(1).c_str()), 0);
    }
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "fifo-link").c_str()), 0);
    ChildProcess writer("/bin/sh", {"-c", "echo released > " + (dir / "fifo")});
    pid_t pid = writer.pid();
    ASSERT_TRUE(waitUntil([&] { return blockedOpeningFifo(pid); }))
        << "the writer never blocked on the FIFO";
    RunResult result = run(c.replacements, c.swapped);
    EXPECT_GE(swapsMade(), 1u) << "the race was not met";
    EXPECT_EQ(result.status, c.err.empty() ? 0 : 8);
    EXPECT_EQ(result.err, c.err);
    expectPacked(c.err.empty() ? std::vector<int>{0, 1, 2} : std::vector<int>{0, 2});
    if (c.writerStaysBlocked) {
      EXPECT_FALSE(writer.ended());
      EXPECT_TRUE(blockedOpeningFifo(pid)) << "the run opened the FIFO";
    }
  }
}

}  // namespace
}  // namespace postbag::testkit
