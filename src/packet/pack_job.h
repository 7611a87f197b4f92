#ifndef POSTBAG_PACKET_PACK_JOB_H_
#define POSTBAG_PACKET_PACK_JOB_H_

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "config/pack_line.h"
#include "config/run_settings.h"
#include "packet/packet_writer.h"
#include "platform/platform.h"

namespace postbag {

// Carries out PACK lines: one packed message per matching source file.
//
// Sources asked to be deleted are not deleted while the packet is being
// written: they wait until the packet holding their messages has been
// published, so that no crash or full disk can lose a message. A source that
// waits counts as gone for the later PACK lines of the run.
class PackJob {
 public:
  PackJob(RunSettings& settings, PacketWriter& writer, Platform& platform);

  // Echoes the line (unless quiet), decides its heading modes, packs every
  // file the search yields (creating the packet at the run's first match),
  // and reports the count (unless quiet).
  void packFiles(PackLine& line);

  // Deletes, in the order they were packed, the waiting sources whose
  // messages end within the first `publishedEnd` bytes of the published
  // packet.
  void carryOutDeletions(std::uint64_t publishedEnd);

 private:
  struct PendingDeletion {
    std::string path;
    FileVersion version;
    std::uint64_t messageEnd;
  };

  RunSettings& settings_;
  PacketWriter& writer_;
  Platform& platform_;
  std::vector<PendingDeletion> pendingDeletions_;
  std::unordered_set<FileIdentity, FileIdentityHash> pendingIdentities_;
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_PACK_JOB_H_
