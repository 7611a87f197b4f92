/*
 * Turns flag words into a bit mask and a mask back into words, both through one table of names and
 * bits. Reading looks each word up in that table first, and a word not found there is compared
 * with two further lists that only choose how the refusal is worded. The first unacceptable word
 * ends the reading, and the caller's value is written only after the last word has passed.
 */
#include "config/message_attributes.h"

#include <array>

#include "text/text_util.h"

namespace postbag {
namespace {

struct AttributeName {
  std::string_view name;
  std::uint16_t bit;
};

// In bit order.
constexpr std::array<AttributeName, 4> kAttributeNames = {{
    {"Private", kAttributePrivate},
    {"Crash", kAttributeCrash},
    {"ReturnReceiptRequest", kAttributeReturnReceiptRequest},
    {"AuditRequest", kAttributeAuditRequest},
}};

// What a tosser or mailer sets on a message it stores or sends; a packer
// clears them, and the first hop's hold or crash is the outbound's flavour.
constexpr std::array<std::string_view, 8> kStoredBaseNames = {
    "Hold", "HoldForPickup", "KillSent", "Local", "Sent", "Received", "InTransit", "Orphan"};

// Bits that go with a file, which no message of postbag carries.
constexpr std::array<std::string_view, 4> kFileNames = {"FileAttached", "FileRequest",
                                                        "FileUpdateRequest", "IsReturnReceipt"};

// A fixed set of characters, so the result does not depend on the locale, and a negative char is
// harmless, as it would not be for std::isspace.
bool isSeparator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

template <std::size_t N>
bool named(const std::array<std::string_view, N>& names, std::string_view word) {
  for (std::string_view name : names) {
    if (equalsIgnoringCase(name, word)) return true;
  }
  return false;
}

}  // namespace

FileError parseMessageAttributes(std::string_view names, std::uint16_t* attributes) {
  std::uint16_t read = 0;
  std::size_t at = 0;
  // Separators are skipped before the end is tested, so trailing blanks never produce an empty
  // word.
  for (;;) {
    while (at < names.size() && isSeparator(names[at])) ++at;
    if (at == names.size()) break;
    std::size_t start = at;
    while (at < names.size() && !isSeparator(names[at])) ++at;
    std::string_view word = names.substr(start, at - start);
    bool known = false;
    for (const AttributeName& attribute : kAttributeNames) {
      if (equalsIgnoringCase(attribute.name, word)) {
        // Or-ing makes order and repetition irrelevant: "Crash crash Private" gives 0x0002 |
        // 0x0002 | 0x0001 = 0x0003.
        read |= attribute.bit;
        known = true;
      }
    }
    if (known) continue;
    std::string quoted = "\"" + std::string(word) + "\"";
    // From here on the word is refused whatever the lists say.
    if (named(kStoredBaseNames, word)) {
      return FileError{0, "attribute " + quoted +
                              " belongs to a stored message base, not to a packed message (the "
                              "first hop's Hold or Crash is the flavour of the outbound)"};
    }
    if (named(kFileNames, word)) {
      return FileError{
          0, "attribute " + quoted + " asks for a file, and no file goes with the message"};
    }
    return FileError{0, "unknown attribute " + quoted +
                            " (Private, Crash, ReturnReceiptRequest and AuditRequest are known)"};
  }
  *attributes = read;
  return {};
}

std::string messageAttributeNames(std::uint16_t attributes) {
  std::string text;
  for (const AttributeName& attribute : kAttributeNames) {
    // A bit without a table entry is passed over: 0x4003 gives "Private Crash AuditRequest", and
    // 0x0010 alone gives "none".
    if ((attributes & attribute.bit) == 0) continue;
    if (!text.empty()) text += ' ';
    text += attribute.name;
  }
  return text.empty() ? "none" : text;
}

}  // namespace postbag
