#include "driver/run_driver.h"

#include <cstdint>
#include <memory>

#include "config/config_reader.h"
#include "config/run_settings.h"
#include "packet/pack_job.h"
#include "packet/packet_failure.h"
#include "packet/packet_writer.h"

namespace postbag {
namespace {

constexpr int kClosingPauseMilliseconds = 500;

// Hands the accepted PACKET_PATH and PACK lines to packet production.
class PacketProduction : public ConfigActions {
 public:
  PacketProduction(PacketWriter& writer, PackJob& job) : writer_(writer), job_(job) {}
  void acceptPacketPath(const std::string& directory) override {
    writer_.preparePacketPath(directory);
  }
  void acceptPackLine(PackLine& line) override { job_.packFiles(line); }

 private:
  PacketWriter& writer_;
  PackJob& job_;
};

int reportFailure(const PacketFailure& failure, PacketWriter& writer, PackJob& job,
                  Console& console) {
  switch (failure.kind) {
    case PacketFailure::Kind::kOutputPathNotFound:
      console.writeLine("\nError -- output path not found!");
      return kExitOutputPathNotFound;
    case PacketFailure::Kind::kPacketExists:
      console.writeLine("\nError -- Attempt to overwrite existing file!");
      return kExitPacketExists;
    case PacketFailure::Kind::kCannotCreate:
      console.writeLine("\nError -- unable to create packet file!");
      return kExitPacketWriteFailed;
    case PacketFailure::Kind::kCannotWrite:
      // After a failed write, whatever reached the disk whole is published,
      // and only the sources of those messages are deleted. After a failed
      // sync nothing is published and every source is kept.
      if (std::optional<std::uint64_t> published = writer.salvage()) {
        job.carryOutDeletions(*published);
      }
      console.writeLine("\nError -- unable to write packet file!");
      return kExitPacketWriteFailed;
  }
  return kExitPacketWriteFailed;
}

}  // namespace

int runPostbag(const std::vector<std::string>& arguments, bool executableIntact,
               Platform& platform) {
  Console& console = platform.console;
  if (!executableIntact) {
    console.writeLine("\nError -- POSTBAG executable is corrupted!");
    return kExitCorrupted;
  }
  if (arguments.empty() || arguments.size() > 2) {
    console.writeLine("\nPOSTBAG Version 2.1\n");
    console.writeLine("Syntax:\n\n POSTBAG <config_filename> <Q>uiet");
    return kExitSyntax;
  }
  std::unique_ptr<SourceFile> configuration = platform.fileSystem.openConfiguration(arguments[0]);
  if (!configuration) {
    console.writeLine("\nError opening configuration file!");
    return kExitNoConfiguration;
  }

  RunSettings settings;
  if (arguments.size() == 2 && !arguments[1].empty() &&
      (arguments[1][0] == 'q' || arguments[1][0] == 'Q')) {
    settings.quiet = true;
  }

  PacketWriter writer(settings, platform);
  PackJob job(settings, writer, platform);
  PacketProduction production(writer, job);
  ConfigReader reader(*configuration, settings, production, console);

  try {
    std::string piece;
    for (std::int64_t lineNumber = 1; reader.readLine(piece); ++lineNumber) {
      reader.interpretLine(piece, lineNumber);
    }
    if (!settings.packetCreated) {
      console.writeLine("\nNo files to pack!");
    } else {
      writer.finishPacket();
      job.carryOutDeletions(*writer.publishedEnd());
      console.writeLine("\nProcess complete!");
    }
  } catch (const PacketFailure& failure) {
    return reportFailure(failure, writer, job, console);
  }
  platform.delay.pause(kClosingPauseMilliseconds);
  return kExitDone;
}

}  // namespace postbag
