#include "packet/looked_up_message.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "packet/first_block_source.h"

namespace postbag {
namespace {

// A source the body copy reads while the heading lookup goes on: every byte
// handed out that the lookup has not yet seen is scanned on the way.
class ScannedSource : public SourceFile {
 public:
  // The lookup has seen the first `scanned` bytes of `file`.
  ScannedSource(SourceFile& file, HeadingLineScan& scan, std::uint64_t scanned)
      : file_(file), scan_(scan), scanned_(scanned) {}

  FileError read(char* buffer, std::size_t size, std::size_t* got) override {
    FileError error = file_.read(buffer, size, got);
    note({buffer, *got});
    return error;
  }

  FileError readView(char* buffer, std::size_t size, std::string_view* view) override {
    FileError error = file_.readView(buffer, size, view);
    note(*view);
    return error;
  }

  FileError rewind() override {
    position_ = 0;
    return file_.rewind();
  }

  FileVersion version() const override { return file_.version(); }
  std::uint64_t holeBytesSkipped() const override { return file_.holeBytesSkipped(); }

 private:
  void note(std::string_view bytes) {
    std::uint64_t end = position_ + bytes.size();
    if (end > scanned_) {
      scan_.scan(bytes.substr(scanned_ > position_ ? scanned_ - position_ : 0));
      scanned_ = end;
    }
    position_ = end;
  }

  SourceFile& file_;
  HeadingLineScan& scan_;
  std::uint64_t scanned_;
  std::uint64_t position_ = 0;
};

// Scans what is left of `source` from where it stands, until the scan is
// complete or the source ends; a read error ends it as the end does.
void scanRest(SourceFile& source, HeadingLineScan& scan, char* block, std::size_t size) {
  while (!scan.complete()) {
    std::string_view got;
    static_cast<void>(source.readView(block, size, &got));
    if (got.empty()) return;
    scan.scan(got);
  }
}

}  // namespace

const PackedMessageSummary& writeLookedUpMessage(PacketSink& sink, const MessageSettings& settings,
                                                 std::string_view path, const PackLine& line,
                                                 const HeadingModes& modes,
                                                 std::unique_ptr<SourceFile> source,
                                                 bool deleteSource, MessageHeading* heading) {
  auto write = [&](std::unique_ptr<SourceFile> file) -> const PackedMessageSummary& {
    return sink.writeMessage(settings, path, line.areaTag, *heading, std::move(file), deleteSource);
  };
  TextCut cut = textCutFor(settings.charset);
  HeadingLineScan scan(modes);
  if (scan.complete() || !sink.canDropLastMessage()) {
    *heading = resolveMessageHeading(line, modes, *source, cut);
    return write(std::move(source));
  }
  // Read into unless the source hands out the block it keeps.
  alignas(4096) std::array<char, kFirstBlockSize> block;
  std::string_view first;
  // A read error ends the lookup as the end of the file does; the body
  // copy, which reads the file again, reports it.
  static_cast<void>(source->readView(block.data(), block.size(), &first));
  scan.scan(first);
  // A rewind that fails fails the reads of the body copy, which report it.
  static_cast<void>(source->rewind());
  if (first.empty()) scan.finish();
  *heading = headingFromLines(line, modes, scan.lines(), cut);
  if (scan.complete() || first.empty()) return write(std::move(source));

  const PackedMessageSummary* message =
      &write(std::make_unique<ScannedSource>(*source, scan, first.size()));
  // The copy ends at a cut-off marker; the lookup reads on to the end. After
  // a read error it ends where the copy did.
  if (message->sourceError.ok()) scanRest(*source, scan, block.data(), block.size());
  scan.finish();
  MessageHeading found = headingFromLines(line, modes, scan.lines(), cut);
  if (found == *heading) return *message;

  sink.dropLastMessage();
  static_cast<void>(source->rewind());
  *heading = found;
  return write(std::move(source));
}

}  // namespace postbag
