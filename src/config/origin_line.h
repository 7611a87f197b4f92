#ifndef POSTBAG_CONFIG_ORIGIN_LINE_H_
#define POSTBAG_CONFIG_ORIGIN_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "text/text_cut.h"
#include "types/file_error.h"
#include "types/node_address.h"

namespace postbag {

// The longest origin line, its CR not counted (FTS-0004): a longer one is
// cut by tossers, or the message refused, and with it the address at its end.
inline constexpr std::size_t kOriginLineCapacity = 79;
// What the origin line says when no ORIGIN line gave a text.
inline constexpr std::string_view kDefaultOriginText = "Autoposted at";

// The origin line of echomail from `origin`, " * Origin: TEXT (z:n/n.p)",
// without its CR.
std::string originLine(std::string_view text, const NodeAddress& origin);

// Reads the text of an ORIGIN line, `rest` being all of the line after the
// verb: white space at both ends is dropped, the blanks inside are kept.
// Returns why the line is refused (a control byte, which a reader would show
// or act on) as a FileError without an error number; ok() when `text` holds it.
FileError readOriginText(std::string_view rest, std::string* text);

// Cuts `text` so that its origin line from `origin` fits kOriginLineCapacity,
// as `cut` says. Returns whether it cut.
bool fitOriginText(std::string& text, const NodeAddress& origin, TextCut cut);

}  // namespace postbag

#endif  // POSTBAG_CONFIG_ORIGIN_LINE_H_
