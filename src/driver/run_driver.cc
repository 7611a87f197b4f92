#include "driver/run_driver.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>

#include "config/config_reader.h"
#include "config/run_settings.h"
#include "driver/command_line.h"
#include "packet/check_listing.h"
#include "packet/pack_job.h"
#include "packet/packet_failure.h"
#include "packet/packet_sink.h"
#include "packet/packet_writer.h"
#include "packet/run_stopped.h"

namespace postbag {
namespace {

// After the closing message, in a quiet run too: it stays on the console a
// moment before whatever started the run (a mailer's event, a batch) takes
// the screen back. That the next run names another packet is not this
// pause's work: that run waits when it finds this one's packet just
// published (PacketFile::preparePath).
constexpr int kClosingPauseMilliseconds = 500;

// Memory set aside while the packet is produced and given back when memory
// runs out, so that publishing the whole messages and saying so find the
// little they need.
class MemoryReserve {
 public:
  MemoryReserve() : block_(std::malloc(kSize)) {}
  ~MemoryReserve() { release(); }
  MemoryReserve(const MemoryReserve&) = delete;
  MemoryReserve& operator=(const MemoryReserve&) = delete;
  void release() {
    std::free(block_);
    block_ = nullptr;
  }

 private:
  static constexpr std::size_t kSize = 64 * 1024;
  // volatile: an allocation that is never used must not be optimized away.
  void* volatile block_;
};

// Shows nothing: where a check's listing alone goes to standard output.
class SilentConsole : public Console {
 public:
  void write(std::string_view) override {}
};

// The banner and the syntax text.
void writeSyntax(Console& console) {
  console.writeLine("\nPOSTBAG Version 2.1\n");
  console.writeLine("Syntax:\n\n POSTBAG <config_filename> <Q>uiet");
}

// Hands the accepted PACKET_PATH and PACK lines to packet production, and
// the LOG_FILE lines to the run's log.
class PacketProduction : public ConfigActions {
 public:
  PacketProduction(PacketSink& sink, PackJob& job, RunLog& log,
                   const std::string& configurationPath)
      : sink_(sink), job_(job), log_(log), configurationPath_(configurationPath) {}
  void acceptPacketPath(const std::string& directory) override {
    sink_.preparePacketPath(directory);
  }
  bool packetPathAccepted() const override { return sink_.packetPathAccepted(); }
  void acceptPackLine(const PackLine& line) override { job_.packFiles(line); }
  void acceptLogFile(const std::string& path) override {
    log_.open(path);
    log_.record("run started with configuration " + configurationPath_);
  }

 private:
  PacketSink& sink_;
  PackJob& job_;
  RunLog& log_;
  const std::string& configurationPath_;
};

// The log's last line of the run: how it ended and what it left for the
// tosser.
void recordEnd(RunLog& log, int status, const PacketSink& sink, const PackJob& job) {
  std::string text = "run ended with status " + std::to_string(status) + ": " +
                     std::to_string(job.messagesPacked()) + " messages packed, ";
  text += sink.publishedEnd() ? "packet " + sink.packetName().path + " published"
                              : std::string("no packet published");
  log.record(text);
}

int reportFailure(const PacketFailure& failure, PacketSink& sink, PackJob& job,
                  Platform& platform) {
  Console& console = platform.console;
  // The line on standard error that goes with the console message.
  if (!failure.what.empty()) {
    platform.diagnostics.reportFailure(failure.path, failure.what, failure.reason);
  }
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
      if (std::optional<std::uint64_t> published = sink.salvage()) {
        job.carryOutDeletions(*published);
      }
      console.writeLine("\nError -- unable to write packet file!");
      return kExitPacketWriteFailed;
    case PacketFailure::Kind::kLockNotTaken:
      // Before anything was published: the line on standard error says it
      // all, and the next run finds every source where it was.
      sink.abandonPacket();
      return kExitLockNotTaken;
  }
  return kExitPacketWriteFailed;
}

int reportStop(const RunStopped& stop, PacketSink& sink, PackJob& job) {
  // A published packet holds the messages of its waiting sources, which would
  // be packed a second time by the next run if they stayed. Before that the
  // run publishes nothing and deletes nothing.
  if (std::optional<std::uint64_t> published = sink.publishedEnd()) {
    job.carryOutDeletions(*published);
  } else {
    sink.abandonPacket();
  }
  return exitStatusForSignal(stop.signal);
}

// `path` names the packet once it exists, the configuration before.
int reportOutOfMemoryDuringPacket(PacketSink& sink, PackJob& job, std::string_view path,
                                  Platform& platform) {
  std::optional<std::uint64_t> published = sink.publishedEnd();
  if (!published) published = sink.salvageWholeMessages();
  if (published) job.carryOutDeletions(*published);
  return reportOutOfMemory(path, platform);
}

// Reads the configuration (found at `configurationPath`) line by line and
// has the packet produced, or, in a check, listed.
int producePacket(SourceFile& configuration, const std::string& configurationPath,
                  RunSettings& settings, bool checkOnly, Platform& platform) {
  Console& console = platform.console;
  // Where a check parts from a run, once for all its steps: its messages
  // and skipped sources go to the listing instead of the packet; its
  // LOG_FILE line opens no log (the log records what runs did, and a check
  // does nothing); the reader's bad-line messages are not shown (standard
  // output is the listing alone; why a line is bad is on standard error all
  // the same); and it ends without the closing pause (it published nothing,
  // so it has no second to outlast).
  std::optional<PacketWriter> packet;
  std::optional<CheckListing> listing;
  SilentConsole silent;
  PacketSink& sink = checkOnly ? static_cast<PacketSink&>(listing.emplace(settings, platform))
                               : static_cast<PacketSink&>(packet.emplace(settings, platform));
  RunLog& log = checkOnly ? noRunLog() : platform.log;
  Console& readerConsole = checkOnly ? silent : console;
  bool closingPause = !checkOnly;

  PackJob job(settings, sink, platform);
  PacketProduction production(sink, job, log, configurationPath);
  ConfigReader reader(configuration, settings, production, readerConsole, platform.diagnostics,
                      configurationPath);
  MemoryReserve reserve;
  bool configurationCut = false;
  bool allAttached = true;
  auto ended = [&](int status) {
    // The log's line is no reason to end differently: short of memory, the
    // run ends without it.
    try {
      recordEnd(platform.log, status, sink, job);
    } catch (const std::bad_alloc&) {
    }
    return status;
  };

  try {
    std::string piece;
    bool configurationEnded = false;
    FileError readError;
    for (std::int64_t lineNumber = 1;; ++lineNumber) {
      readError = reader.readLine(&piece, &configurationEnded);
      if (configurationEnded) break;
      stopWhenSignalled(platform.stopSignals);
      reader.interpretLine(piece, lineNumber);
    }
    stopWhenSignalled(platform.stopSignals);
    // A read error ends the configuration as its end does; the lines after
    // it are the run's unfinished item.
    if (!readError.ok()) {
      platform.diagnostics.reportFailure(configurationPath, "configuration not read whole",
                                         readError.reason);
      configurationCut = true;
    }
    std::optional<std::uint64_t> published = sink.finishRun();
    if (published) job.carryOutDeletions(*published);
    // Once its sources are gone the packet is the mail: only now is it
    // handed to the mailer, with any an earlier run left behind.
    if (settings.outbound) allAttached = sink.attachToOutbound(*settings.outbound);
    if (published) console.writeLine("\nProcess complete!");
  } catch (const PacketFailure& failure) {
    return ended(reportFailure(failure, sink, job, platform));
  } catch (const RunStopped& stop) {
    return ended(reportStop(stop, sink, job));
  } catch (const std::bad_alloc&) {
    reserve.release();
    return ended(reportOutOfMemoryDuringPacket(
        sink, job, sink.packetCreated() ? sink.packetName().path : configurationPath, platform));
  }
  // A stop signal that arrives once the packet is published ends only the
  // closing pause. The run may end within the second its packet is named
  // after: the next run into the directory sees that packet just published
  // and waits for a name of its own (PacketFile::preparePath).
  if (int signal = platform.stopSignals.received()) return ended(exitStatusForSignal(signal));
  bool reported =
      configurationCut || job.skippedItems() > 0 || reader.reports() > 0 || !allAttached;
  if (closingPause) {
    platform.delay.pause(kClosingPauseMilliseconds);
    if (int signal = platform.stopSignals.received()) return ended(exitStatusForSignal(signal));
  }
  return ended(reported ? kExitPartialSuccess : kExitDone);
}

// Opens the configuration at `path` and carries out the run, or the check,
// with `settings` fresh but for the command line's flags.
int runConfiguration(const std::string& path, RunSettings& settings, bool checkOnly,
                     Platform& platform) {
  std::unique_ptr<SourceFile> configuration;
  if (FileError error = platform.fileSystem.openConfiguration(path, &configuration); !error.ok()) {
    // Opening a pipe waits for its writer; a stop signal ends that wait.
    if (int signal = platform.stopSignals.received()) return exitStatusForSignal(signal);
    platform.diagnostics.reportFailure(path, "cannot open configuration", error.reason);
    platform.console.writeLine("\nError opening configuration file!");
    return kExitNoConfiguration;
  }
  return producePacket(*configuration, path, settings, checkOnly, platform);
}

}  // namespace

int reportOutOfMemory(std::string_view path, Platform& platform) {
  // The line on standard error needs a little memory of its own; where even
  // that is lacking, the console message stands alone.
  try {
    platform.diagnostics.reportFailure(path, "not finished", systemError(ENOMEM).reason);
  } catch (const std::bad_alloc&) {
  }
  platform.console.writeLine("\nError -- out of memory!");
  return kExitPacketWriteFailed;
}

int runPostbag(const std::vector<std::string>& arguments, const SelfTest& selfTest,
               Platform& platform) {
  Console& console = platform.console;
  // Every diagnostic goes into the log too, once a LOG_FILE line opens one.
  platform.diagnostics.attachLog(&platform.log);
  if (!selfTest.readError.ok()) {
    // Only a file that was read can be found changed.
    platform.diagnostics.reportFailure(selfTest.path, "self-test skipped",
                                       selfTest.readError.reason);
  } else if (!selfTest.intact) {
    console.writeLine("\nError -- POSTBAG executable is corrupted!");
    return kExitCorrupted;
  }
  CommandLine commandLine = readCommandLine(arguments);
  switch (commandLine.kind) {
    case CommandLine::Kind::kHelp:
      writeSyntax(console);
      console.writeLine(
          " POSTBAG --check <config_filename>\n\n"
          "--check lists the messages a run would pack, and what it would skip,\n"
          "without creating, writing or deleting anything.");
      console.writeLine(
          "\nSee postbag(1) for the command and postbag.cfg(5) for its configuration.");
      return kExitDone;
    case CommandLine::Kind::kVersion:
      console.writeLine("postbag " POSTBAG_VERSION);
      return kExitDone;
    case CommandLine::Kind::kRefused:
      // Standard output keeps the banner and syntax text as they always
      // were; which argument was refused, and why, goes beside them.
      writeSyntax(console);
      platform.diagnostics.report(commandLine.refusal);
      return kExitSyntax;
    case CommandLine::Kind::kRun:
    case CommandLine::Kind::kCheck:
      break;
  }
  RunSettings settings;
  settings.quiet = commandLine.quiet;
  const std::string& path = commandLine.configuration;
  try {
    return runConfiguration(path, settings, commandLine.kind == CommandLine::Kind::kCheck,
                            platform);
  } catch (const std::bad_alloc&) {
    // Before the packet writer could be set up: there is nothing to publish.
    return reportOutOfMemory(path, platform);
  }
}

}  // namespace postbag
