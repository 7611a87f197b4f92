#ifndef POSTBAG_PACKET_PACK_JOB_H_
#define POSTBAG_PACKET_PACK_JOB_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config/pack_line.h"
#include "config/run_settings.h"
#include "packet/first_block_source.h"
#include "packet/heading_lookup.h"
#include "packet/packet_sink.h"
#include "packet/pending_deletions.h"
#include "platform/platform.h"

namespace postbag {

// Carries out PACK lines: one packed message per matching source file.
//
// Sources asked to be deleted are not deleted while the packet is being
// written: they wait until the packet holding their messages has been
// published, so that no crash or full disk can lose a message. A source that
// waits counts as gone for the later PACK lines of the run.
//
// Every item the run skips or cannot finish is reported on standard error
// with its path and reason, and counted: a source that exists but cannot be
// opened or read whole, a search directory that cannot be read, a source to
// be deleted that the run could not delete (it is not packed either), a
// source to be deleted that is not.
//
// A file found under several names is packed once; when it is deleted, it
// is deleted under every name that found it. A source that is gone before it is opened or
// deleted has nothing left to do and is neither.
//
// Its messages, and the sources it skips, go to the run's sink
// (packet_sink.h): the packet of a run, or the listing of a check. The job
// takes the same steps for either, so a check lists what the run would do.
class PackJob {
 public:
  PackJob(const RunSettings& settings, PacketSink& sink, Platform& platform);

  // Echoes the line (unless quiet), decides its heading modes, packs every
  // file the search yields (creating the packet at the run's first match),
  // and reports the count (unless quiet).
  void packFiles(const PackLine& line);

  // Deletes, in the order they were packed, the waiting sources whose
  // messages end within the first `publishedEnd` bytes of the published
  // packet.
  void carryOutDeletions(std::uint64_t publishedEnd);

  // How many items the run has skipped or not finished so far.
  std::int64_t skippedItems() const { return skippedItems_; }

  // How many messages the run has handed to its sink so far.
  std::int64_t messagesPacked() const { return messagesPacked_; }

 private:
  // The log's line for the message just written from `path`.
  void recordMessage(const std::string& path, std::string_view areaTag,
                     const MessageHeading& heading, const PackedMessageSummary& message);

  // A source the line packs, open, and the version it was opened at;
  // nothing when the line does not pack the file. `counted`: whether the
  // file counts on the line's count line.
  struct Admission {
    std::unique_ptr<SourceFile> source;
    FileVersion version;
    bool counted = true;
  };
  // Opens the file at `path` and decides whether the line packs it. A file
  // the run skips is reported, handed to the sink and counted; the packet
  // itself and a file already packed for deletion are passed over uncounted.
  // `index`: the name's place among the line's names.
  Admission admitSource(const std::string& path, std::size_t index, const HeadingModes& modes,
                        bool deleteSources);
  // Packs an admitted source: resolves its heading, hands its message to the
  // sink and notes its deletion.
  void packSource(const std::string& path, std::size_t index, const PackLine& line,
                  const HeadingModes& modes, Admission admitted, bool deleteSources);
  // Opens standard input for a PACK - line (see FileSystem::openStandardInput).
  FileError openStandardInput(std::unique_ptr<SourceFile>* file);
  // Reports an item skipped or not finished, and counts it.
  void reportSkipped(const std::string& path, std::string_view what, const FileError& error);
  // Reports a source the run does not pack, counts it and hands it to the
  // sink with `why` ("cannot be read") and the error's reason.
  void skipSource(const std::string& path, std::string_view what, std::string_view why,
                  const FileError& error);

  const RunSettings& settings_;
  PacketSink& sink_;
  Platform& platform_;
  // Holds the first block of the source being packed.
  std::unique_ptr<FirstBlock> firstBlock_;
  // The deletions waiting for the packet, and the files packed for deletion.
  PendingDeletions pending_;
  // Standard input opened for the PACK - line being carried out, until
  // admitSource takes it; whether a PACK - line has read it.
  std::unique_ptr<SourceFile> standardInput_;
  bool standardInputTaken_ = false;
  std::int64_t skippedItems_ = 0;
  std::int64_t messagesPacked_ = 0;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACK_JOB_H_
