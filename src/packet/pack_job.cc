#include "packet/pack_job.h"

#include "config/text_util.h"
#include "packet/heading_lookup.h"

namespace postbag {
namespace {

constexpr int kCountPauseMilliseconds = 500;

}  // namespace

PackJob::PackJob(RunSettings& settings, PacketWriter& writer, Platform& platform)
    : settings_(settings), writer_(writer), platform_(platform) {}

void PackJob::packFiles(PackLine& line) {
  if (!settings_.quiet) {
    platform_.console.write("\n" + line.verb + " " + line.fileSpecification + " " + line.areaTag +
                            " " + line.from + " " + line.to + " " + line.subject + " " +
                            line.deleteWord);
  }
  HeadingModes modes = decideHeadingModes(line);
  std::int64_t count = 0;
  bool deleteSources = equalsIgnoringCase(line.deleteWord, "DEL");

  std::size_t slash = line.fileSpecification.rfind('/');
  std::string prefix =
      slash == std::string::npos ? std::string() : line.fileSpecification.substr(0, slash + 1);

  std::vector<std::string> names = platform_.fileSystem.findFiles(line.fileSpecification);
  if (!names.empty() && !settings_.packetCreated) writer_.createPacket();

  for (const std::string& name : names) {
    std::string path = prefix + name;
    std::unique_ptr<SourceFile> source = platform_.fileSystem.openSource(path);
    if (!source) {
      ++count;
      continue;
    }
    FileVersion version = source->version();
    // Neither the packet being written nor a source already packed for
    // deletion is a source for this line.
    if (writer_.packetIdentity() == version.identity ||
        pendingIdentities_.contains(version.identity)) {
      continue;
    }

    writer_.beginPackedMessage(settings_.origin, settings_.destination, settings_.packetTime);
    MessageHeading heading = resolveMessageHeading(line, modes, *source);
    bool sourceWhole = writer_.completePackedMessage(settings_.origin, settings_.destination,
                                                     settings_.cutoffMarker, line.areaTag, heading,
                                                     std::move(source), settings_.charset);
    // A source whose body was cut short by a read error keeps what was lost.
    if (deleteSources && sourceWhole) {
      pendingDeletions_.push_back({path, version, writer_.lastMessageEnd()});
      pendingIdentities_.insert(version.identity);
    }
    ++count;
  }

  if (!settings_.quiet) {
    std::string countLine = "\n";
    countLine += std::to_string(count);
    countLine += " messages processed.\n";
    platform_.console.write(countLine);
    platform_.delay.pause(kCountPauseMilliseconds);
  }
}

void PackJob::carryOutDeletions(std::uint64_t publishedEnd) {
  for (const PendingDeletion& pending : pendingDeletions_) {
    if (pending.messageEnd > publishedEnd) break;
    // A deletion that fails, or a source that changed after it was read,
    // leaves the file in place and changes nothing else.
    platform_.fileSystem.removeIfUnchanged(pending.path, pending.version);
  }
  pendingDeletions_.clear();
  pendingIdentities_.clear();
}

}  // namespace postbag
