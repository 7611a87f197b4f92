#ifndef POSTBAG_CONFIG_CONFIG_READER_H_
#define POSTBAG_CONFIG_CONFIG_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/pack_line.h"
#include "config/run_settings.h"
#include "platform/console.h"
#include "platform/file_system.h"

namespace postbag {

// Longest piece of a configuration line that one read yields.
inline constexpr std::size_t kConfigPieceCapacity = 131;

// Where accepted PACKET_PATH and PACK lines go. Either may end the run by
// throwing the packet production's failure.
class ConfigActions {
 public:
  virtual ~ConfigActions() = default;
  // Takes the directory of the first accepted PACKET_PATH line and marks the
  // packet path as accepted in the run's settings.
  virtual void acceptPacketPath(const std::string& directory) = 0;
  // Carries out one accepted PACK line before the next line is read.
  virtual void acceptPackLine(PackLine& line) = 0;
};

// Reads the configuration file line by line and applies each line to the
// run's settings. It keeps no state between lines beyond the read position
// and whether a long line being read in pieces is a comment.
class ConfigReader {
 public:
  ConfigReader(SourceFile& file, RunSettings& settings, ConfigActions& actions, Console& console);

  // Reads the next piece under the text rules: a UTF-8 byte order mark at
  // the very start of the file is skipped, CR bytes are dropped, Ctrl-Z ends
  // the file, a piece ends after its LF or after 131 characters, and a NUL
  // ends the piece's text. Returns false at the end of the file (a read
  // error counts as the end).
  bool readLine(std::string& piece);

  // Applies one piece: skips empty and comment lines, carries out a verb whose
  // conditions hold, and writes the bad-line message for anything else. A
  // piece that readLine returned as the continuation of a comment is part
  // of that comment and skipped as well.
  void interpretLine(std::string piece, std::int64_t lineNumber);

 private:
  bool fillBuffer();

  SourceFile& file_;
  RunSettings& settings_;
  ConfigActions& actions_;
  Console& console_;
  std::array<char, 16384> buffer_{};
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;
  bool atFileStart_ = true;
  bool endOfFile_ = false;
  // Whether the piece last read ended at the 131-character limit, within its
  // line, and whether the piece last read continues such a line.
  bool lineContinues_ = false;
  bool pieceContinuesLine_ = false;
  // Whether the line being interpreted has been found to be a comment.
  bool inComment_ = false;
};

}  // namespace postbag

#endif  // POSTBAG_CONFIG_CONFIG_READER_H_
