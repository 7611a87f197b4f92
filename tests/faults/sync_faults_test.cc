// The disk reports an I/O error while postbag makes its packet durable, as a
// preload library makes the system report it: EIO once, from the call that
// meets it, and success from every call after it, as Linux reports a failed
// write-back. Whatever fails, no packet is left under a published name, no
// temporary file is left, every source stays as it was, the run ends with
// status 7, and a rerun packs every message.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "faults/spool.h"
#include "support/executable.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/process.h"

namespace postbag::testkit {
namespace {

constexpr std::string_view kWriteError = "\nError -- unable to write packet file!\n";

// Big enough that the write-back of the packet starts while it is written.
constexpr std::size_t kLargeBody = 9 << 20;

struct SyncFault {
  const char* what;    // names the test
  const char* kind;    // POSTBAG_SYNC_FAULT
  int times;           // calls that fail
  const char* call;    // the call that the log must show failed
  bool largeBody;      // one source bigger than a write-back stretch
  long fileSizeLimit;  // -1: none; else the packet's writes fail there
  const char* failed;  // what the line on standard error says failed, and why
};

void PrintTo(const SyncFault& fault, std::ostream* out) { *out << fault.what; }

class SyncFaultRun {
 public:
  explicit SyncFaultRun(bool largeBody) {
    mkdir((dir_ / "spool").c_str(), 0755);
    mkdir((dir_ / "out").c_str(), 0755);
    for (int i = 0; i < 12; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "m%03d.msg", i);
      std::size_t size = largeBody && i == 5 ? kLargeBody : 800 + static_cast<std::size_t>(i) * 300;
      sources_.emplace_back(name, sourceBody(i, size));
      writeFile(dir_ / ("spool/" + sources_.back().first), sources_.back().second);
    }
    writeFile(dir_ / "postbag.cfg", netmailConfiguration("out", "spool/*.msg", "DEL"));
  }

  RunResult run(const SyncFault* fault) {
    RunOptions options;
    options.workingDirectory = dir_.path();
    if (fault != nullptr) {
      options.fileSizeLimit = fault->fileSizeLimit;
      options.environment = {std::string("LD_PRELOAD=") + POSTBAG_SYNC_FAULT_SHIM,
                             std::string("POSTBAG_SYNC_FAULT=") + fault->kind,
                             "POSTBAG_SYNC_FAULT_TIMES=" + std::to_string(fault->times),
                             "POSTBAG_SYNC_FAULT_LOG=" + faultLog()};
    }
    return runPostbagExecutable({"postbag.cfg", "Q"}, options);
  }

  std::string faultLog() const { return dir_ / "faults.log"; }
  std::string packetDirectory() const { return dir_ / "out"; }

  void expectEverySourceKept() const {
    for (const auto& [name, body] : sources_) {
      std::string path = dir_ / ("spool/" + name);
      ASSERT_TRUE(fileExists(path)) << name << " was deleted but its message was not written";
      EXPECT_TRUE(readFile(path) == body) << name << " changed";
    }
  }

  // The one packet in the packet directory holds every message, once.
  void expectEveryMessagePublished() const {
    std::vector<std::string> packets = packetNames(packetDirectory());
    ASSERT_EQ(packets.size(), 1u);
    PacketContents contents = readPacket(readFile(packetDirectory() + "/" + packets[0]));
    EXPECT_TRUE(contents.whole) << contents.fault;
    std::multiset<int> ids;
    for (const UnpackedMessage& message : contents.messages) ids.insert(packedId(message.text));
    for (int i = 0; i < static_cast<int>(sources_.size()); ++i) {
      EXPECT_EQ(ids.count(i), 1u) << "message " << i;
      EXPECT_FALSE(fileExists(dir_ / ("spool/" + sources_[i].first)));
    }
  }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::string>> sources_;
};

// Room for the header and the first messages only.
constexpr long kWriteLimit = 3000;

const SyncFault kFaults[] = {
    {"FirstFsyncOfThePacket", "file-sync", 1, "fsync", false, -1,
     "cannot sync: Input/output error"},
    {"WriteBackOfALargeBody", "write-back", 1, "sync_file_range", true, -1,
     "cannot sync: Input/output error"},
    {"DirectorySyncAfterTheRename", "directory-sync", 1, "fsync", false, -1,
     "cannot publish: Input/output error"},
    {"EveryDirectorySyncTheWithdrawalsToo", "directory-sync", 100, "fsync", false, -1,
     "cannot publish: Input/output error"},
    // The write fails first; the failed sync of the salvage says nothing more.
    {"WriteThenTheSalvagesFsync", "file-sync", 1, "fsync", false, kWriteLimit,
     "cannot write: File too large"},
};

class SyncFaults : public ::testing::TestWithParam<SyncFault> {};

TEST_P(SyncFaults, PublishNothingAndKeepEverySource) {
  const SyncFault& fault = GetParam();
  SyncFaultRun run(fault.largeBody);
  RunResult result = run.run(&fault);
  ASSERT_TRUE(fileExists(run.faultLog())) << "the fault was never met; " << result.out;
  EXPECT_TRUE(readFile(run.faultLog()).starts_with(std::string(fault.call) + " "))
      << readFile(run.faultLog());

  EXPECT_EQ(result.status, 7) << result.out << result.err;
  EXPECT_TRUE(result.out.ends_with(kWriteError)) << result.out;
  EXPECT_TRUE(std::regex_match(
      result.err, std::regex(std::string("postbag: out/[0-9]{8}\\.PKT: ") + fault.failed + "\n")))
      << result.err;
  EXPECT_EQ(result.out.find("Process complete!"), std::string::npos) << result.out;
  EXPECT_EQ(packetNames(run.packetDirectory()), std::vector<std::string>{})
      << "a packet reported as not written is visible";
  EXPECT_EQ(temporaryPacketNames(run.packetDirectory()), std::vector<std::string>{})
      << "a temporary packet file was left behind";
  run.expectEverySourceKept();

  // A run on a sound disk packs everything again.
  RunResult rerun = run.run(nullptr);
  EXPECT_EQ(rerun.status, 0) << rerun.out << rerun.err;
  run.expectEveryMessagePublished();
}

INSTANTIATE_TEST_SUITE_P(Faults, SyncFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace postbag::testkit
