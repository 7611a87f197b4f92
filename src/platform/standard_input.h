#ifndef POSTBAG_PLATFORM_STANDARD_INPUT_H_
#define POSTBAG_PLATFORM_STANDARD_INPUT_H_

#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"

namespace postbag {

// Standard input as the source of one message (PACK -). A message's heading
// is resolved before its body is written, and a pipe cannot be read twice,
// so the input is copied whole into an unnamed file in `spoolDirectory`
// (O_TMPFILE; where the file system has none, a named file removed at once),
// through one block of memory whatever its size, and that copy is the
// source: it can go back to its start and it has a size. Nothing of it is
// left behind, however the run ends.
//
// Refused: a terminal (nobody types a message for a batch run), every other
// device but /dev/null (which gives an empty message), since a device such
// as /dev/zero never ends, and one of the files `configurations` names (a
// configuration read from standard input, whose lines it holds). A pipe or
// socket is waited on where a stop signal ends the wait (EINTR).
FileError copyStandardInput(const std::string& spoolDirectory,
                            const std::vector<FileIdentity>& configurations,
                            std::unique_ptr<SourceFile>* file);

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_STANDARD_INPUT_H_
