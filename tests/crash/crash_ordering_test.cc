// Whole runs over a file system that can crash: at every change a run makes,
// what a crash would leave must lose no message, and a rerun must deliver
// what is left exactly once.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "driver/run_driver.h"
#include "support/crash_file_system.h"
#include "support/file_error_checks.h"
#include "support/packet_reader.h"
#include "support/platform_doubles.h"
#include "support/self_test_doubles.h"

namespace postbag::testkit {
namespace {

using Files = CrashFileSystem::Files;

TEST(CrashFileSystem, KeepsOnlyWhatWasSynced) {
  CrashFileSystem fs;
  fs.addDirectory("out");
  fs.addFile("out/old", "durable");

  // Creates `path` and writes `data` to it.
  auto written = [&fs](const std::string& path, const std::string& data) {
    std::unique_ptr<OutputFile> file;
    EXPECT_OK(fs.createExclusive(path, &file));
    std::size_t put = 0;
    EXPECT_OK(file->write(data.data(), data.size(), &put));
    return file;
  };
  bool leftVisible = false;
  auto unsynced = written("out/unsynced", "lost");
  auto synced = written("out/synced", "data");
  ASSERT_OK(synced->sync());
  auto published = written("out/.tmp", "kept");
  ASSERT_OK(published->sync());
  ASSERT_OK(fs.publish("out/.tmp", "out/final", &leftVisible));
  auto unsyncedData = written("out/.tmp2", "gone");
  ASSERT_OK(fs.publish("out/.tmp2", "out/empty", &leftVisible));
  ASSERT_OK(fs.remove("out/old"));

  fs.crash();
  // Publishing synced the directory: every name made before is durable, but
  // of the files' data only what was synced; the later removal is lost.
  EXPECT_EQ(fs.visibleFiles(), (Files{{"out/empty", ""},
                                      {"out/final", "kept"},
                                      {"out/old", "durable"},
                                      {"out/synced", "data"},
                                      {"out/unsynced", ""}}));
}

// The sources of a workload and the token in each body that tells its
// message apart.
struct Workload {
  std::string name;
  std::string packLines;
  std::vector<std::string> sources;
  std::uint64_t writeLimit = static_cast<std::uint64_t>(-1);
  int status = 0;
};

void PrintTo(const Workload& w, std::ostream* out) { *out << w.name; }

std::string tokenOf(const std::string& path) { return "body of " + path + " ends"; }

std::string configuration(const Workload& w) {
  return "ORIGINATION_ADDR 2:280/17\nDESTINATION_ADDR 2:280/1\nPACKET_PATH out\n" + w.packLines;
}

void addWorkload(CrashFileSystem& fs, const Workload& w) {
  for (const char* d : {"out", "net", "echo"}) fs.addDirectory(d);
  fs.addFile("postbag.cfg", configuration(w));
  for (const std::string& path : w.sources) {
    fs.addFile(path, "From: Writer\nTo: Reader\nSubject: Note\n\n" + tokenOf(path) + "\n" +
                         std::string(300, 'x') + "\n");
  }
}

int run(CrashFileSystem& fs, int hour) {
  CapturingConsole console;
  FixedClock clock;
  clock.reading.hour = hour;
  RecordingDelay delay;
  CapturingDiagnostics diagnostics;
  Platform platform{console, clock, delay, fs, diagnostics};
  return runPostbag({"postbag.cfg", "Q"}, kIntactExecutable, platform);
}

bool isPacket(const std::string& path) {
  return path.starts_with("out/") && path.ends_with(".PKT");
}

// Texts of the messages in the published packets of `files`; every packet
// must be whole.
std::vector<std::string> publishedTexts(const Files& files, const std::string& when) {
  std::vector<std::string> texts;
  for (const auto& [path, bytes] : files) {
    if (!isPacket(path)) continue;
    PacketContents packet = readPacket(bytes);
    EXPECT_TRUE(packet.whole) << when << ": " << path << " " << packet.fault;
    for (const UnpackedMessage& m : packet.messages) texts.push_back(m.text);
  }
  return texts;
}

int timesDelivered(const std::vector<std::string>& texts, const std::string& path) {
  return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.find(tokenOf(path)) != std::string::npos;
  }));
}

class CrashAtEveryChange : public ::testing::TestWithParam<Workload> {};

TEST_P(CrashAtEveryChange, LosesNoMessageAndTheRerunDeliversTheRestOnce) {
  const Workload& w = GetParam();
  std::size_t changes = 0;
  {
    CrashFileSystem fs;
    addWorkload(fs, w);
    fs.writeLimit = w.writeLimit;
    ASSERT_EQ(run(fs, 14), w.status);
    changes = fs.operations.size();
  }
  ASSERT_GT(changes, 0u);
  for (std::size_t crashAt = 0; crashAt <= changes; ++crashAt) {
    std::string when = w.name + ", crash after change " + std::to_string(crashAt);
    CrashFileSystem fs;
    addWorkload(fs, w);
    fs.writeLimit = w.writeLimit;
    Files left = fs.durableFiles();
    fs.afterChange = [&](std::size_t change) {
      if (change == crashAt) left = fs.durableFiles();
    };
    run(fs, 14);

    std::vector<std::string> before = publishedTexts(left, when);
    for (const std::string& path : w.sources) {
      if (!left.contains(path)) {
        EXPECT_EQ(timesDelivered(before, path), 1) << when << ": " << path << " is gone";
      }
    }

    CrashFileSystem after;
    for (const char* d : {"out", "net", "echo"}) after.addDirectory(d);
    for (const auto& [path, bytes] : left) after.addFile(path, bytes);
    EXPECT_EQ(run(after, 15), 0) << when;
    Files rerun = after.visibleFiles();
    for (const auto& [path, bytes] : left) rerun.erase(path);
    std::vector<std::string> delivered = publishedTexts(rerun, when + ", rerun");
    for (const std::string& path : w.sources) {
      if (left.contains(path)) {
        EXPECT_EQ(timesDelivered(delivered, path), 1) << when << ": rerun of " << path;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Workloads, CrashAtEveryChange,
    ::testing::Values(
        Workload{"netmail", "PACK net/*.txt NET ? ? ? DEL\n", {"net/1.txt", "net/2.txt"}},
        Workload{"two lines",
                 "PACK net/*.txt NET ? ? ? DEL\nPACK echo/*.msg LOCAL.TEST Robot All News DEL\n",
                 {"net/1.txt", "echo/2.msg"}},
        // Room for the header and the first message only: the salvage path.
        Workload{"disk full",
                 "PACK net/*.txt NET ? ? ? DEL\n",
                 {"net/1.txt", "net/2.txt", "net/3.txt"},
                 500,
                 7}),
    [](const ::testing::TestParamInfo<Workload>& info) {
      std::string name = info.param.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

// The order that makes the above hold: the packet's data is synced before
// it is published, its name is made durable before any source is deleted.
TEST(CrashOrdering, SyncPublishAndDirectorySyncComeBeforeAnyDeletion) {
  CrashFileSystem fs;
  Workload w{"netmail", "PACK net/*.txt NET ? ? ? DEL\n", {"net/1.txt", "net/2.txt"}};
  addWorkload(fs, w);
  ASSERT_EQ(run(fs, 14), 0);
  const std::vector<std::string>& ops = fs.operations;
  auto at = [&](const std::string& prefix) {
    auto found = std::find_if(ops.begin(), ops.end(),
                              [&](const std::string& op) { return op.starts_with(prefix); });
    EXPECT_NE(found, ops.end()) << "no " << prefix;
    return found - ops.begin();
  };
  auto lastWrite = std::find_if(ops.rbegin(), ops.rend(),
                                [](const std::string& op) { return op.starts_with("write "); });
  EXPECT_LT(ops.rend() - lastWrite - 1, at("sync out/.postbag-"));
  EXPECT_LT(at("sync out/.postbag-"), at("publish out/.postbag-"));
  EXPECT_LT(at("publish out/.postbag-"), at("sync directory out"));
  EXPECT_LT(at("sync directory out"), at("remove net/1.txt"));
  EXPECT_LT(at("remove net/1.txt"), at("remove net/2.txt"));
}

}  // namespace
}  // namespace postbag::testkit
