#ifndef POSTBAG_CONFIG_MESSAGE_ATTRIBUTES_H_
#define POSTBAG_CONFIG_MESSAGE_ATTRIBUTES_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "types/file_error.h"

namespace postbag {

// The bits of a packed message's attribute word (FTS-0001) that an
// ATTRIBUTES line may set: those that travel with the message and ask
// nothing of a file.
inline constexpr std::uint16_t kAttributePrivate = 0x0001;               // bit 0
inline constexpr std::uint16_t kAttributeCrash = 0x0002;                 // bit 1
inline constexpr std::uint16_t kAttributeReturnReceiptRequest = 0x1000;  // bit 12
inline constexpr std::uint16_t kAttributeAuditRequest = 0x4000;          // bit 14

// Reads the flag names of an ATTRIBUTES line, separated by white space, in
// any letter case, into `attributes`; no names give 0. Returns why the line
// is refused (a FileError without an error number), ok() when it is taken: an unknown name, or one
// of the bits that mean something only in a stored message base (Hold, KillSent, Local, Sent,
// Received, InTransit, Orphan), which a packed message must not carry. `attributes` is left alone
// on a refusal.
FileError parseMessageAttributes(std::string_view names, std::uint16_t* attributes);

// The flags set in `attributes` by their names, in bit order, separated by
// a space; "none" for 0.
std::string messageAttributeNames(std::uint16_t attributes);

}  // namespace postbag

#endif  // POSTBAG_CONFIG_MESSAGE_ATTRIBUTES_H_
