#ifndef POSTBAG_PACKET_PACK_JOB_H_
#define POSTBAG_PACKET_PACK_JOB_H_

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/pack_line.h"
#include "config/run_settings.h"
#include "packet/first_block_source.h"
#include "packet/heading_lookup.h"
#include "packet/packet_writer.h"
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
// In a check (RunSettings::checkOnly) each source is opened and its heading
// resolved as in a run, and listed (check_listing.h) instead of packed:
// nothing is written to the packet and nothing deleted.
class PackJob {
 public:
  PackJob(const RunSettings& settings, PacketWriter& writer, Platform& platform);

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

  // How many messages the run has written into the packet so far.
  std::int64_t messagesPacked() const { return messagesPacked_; }

 private:
  // The log's line for the message just written from `path`.
  void recordMessage(const std::string& path, std::string_view areaTag,
                     const MessageHeading& heading, const PackedMessageSummary& message);

  // In a check: lists the message the run would pack from `source` instead
  // of packing it.
  void listSource(const std::string& path, const PackLine& line, const HeadingModes& modes,
                  SourceFile& source, bool deleteSources, const FileIdentity& identity);
  // Reports an item skipped or not finished, and counts it.
  void reportSkipped(const std::string& path, std::string_view what, const FileError& error);

  struct PendingDeletion {
    std::string path;
    FileVersion version;
    std::uint64_t messageEnd;
  };

  const RunSettings& settings_;
  PacketWriter& writer_;
  Platform& platform_;
  // Holds the first block of the source being packed.
  std::unique_ptr<FirstBlock> firstBlock_;
  std::vector<PendingDeletion> pendingDeletions_;
  // The files packed for deletion, with where their messages end.
  std::unordered_map<FileIdentity, std::uint64_t, FileIdentityHash> pendingIdentities_;
  std::int64_t skippedItems_ = 0;
  std::int64_t messagesPacked_ = 0;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACK_JOB_H_
