#ifndef POSTBAG_TESTS_FAULTS_SPOOL_H_
#define POSTBAG_TESTS_FAULTS_SPOOL_H_

// A spool of source files whose bodies tell them apart, and the packet that
// packing them as netmail from Robot to All with the subject Report gives.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace postbag::testkit {

// A body of about `size` bytes in LF-ended lines, its first line naming `id`.
std::string sourceBody(int id, std::size_t size);

// The packed text of a netmail body without control lines: every LF a CR.
std::string packedText(const std::string& body);

// Bytes one message of `body` takes in the packet.
std::size_t packedMessageSize(const std::string& body);

// A configuration that packs `spec` into `packetDirectory` as netmail.
std::string netmailConfiguration(const std::string& packetDirectory, const std::string& spec,
                                 const std::string& deleteWord);

// The *.PKT names and the temporary packet names in `directory`.
std::vector<std::string> packetNames(const std::string& directory);
std::vector<std::string> temporaryPacketNames(const std::string& directory);

// The id that the first line of a packed text names, or -1.
int packedId(const std::string& text);

// Starts a run with `start`, which is given the path for its output, and
// waits for it. Returns how long it took up to its closing message
// "Process complete!" (the pause after it left out); the test fails, with
// what the run wrote, unless it exits 0.
std::chrono::steady_clock::duration timeToClosingMessage(
    const std::function<std::unique_ptr<ChildProcess>(const std::string&)>& start);

// The same for a run over `spool` freshly filled: a soak's calibration.
template <typename Spool>
std::chrono::steady_clock::duration timeFullSpoolRun(Spool& spool) {
  spool.fillSpool();
  return timeToClosingMessage([&](const std::string& out) { return spool.start(out); });
}

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_FAULTS_SPOOL_H_
