#ifndef POSTBAG_PLATFORM_RUN_LOG_H_
#define POSTBAG_PLATFORM_RUN_LOG_H_

#include <memory>
#include <string>
#include <string_view>

#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/file_system.h"

namespace postbag {

// The run's record of what it did, for the sysop who asks later what was
// sent: one line per event, in the manner of the node's tosser and mailer
// logs. It never changes what the run does to mail.
class RunLog : public LineRecorder {
 public:
  virtual ~RunLog() = default;

  // Makes the file at `path` the run's log from now on, in place of any log
  // opened before.
  virtual void open(const std::string& path) = 0;

  // Appends `text` as one line while a log is open, escaped as on standard
  // error (escapeForTerminal); nothing otherwise.
  void record(std::string_view text) { recordEscaped(escapeForTerminal(text)); }

  // The same for a line whose parts are escaped already (escapeForTerminal,
  // or escapeLogField for a quoted field), written as it is.
  void recordEscaped(std::string_view escaped) override = 0;

  // Whether a log is open, so that a caller can skip forming lines that
  // nobody records.
  virtual bool recording() const = 0;
};

// `value` escaped for a field of a log line between double quotes: as on
// standard error (escapeForTerminal), and its own double quotes as "\x22",
// so that a From, To or Subject chosen by a spool writer cannot close its
// field and forge the fields that follow.
std::string escapeLogField(std::string_view value);

// A log that records nothing, for runs that set none up.
RunLog& noRunLog();

// The log in a file, appended to as
//   YYYY-MM-DD HH:MM:SS postbag[PID]: TEXT
// in local time, TEXT escaped as on standard error (escapeForTerminal), each
// line with one write, so that the lines of runs that share the file stay
// whole. The file is opened for appending, never through a symbolic link,
// created with mode 0640 less the umask, and must be a regular file. A log
// that cannot be opened or written is reported once on `diagnostics` and
// records nothing more.
class FileRunLog : public RunLog {
 public:
  FileRunLog(FileSystem& fileSystem, Clock& clock, Diagnostics& diagnostics, long processId);

  void open(const std::string& path) override;
  void recordEscaped(std::string_view escaped) override;
  bool recording() const override { return file_ != nullptr; }

 private:
  void fail(std::string_view what, const FileError& error);

  FileSystem& fileSystem_;
  Clock& clock_;
  Diagnostics& diagnostics_;
  long processId_;
  std::string path_;
  std::unique_ptr<OutputFile> file_;
  bool failureReported_ = false;
};

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_RUN_LOG_H_
