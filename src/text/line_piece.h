#ifndef POSTBAG_TEXT_LINE_PIECE_H_
#define POSTBAG_TEXT_LINE_PIECE_H_

#include <cstddef>

namespace postbag {

// The longest piece of a text line that one line read yields, in the
// configuration file and in a source's heading lines alike. A longer line
// comes in several pieces.
inline constexpr std::size_t kLinePieceCapacity = 131;

}  // namespace postbag

#endif  // POSTBAG_TEXT_LINE_PIECE_H_
