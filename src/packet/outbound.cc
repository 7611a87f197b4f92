#include "packet/outbound.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <utility>

#include "packet/lock_wait.h"
#include "packet/packet_format.h"
#include "packet/run_stopped.h"

namespace postbag {
namespace {

constexpr std::string_view kBusyFlagExtension = ".bsy";
constexpr std::string_view kPointDirectoryExtension = ".pnt";
constexpr std::array<FlowFlavour, 5> kFlavours = {FlowFlavour::kNormal, FlowFlavour::kCrash,
                                                  FlowFlavour::kHold, FlowFlavour::kDirect,
                                                  FlowFlavour::kImmediate};
// The characters a flow line may open with before its path: what the mailer
// does with the file once sent ("^" delete, "#" truncate), or that it is to
// be skipped ("~", "!").
constexpr std::string_view kFlowLineMarks = "^#~! ";

std::string hexDigits(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", digits, value);
  return text;
}

std::uint16_t wordAt(std::string_view bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[offset]) |
                                    static_cast<unsigned char>(bytes[offset + 1]) << 8);
}

// Reads the whole file at `path` into `contents`; `*exists` false (and no
// error) when there is none.
FileError readWhole(FileSystem& fileSystem, const std::string& path, std::string* contents,
                    bool* exists) {
  contents->clear();
  *exists = false;
  std::unique_ptr<SourceFile> file;
  if (FileError error = fileSystem.openSource(path, &file); !error.ok()) {
    return error.number == ENOENT ? FileError{} : error;
  }
  *exists = true;
  char block[4096];
  for (;;) {
    std::size_t got = 0;
    FileError error = file->read(block, sizeof block, &got);
    if (!error.ok()) return error;
    if (got == 0) return {};
    contents->append(block, got);
  }
}

// Whether a line of `flow` names `packet`, whatever it opens with.
bool listsPacket(std::string_view flow, std::string_view packet) {
  while (!flow.empty()) {
    std::size_t end = flow.find('\n');
    std::string_view line = flow.substr(0, end);
    flow = end == std::string_view::npos ? std::string_view() : flow.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::size_t start = line.find_first_not_of(kFlowLineMarks);
    if (start != std::string_view::npos && line.substr(start) == packet) return true;
  }
  return false;
}

}  // namespace

OutboundPlace outboundPlaceOf(const std::string& outbound, std::uint16_t ownZone,
                              const NodeAddress& to) {
  OutboundPlace place;
  place.directory = outbound;
  while (place.directory.size() > 1 && place.directory.ends_with('/')) place.directory.pop_back();
  if (to.zone != ownZone) place.directory += "." + hexDigits(to.zone, 3);
  std::string node = hexDigits(to.net, 4) + hexDigits(to.node, 4);
  if (to.point == 0) {
    place.name = node;
  } else {
    place.directory += "/" + node + std::string(kPointDirectoryExtension);
    place.name = hexDigits(to.point, 8);
  }
  return place;
}

std::string_view flowExtension(FlowFlavour flavour) {
  switch (flavour) {
    case FlowFlavour::kNormal:
      return ".flo";
    case FlowFlavour::kCrash:
      return ".clo";
    case FlowFlavour::kHold:
      return ".hlo";
    case FlowFlavour::kDirect:
      return ".dlo";
    case FlowFlavour::kImmediate:
      return ".ilo";
  }
  return ".flo";
}

std::string flowFilePath(const OutboundSettings& settings, const NodeAddress& from,
                         const NodeAddress& to) {
  return outboundPlaceOf(settings.directory, from.zone, to).path(flowExtension(settings.flavour));
}

bool readPacketAddresses(std::string_view header, NodeAddress* from, NodeAddress* to) {
  if (header.size() < kPacketHeaderSize) return false;
  *from = NodeAddress{wordAt(header, 34), wordAt(header, 20), wordAt(header, 0), 0};
  *to = NodeAddress{wordAt(header, 36), wordAt(header, 22), wordAt(header, 2), 0};
  // Type 2+: the capability word, and its byte-swapped copy agreeing.
  std::uint16_t capability = wordAt(header, 44);
  if ((capability & kCapabilityType2Plus) != 0 &&
      wordAt(header, 40) == static_cast<std::uint16_t>(capability << 8 | capability >> 8)) {
    from->point = wordAt(header, 50);
    to->point = wordAt(header, 52);
  }
  return true;
}

Outbound::Outbound(const OutboundSettings& settings, Platform& platform)
    : settings_(settings), platform_(platform) {}

std::vector<Attachment> Outbound::attachPackets(const std::string& packetDirectory,
                                                bool* allAttached) {
  *allAttached = true;
  std::vector<Attachment> made;
  auto fail = [&](const std::string& path, std::string_view what, const FileError& error) {
    platform_.diagnostics.reportFailure(path, what, error.reason);
    *allAttached = false;
  };
  std::string directory;
  if (FileError error = platform_.fileSystem.absoluteDirectory(packetDirectory, &directory);
      !error.ok()) {
    fail(packetDirectory, "packets not attached", error);
    return made;
  }
  NameList names;
  std::string prefix = directory == "/" ? directory : directory + "/";
  if (FileError error = platform_.fileSystem.searchFiles(prefix + "*.PKT", &names); !error.ok()) {
    fail(packetDirectory, "packets not attached", error);
    return made;
  }
  for (std::size_t index = 0; index < names.size(); ++index) {
    std::string packet = prefix;
    packet += names[index];
    std::unique_ptr<SourceFile> file;
    char header[kPacketHeaderSize];
    std::size_t got = 0;
    FileError error = platform_.fileSystem.openSource(packet, &file);
    // A header comes whole in one read from a regular file.
    if (error.ok()) error = file->read(header, sizeof header, &got);
    file.reset();
    NodeAddress from, to;
    if (error.ok() && !readPacketAddresses({header, got}, &from, &to)) {
      error = FileError{0, "shorter than a packet header"};
    }
    if (!error.ok()) {
      fail(packet, "not attached", error);
      continue;
    }
    Attachment attachment{packet, {}};
    bool attached = false;
    if (error = attach(packet, from, to, &attachment.flowFile, &attached); !error.ok()) {
      fail(attachment.flowFile, "packet " + packet + " not attached", error);
      continue;
    }
    if (attached) made.push_back(attachment);
  }
  return made;
}

FileError Outbound::attach(const std::string& packet, const NodeAddress& from,
                           const NodeAddress& to, std::string* flowFile, bool* attached) {
  *attached = false;
  FileSystem& fileSystem = platform_.fileSystem;
  OutboundPlace place = outboundPlaceOf(settings_.directory, from.zone, to);
  *flowFile = place.path(flowExtension(settings_.flavour));
  // Another zone's directory, and a point's under its boss, are made when
  // first needed; the outbound itself is the mailer's and must exist.
  std::string outbound = outboundPlaceOf(settings_.directory, from.zone, {from.zone}).directory;
  std::string zoneDirectory = outboundPlaceOf(settings_.directory, from.zone, {to.zone}).directory;
  if (zoneDirectory != outbound) {
    if (FileError error = fileSystem.createDirectory(zoneDirectory); !error.ok()) return error;
  }
  if (place.directory != zoneDirectory) {
    if (FileError error = fileSystem.createDirectory(place.directory); !error.ok()) return error;
  }

  std::string flagPath = place.path(kBusyFlagExtension);
  FileIdentity flag;
  if (FileError error = takeBusyFlag(flagPath, &flag); !error.ok()) return error;
  struct FlagGuard {
    Outbound& outbound;
    const std::string& path;
    const FileIdentity& flag;
    ~FlagGuard() { outbound.dropBusyFlag(path, flag); }
  } guard{*this, flagPath, flag};

  // The mailer deletes a packet it has sent, and its line, under the flag:
  // one gone meanwhile was sent and must not be listed again.
  if (!fileSystem.exists(packet)) return {};
  // The flow file of the run's own flavour is kept as read: the line goes
  // behind it.
  std::string contents;
  bool existed = false;
  for (FlowFlavour flavour : kFlavours) {
    std::string flow;
    bool exists = false;
    if (FileError error = readWhole(fileSystem, place.path(flowExtension(flavour)), &flow, &exists);
        !error.ok()) {
      return error;
    }
    if (exists && listsPacket(flow, packet)) return {};
    if (flavour == settings_.flavour) {
      contents = std::move(flow);
      existed = exists;
    }
  }
  // A last line without its end (an editor's, or one cut short) must not run
  // into the packet's.
  std::string line =
      std::string(contents.empty() || contents.ends_with('\n') ? "" : "\n") + "^" + packet + "\n";
  std::unique_ptr<OutputFile> file;
  if (FileError error = fileSystem.openSharedForAppending(*flowFile, &file); !error.ok())
    return error;
  std::size_t written = 0;
  FileError error = file->write(line.data(), line.size(), &written);
  // Under the flag no mailer reads the file: a line that fell short is cut
  // back before the flag goes, and the mailer never sees half of one.
  if (written < line.size() && error.ok()) error = systemError(ENOSPC);
  if (!error.ok()) {
    static_cast<void>(file->truncate(contents.size()));
    static_cast<void>(file->sync());
    static_cast<void>(file->close());
    return error;
  }
  error = file->sync();
  if (FileError closed = file->close(); error.ok()) error = closed;
  // A new flow file survives a crash only once its name does.
  if (error.ok() && !existed) error = fileSystem.syncDirectoryOf(*flowFile);
  if (!error.ok()) return error;
  *attached = true;
  return {};
}

FileError Outbound::takeBusyFlag(const std::string& path, FileIdentity* flag) {
  stopWhenSignalled(platform_.stopSignals);
  LockWait wait(path, platform_, "waiting for a busy flag held by another process");
  for (;;) {
    std::unique_ptr<OutputFile> file;
    FileError error = platform_.fileSystem.createExclusive(path, &file);
    if (error.ok()) {
      // The flag says what it is by its name alone; its contents are none.
      *flag = file->identity();
      static_cast<void>(file->close());
      return {};
    }
    if (error.number != EEXIST) return error;
    if (wait.check().number == ETIMEDOUT) wait.giveUp();
    wait.pause();
    stopWhenSignalled(platform_.stopSignals);
  }
}

void Outbound::dropBusyFlag(const std::string& path, const FileIdentity& flag) {
  // A flag that is no longer the one made here is another process's now.
  std::unique_ptr<SourceFile> file;
  if (!platform_.fileSystem.openSource(path, &file).ok()) return;
  bool ours = file->version().identity == flag;
  file.reset();
  if (!ours) return;
  if (FileError error = platform_.fileSystem.remove(path); !error.ok()) {
    platform_.diagnostics.reportFailure(path, "busy flag not removed", error.reason);
  }
}

}  // namespace postbag
