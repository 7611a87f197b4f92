#ifndef POSTBAG_CONFIG_CONFIG_READER_H_
#define POSTBAG_CONFIG_CONFIG_READER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/pack_line.h"
#include "config/run_settings.h"
#include "platform/console.h"
#include "platform/diagnostics.h"
#include "platform/file_system.h"
#include "text/line_piece.h"

namespace postbag {

// Fields of a configuration line that are read; further ones are ignored.
inline constexpr std::size_t kConfigFieldCount = 7;

// Where accepted PACKET_PATH and PACK lines go, and what the reader asks of
// packet production for its order rules. Either line may end the run by
// throwing the packet production's failure.
class ConfigActions {
 public:
  virtual ~ConfigActions() = default;
  // Takes the directory of the first accepted PACKET_PATH line; from then on
  // the packet path counts as accepted, even when taking it ended the run.
  virtual void acceptPacketPath(const std::string& directory) = 0;
  // Whether a PACKET_PATH line has been accepted.
  virtual bool packetPathAccepted() const = 0;
  // Carries out one accepted PACK line before the next line is read.
  virtual void acceptPackLine(const PackLine& line) = 0;
  // Makes `path`, of an accepted LOG_FILE line, the run's log from now on.
  virtual void acceptLogFile(const std::string& path) = 0;
};

// Reads the configuration file line by line and applies each line to the
// run's settings. It keeps no state between lines beyond the read position,
// whether a long line being read in pieces is a comment, and the count of
// its reports.
//
// Every line it refuses, and every line it reads otherwise than a sysop
// would (fields it ignores, an address text in another form), is reported
// on standard error as "CONFIG:LINE: WHAT", `path` standing for CONFIG.
class ConfigReader {
 public:
  ConfigReader(SourceFile& file, RunSettings& settings, ConfigActions& actions, Console& console,
               Diagnostics& diagnostics, std::string path);

  // Reads the next piece under the text rules: a UTF-8 byte order mark at
  // the very start of the file is skipped, CR bytes are dropped, Ctrl-Z ends
  // the file, a piece ends after its LF or after kLinePieceCapacity
  // characters, and a NUL ends the piece's text. Sets `*ended` instead of
  // reading a piece at the end of the file. A read error counts as the end:
  // the call that meets the end returns it, every piece before it having
  // been read whole.
  FileError readLine(std::string* piece, bool* ended);

  // Applies one piece: skips empty and comment lines, carries out a verb whose
  // conditions hold, and writes the bad-line message for anything else. A
  // piece that readLine returned as the continuation of a comment is part
  // of that comment and skipped as well.
  void interpretLine(std::string piece, std::int64_t lineNumber);

  // How many reports on standard error the lines read so far have given.
  std::int64_t reports() const { return reports_; }

 private:
  using Fields = std::array<std::string, kConfigFieldCount>;

  bool fillBuffer();
  // Carries out a line whose fields fit their capacities. Returns why it
  // refused the line (a FileError without an error number), or ok() when it
  // carried it out.
  FileError applyFields(const Fields& fields, std::size_t fieldCount, std::int64_t lineNumber);
  // Carries out a verb that takes the rest of its line as written (`rest`:
  // all of the piece after the verb). Returns why it refused the line, as
  // applyFields does.
  FileError applyRestOfLine(const std::string& verb, std::string_view rest,
                            std::int64_t lineNumber);
  // Cuts the ORIGIN text to the origin line with the origin address as it
  // is now, and reports a cut on line `lineNumber`.
  void fitOrigin(std::int64_t lineNumber);
  // Reads an address field, reporting a text that is not a plain address,
  // and, where `zoneNeeded`, a plain one with zone 0.
  NodeAddress readAddress(const std::string& text, std::int64_t lineNumber,
                          bool zoneNeeded = false);
  void report(std::int64_t lineNumber, std::string_view what, std::string_view reason = {});

  SourceFile& file_;
  RunSettings& settings_;
  ConfigActions& actions_;
  Console& console_;
  Diagnostics& diagnostics_;
  std::string path_;
  std::int64_t reports_ = 0;
  std::array<char, 16384> buffer_{};
  std::size_t bufferStart_ = 0;
  std::size_t bufferEnd_ = 0;
  bool atFileStart_ = true;
  bool endOfFile_ = false;
  // The read that ended the file early, kept until readLine meets the end.
  FileError readError_;
  // Whether the piece last read ended at kLinePieceCapacity, within its
  // line, and whether the piece last read continues such a line.
  bool lineContinues_ = false;
  bool pieceContinuesLine_ = false;
  // Whether the line being interpreted has been found to be a comment.
  bool inComment_ = false;
};

}  // namespace postbag

#endif  // POSTBAG_CONFIG_CONFIG_READER_H_
