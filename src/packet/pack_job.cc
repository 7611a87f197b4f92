#include "packet/pack_job.h"

#include <cerrno>

#include "config/message_attributes.h"
#include "config/node_address.h"
#include "config/origin_line.h"
#include "packet/first_block_source.h"
#include "packet/heading_lookup.h"
#include "packet/looked_up_message.h"
#include "packet/run_stopped.h"
#include "text/path_parts.h"
#include "text/text_util.h"

namespace postbag {
namespace {

// After the count line of a run that is not quiet: a sysop watching the
// console has a moment to read it before the next PACK line's output
// follows. A quiet run, which nobody watches, has neither.
constexpr int kCountPauseMilliseconds = 500;

}  // namespace

PackJob::PackJob(const RunSettings& settings, PacketSink& sink, Platform& platform)
    : settings_(settings),
      sink_(sink),
      platform_(platform),
      firstBlock_(std::make_unique_for_overwrite<FirstBlock>()) {}

void PackJob::packFiles(const PackLine& line) {
  if (!settings_.quiet) {
    platform_.console.write("\n" + line.verb + " " + line.fileSpecification + " " + line.areaTag +
                            " " + line.from + " " + line.to + " " + line.subject + " " +
                            line.deleteWord);
  }
  HeadingModes modes = decideHeadingModes(line);
  std::int64_t count = 0;
  // "-" names standard input (a file named so is "./-"), which is never
  // deleted.
  bool fromStandardInput = line.fileSpecification == kStandardInputSpecification;
  bool deleteSources = equalsIgnoringCase(line.deleteWord, "DEL") && !fromStandardInput;

  // The found names are names in the specification's directory: this is put
  // in front of them, its "/" included.
  const std::string& spec = line.fileSpecification;
  std::string prefix = spec.substr(0, spec.size() - splitPath(spec).name.size());

  NameList names;
  if (fromStandardInput) {
    // Opened before the packet is created: input that cannot be read makes
    // no packet.
    if (FileError error = openStandardInput(&standardInput_); !error.ok()) {
      skipSource(spec, "not packed", "cannot be read", error);
      ++count;
    } else {
      names.add(spec);
    }
  } else if (FileError error = platform_.fileSystem.searchFiles(line.fileSpecification, &names);
             !error.ok()) {
    // A misspelt directory is as much an item left undone as an unreadable
    // one: its files would never be sent, and under cron nobody would hear.
    // One the run refuses to enter (a link among its components that
    // another user made) is not unreadable: its sources are refused.
    if (error.number == ENOENT) {
      reportSkipped(directoryOf(spec), "no such directory", FileError{});
    } else {
      reportSkipped(directoryOf(spec), error.number == 0 ? "not packed" : "cannot read directory",
                    error);
    }
  }
  if (!names.empty() && !sink_.packetCreated()) {
    sink_.createPacket();
    platform_.log.record("writing packet " + sink_.packetName().path);
  }

  // The names stay with the deletions that wait for them.
  pending_.beginLine(prefix, std::move(names), deleteSources);
  const NameList& lineNames = pending_.names();
  for (std::size_t index = 0; index < lineNames.size(); ++index) {
    stopWhenSignalled(platform_.stopSignals);
    std::string path = prefix;
    path += lineNames[index];
    Admission admitted = admitSource(path, index, modes, deleteSources);
    // The count line tells how many of the line's matches were dealt with,
    // not how many messages were written, so the sysop sees that the line
    // found a file it skipped too.
    if (admitted.counted) ++count;
    if (admitted.source) {
      packSource(path, index, line, modes, std::move(admitted), deleteSources);
    }
  }
  pending_.endLine();

  if (!settings_.quiet) {
    std::string countLine = "\n";
    countLine += std::to_string(count);
    countLine += " messages processed.\n";
    platform_.console.write(countLine);
    stopWhenSignalled(platform_.stopSignals);
    platform_.delay.pause(kCountPauseMilliseconds);
  }
}

PackJob::Admission PackJob::admitSource(const std::string& path, std::size_t index,
                                        const HeadingModes& modes, bool deleteSources) {
  Admission admitted;
  std::unique_ptr<SourceFile> opened = std::move(standardInput_);
  if (FileError error = opened ? FileError{} : platform_.fileSystem.openSource(path, &opened);
      !error.ok()) {
    // A source that vanished since the search is no longer there to pack;
    // one whose name is left (a dangling link) is. Either is counted.
    if (error.number != ENOENT || platform_.fileSystem.exists(path)) {
      skipSource(path, "not packed", "cannot be read", error);
    }
    return admitted;
  }
  // The heading lookup's first block is the body's first block; without a
  // lookup nobody goes back to the start, and no block is kept.
  admitted.source = std::make_unique<FirstBlockSource>(
      std::move(opened), looksUpAnyField(modes) ? firstBlock_.get() : nullptr);
  admitted.version = admitted.source->version();
  const FileIdentity& identity = admitted.version.identity;
  // The packet being written is no source for this line.
  if (sink_.packetIdentity() == identity) {
    admitted.source.reset();
    admitted.counted = false;
    return admitted;
  }
  // A file already packed for deletion counts as gone. Found again under
  // another name (a hard link, a symbolic link to it) by a line that
  // deletes, the name goes with it, or the next run would send it again.
  if (std::optional<std::uint64_t> packedEnd = pending_.packedEnd(identity)) {
    if (deleteSources) pending_.note(index, admitted.version, *packedEnd);
    admitted.source.reset();
    admitted.counted = false;
    return admitted;
  }
  // A source that could be packed but not deleted would be sent again by
  // every later run.
  if (deleteSources) {
    if (FileError error = platform_.fileSystem.checkRemoval(path); !error.ok()) {
      skipSource(path, "not packed: cannot be deleted", "cannot be deleted", error);
      admitted.source.reset();
    }
  }
  return admitted;
}

void PackJob::packSource(const std::string& path, std::size_t index, const PackLine& line,
                         const HeadingModes& modes, Admission admitted, bool deleteSources) {
  // Its deletion is noted before its message is written, so that running
  // out of memory cannot leave a packed message whose source stays behind
  // to be packed again; until the message is whole it ends nowhere.
  if (deleteSources) pending_.note(index, admitted.version, PendingDeletions::kNotPacked);
  MessageHeading heading;
  const PackedMessageSummary& message =
      writeLookedUpMessage(sink_, settings_.message, path, line, modes, std::move(admitted.source),
                           deleteSources, &heading);
  ++messagesPacked_;
  if (platform_.log.recording()) recordMessage(path, line.areaTag, heading, message);
  // A source whose body was cut short by a read error keeps what was lost.
  if (!message.sourceError.ok()) {
    reportSkipped(path, "not packed whole", message.sourceError);
    if (deleteSources) pending_.forget(index);
    return;
  }
  if (deleteSources) pending_.packed(index, sink_.lastMessageEnd());
}

FileError PackJob::openStandardInput(std::unique_ptr<SourceFile>* file) {
  // Read to its end by the first: a second would give an empty message.
  if (standardInputTaken_) return FileError{0, "standard input was read by an earlier PACK - line"};
  standardInputTaken_ = true;
  // Its copy goes where the packet goes, which has room for the message.
  return platform_.fileSystem.openStandardInput(directoryOf(sink_.packetName().path), file);
}

void PackJob::carryOutDeletions(std::uint64_t publishedEnd) {
  pending_.carryOut(publishedEnd, [this](const std::string& path, const FileVersion& version) {
    // A deletion that fails, or a source that changed after it was read,
    // leaves the file in place and changes nothing else.
    FileError error = platform_.fileSystem.removeIfUnchanged(path, version);
    if (error.ok()) {
      platform_.log.record("deleted " + path);
    } else if (error.number != ENOENT) {
      reportSkipped(path, "not deleted", error);
    }
  });
}

void PackJob::recordMessage(const std::string& path, std::string_view areaTag,
                            const MessageHeading& heading, const PackedMessageSummary& message) {
  // Every part that a spool writer chose is escaped with its quotes, so
  // that none can close a quoted field and forge the ones after it.
  std::string text = "packed " + escapeLogField(path);
  const MessageShape& shape = message.shape;
  text += shape.echomail ? " in " + escapeLogField(areaTag) : std::string(" as NET");
  text += " from \"" + escapeLogField(heading.fromName) + "\" to \"" +
          escapeLogField(heading.toName) + "\"";
  // Netmail goes to one address, which a misread line may have changed.
  if (!shape.echomail) text += " at " + formatNodeAddress(settings_.message.destination);
  text += " subject \"" + escapeLogField(heading.subject) + "\"";
  if (shape.attributes != 0) text += ", attributes " + messageAttributeNames(shape.attributes);
  if (!message.msgid.empty()) text += ", MSGID " + escapeLogField(message.msgid);
  if (!shape.tzutc.empty()) text += ", TZUTC " + shape.tzutc;
  if (shape.echomail && shape.originText != kDefaultOriginText) {
    text += ", origin \"" + escapeLogField(shape.originText) + "\"";
  }
  text += ", " + std::to_string(message.bodyBytes) + " body bytes";
  platform_.log.recordEscaped(text);
}

void PackJob::reportSkipped(const std::string& path, std::string_view what,
                            const FileError& error) {
  platform_.diagnostics.reportFailure(path, what, error.reason);
  ++skippedItems_;
}

void PackJob::skipSource(const std::string& path, std::string_view what, std::string_view why,
                         const FileError& error) {
  reportSkipped(path, what, error);
  sink_.skipSource(path, std::string(why) + ": " + error.reason);
}

}  // namespace postbag
