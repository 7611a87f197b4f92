#include "packet/first_block_source.h"

#include <algorithm>
#include <cstring>

namespace postbag {

FirstBlockSource::FirstBlockSource(std::unique_ptr<SourceFile> file, FirstBlock* block)
    : file_(std::move(file)), block_(block) {}

FileError FirstBlockSource::read(char* buffer, std::size_t size, std::size_t* got) {
  std::string_view bytes;
  FileError error = readView(buffer, size, &bytes);
  if (!bytes.empty() && bytes.data() != buffer) std::memcpy(buffer, bytes.data(), bytes.size());
  *got = bytes.size();
  return error;
}

FileError FirstBlockSource::readView(char* buffer, std::size_t size, std::string_view* view) {
  *view = {};
  if (size == 0) return {};
  if (holding_ && position_ < held_) {
    std::size_t n = std::min(size, static_cast<std::size_t>(held_ - position_));
    *view = {block_->bytes.data() + position_, n};
    position_ += n;
    return {};
  }
  if (fileEnded_) return {};
  // Beyond the kept block position_ is where file_ stands.
  bool first = position_ == 0 && block_ != nullptr;
  char* into = first ? block_->bytes.data() : buffer;
  std::size_t want = first ? std::min(size, block_->bytes.size()) : size;
  std::size_t got = 0;
  FileError error = file_->read(into, want, &got);
  if (first) {
    holding_ = true;
    held_ = got;
  }
  position_ += got;
  // A read that came back empty short of that size (a read error, or a file
  // cut short) is no such end: the next read asks the file again.
  fileEnded_ = got < want && position_ + file_->holeBytesSkipped() >= file_->version().size;
  *view = {into, got};
  return error;
}

FileError FirstBlockSource::rewind() {
  // Nothing read from the file beyond the kept block: it hands that out again.
  if (holding_ ? position_ <= held_ : position_ == 0) {
    position_ = 0;
    return {};
  }
  FileError error = file_->rewind();
  holding_ = false;
  held_ = 0;
  position_ = 0;
  fileEnded_ = false;
  return error;
}

}  // namespace postbag
