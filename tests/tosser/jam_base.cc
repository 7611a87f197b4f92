/*
 * Parses a stored JAM base into memory and cross-checks its files against each other, stopping at
 * the first inconsistency. readJamBase walks the variable-length headers in .jhr, cutting each
 * message's text out of .jdt as it goes, and notes where each header began. Only after that walk
 * can it compare .jdx, the message numbers and the active count with what was found. The lookups
 * on JamMessage then work purely on the subfields collected here.
 */
#include "tosser/jam_base.h"

#include <cstddef>
#include <string>
#include <vector>

#include "support/files.h"

namespace postbag::testkit {
namespace {

constexpr std::size_t kFileHeaderSize = 1024;
constexpr std::size_t kMessageHeaderSize = 76;
constexpr std::size_t kSubfieldHeaderSize = 8;
constexpr std::size_t kIndexRecordSize = 8;
// The explicit length keeps the trailing NUL, which construction from a plain C string would drop.
const std::string kSignature("JAM\0", 4);

// The caller must ensure that at + 1 is inside the string. Going through unsigned char stops bytes
// from 0x80 up from sign-extending, and the 32-bit result lets le32At shift by 16 without
// overflowing a signed int.
std::uint32_t le16At(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
}

std::uint32_t le32At(const std::string& bytes, std::size_t at) {
  return le16At(bytes, at) | le16At(bytes, at + 2) << 16;
}

// Always returns false, so a caller can report and leave in one return statement.
bool fail(std::string* error, const std::string& what, std::size_t at) {
  *error = what + " at offset " + std::to_string(at);
  return false;
}

}  // namespace

std::vector<std::string> JamMessage::all(JamField field) const {
  std::vector<std::string> found;
  for (const JamSubfield& subfield : subfields) {
    if (subfield.id == static_cast<std::uint16_t>(field)) found.push_back(subfield.data);
  }
  return found;
}

std::string JamMessage::one(JamField field) const {
  std::vector<std::string> found = all(field);
  if (found.empty()) return "";
  if (found.size() == 1) return found.front();
  return "<" + std::to_string(found.size()) + " subfields>";
}

bool readJamBase(const std::string& basePath, std::vector<JamMessage>* messages,
                 std::string* error) {
  messages->clear();
  // Only .jhr decides whether the base exists; error is left untouched on this path.
  if (!fileExists(basePath + ".jhr")) return true;
  const std::string headers = readFile(basePath + ".jhr");
  const std::string texts = readFile(basePath + ".jdt");
  const std::string index = readFile(basePath + ".jdx");

  // The size test also keeps the fixed-offset reads below in range.
  if (headers.size() < kFileHeaderSize || headers.compare(0, 4, kSignature) != 0) {
    return fail(error, basePath + ".jhr: no JAM file header", 0);
  }
  const std::uint32_t activeMessages = le32At(headers, 12);
  const std::uint32_t baseNumber = le32At(headers, 20);

  std::vector<std::size_t> headerOffsets;
  std::size_t at = kFileHeaderSize;
  // Headers must fill the file exactly: a tail shorter than 76 bytes fails instead of being
  // ignored.
  while (at < headers.size()) {
    if (headers.size() - at < kMessageHeaderSize || headers.compare(at, 4, kSignature) != 0) {
      return fail(error, basePath + ".jhr: no message header", at);
    }
    if (le16At(headers, at + 4) != 1) return fail(error, basePath + ".jhr: revision not 1", at);
    JamMessage message;
    const std::uint32_t subfieldBytes = le32At(headers, at + 8);
    message.dateWritten = le32At(headers, at + 36);
    message.number = le32At(headers, at + 48);
    message.attribute = le32At(headers, at + 52);
    const std::uint32_t textOffset = le32At(headers, at + 60);
    const std::uint32_t textLength = le32At(headers, at + 64);
    const std::size_t subfieldsEnd = at + kMessageHeaderSize + subfieldBytes;
    if (subfieldsEnd > headers.size()) {
      return fail(error, basePath + ".jhr: subfields run past the file", at);
    }
    for (std::size_t field = at + kMessageHeaderSize; field < subfieldsEnd;) {
      if (subfieldsEnd - field < kSubfieldHeaderSize) {
        return fail(error, basePath + ".jhr: cut subfield header", field);
      }
      const std::uint32_t length = le32At(headers, field + 4);
      // The check above guarantees at least 8 bytes remain, so this subtraction cannot wrap. With
      // 20 bytes left, the data may take at most 12.
      if (length > subfieldsEnd - field - kSubfieldHeaderSize) {
        return fail(error, basePath + ".jhr: subfield runs past its header", field);
      }
      message.subfields.push_back(JamSubfield{static_cast<std::uint16_t>(le16At(headers, field)),
                                              headers.substr(field + kSubfieldHeaderSize, length)});
      field += kSubfieldHeaderSize + length;
    }
    // Comparing by subtraction avoids a 32-bit sum that could wrap: offset 0xFFFFFFF0 plus length
    // 0x20 would give 0x10 and pass.
    if (textOffset > texts.size() || textLength > texts.size() - textOffset) {
      return fail(error, basePath + ".jdt: text runs past the file for the header", at);
    }
    message.text = texts.substr(textOffset, textLength);
    // Grows in step with messages, so index i means the same message in both. After a failure,
    // messages still holds those read before it.
    headerOffsets.push_back(at);
    messages->push_back(std::move(message));
    at = subfieldsEnd;
  }

  if (index.size() != headerOffsets.size() * kIndexRecordSize) {
    return fail(error, basePath + ".jdx: one record per message expected", index.size());
  }
  for (std::size_t i = 0; i < headerOffsets.size(); ++i) {
    // The first record must hold 1024; if that header has 20 subfield bytes, the second must hold
    // 1024 + 76 + 20 = 1120.
    if (le32At(index, i * kIndexRecordSize + 4) != headerOffsets[i]) {
      return fail(error, basePath + ".jdx: record does not point at its header",
                  i * kIndexRecordSize);
    }
    if ((*messages)[i].number != baseNumber + i) {
      return fail(error, basePath + ".jhr: message number out of sequence", headerOffsets[i]);
    }
  }
  std::size_t active = 0;
  // Deleted messages keep their header, index record and number, and are left out of this count
  // alone.
  for (const JamMessage& message : *messages) active += (message.attribute & kJamDeleted) ? 0 : 1;
  if (active != activeMessages) {
    return fail(error, basePath + ".jhr: active message count disagrees", 12);
  }
  return true;
}

}  // namespace postbag::testkit
