/*
 * Writes stamped log lines through one file handle that doubles as the on/off state: open sets it,
 * recordEscaped writes only while it is set, and a failed open or write drops it. A later open can
 * start the log again.
 */
#include "platform/run_log.h"

#include <cstdio>

namespace postbag {
namespace {

class NoRunLog : public RunLog {
 public:
  void open(const std::string&) override {}
  void recordEscaped(std::string_view) override {}
  bool recording() const override { return false; }
};

}  // namespace

std::string escapeLogField(std::string_view value) {
  // The escaped text holds a double quote only where the value did.
  std::string escaped = escapeForTerminal(value);
  std::string field;
  field.reserve(escaped.size());
  for (char c : escaped) {
    if (c == '"') {
      field += "\\x22";
    } else {
      field += c;
    }
  }
  return field;
}

RunLog& noRunLog() {
  static NoRunLog log;
  return log;
}

FileRunLog::FileRunLog(FileSystem& fileSystem, Clock& clock, Diagnostics& diagnostics,
                       long processId)
    : fileSystem_(fileSystem), clock_(clock), diagnostics_(diagnostics), processId_(processId) {}

void FileRunLog::open(const std::string& path) {
  // The old log is dropped before the new one is tried, so a failed open leaves none; path_ is set
  // first because fail names it.
  file_.reset();
  path_ = path;
  if (FileError error = fileSystem_.openForAppending(path, &file_); !error.ok()) {
    fail("log not opened", error);
  }
}

void FileRunLog::recordEscaped(std::string_view escaped) {
  if (!file_) return;
  ClockReading now = clock_.now();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d postbag[%ld]: ", now.year,
                now.month, now.day, now.hour, now.minute, now.second, processId_);
  // Stamp, text and newline are joined first so that they go out in a single write.
  std::string line = stamp;
  line += escaped;
  line += '\n';
  std::size_t written = 0;
  if (FileError error = file_->write(line.data(), line.size(), &written); !error.ok()) {
    fail("log not written", error);
  }
}

void FileRunLog::fail(std::string_view what, const FileError& error) {
  // Closed first: the report below is recorded too, and must find no log.
  file_.reset();
  // The flag is never cleared, not even by another open, so a second log that fails stops
  // recording without a report.
  if (failureReported_) return;
  failureReported_ = true;
  diagnostics_.reportFailure(path_, what, error.reason);
}

}  // namespace postbag
