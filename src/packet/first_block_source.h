#ifndef POSTBAG_PACKET_FIRST_BLOCK_SOURCE_H_
#define POSTBAG_PACKET_FIRST_BLOCK_SOURCE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/file_system.h"

namespace postbag {

// The most bytes a first block holds: the heading lookup's block.
inline constexpr std::size_t kFirstBlockSize = 64 * 1024;

// Memory for the first block of one source at a time. It starts on a page,
// into which the kernel copies out of the page cache markedly faster.
struct alignas(4096) FirstBlock {
  std::array<char, kFirstBlockSize> bytes;
};

// A source file that keeps the block it read from its start, so that the
// heading lookup and the body copy after it read those bytes from the file
// once: going back to the start hands the same block out again, with no
// seek and no second read, and reading goes on in the file where the block
// ended. Only when more than the block was read does going back to the start
// set the file itself back.
//
// The file's end is also taken from a read that came back short at or past
// the size the file had when it was opened, without asking the file once
// more: it ended there when it was read. A file that grows later still
// shows a changed version, which keeps it from being deleted.
class FirstBlockSource : public SourceFile {
 public:
  // `block` holds the first block while this source lives; with none, no
  // block is kept and going back to the start always sets the file back.
  FirstBlockSource(std::unique_ptr<SourceFile> file, FirstBlock* block);

  FileError read(char* buffer, std::size_t size, std::size_t* got) override;
  // Hands out the kept block's bytes where they are.
  FileError readView(char* buffer, std::size_t size, std::string_view* view) override;
  FileError rewind() override;
  FileVersion version() const override { return file_->version(); }
  std::uint64_t holeBytesSkipped() const override { return file_->holeBytesSkipped(); }

 private:
  std::unique_ptr<SourceFile> file_;
  FirstBlock* block_;
  bool holding_ = false;  // block_ holds the file's first `held_` bytes
  std::size_t held_ = 0;
  // The next byte handed out; past the kept block, also where file_ stands
  // (inside it, file_ stands at its end).
  std::uint64_t position_ = 0;
  bool fileEnded_ = false;  // file_ has nothing more to read
};

}  // namespace postbag

#endif  // POSTBAG_PACKET_FIRST_BLOCK_SOURCE_H_
