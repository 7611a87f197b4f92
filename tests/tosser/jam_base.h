#ifndef POSTBAG_TESTS_TOSSER_JAM_BASE_H_
#define POSTBAG_TESTS_TOSSER_JAM_BASE_H_

// Reads a JAM message base back: what a tosser stored for each message.
//
// A base is four files named after it: <base>.jhr holds a 1024-byte file
// header and then one message header with its subfields per message, <base>.jdt
// the message texts, <base>.jdx one 8-byte index record per message pointing
// at its header, <base>.jlr the readers' lastread records (not read here).
// Every number is a little-endian unsigned integer.
//
// File header, 1024 bytes: 0 Signature "JAM\0", 4 DateCreated, 8 ModCounter,
// 12 ActiveMsgs, 16 PasswordCRC, 20 BaseMsgNum, then 1000 reserved bytes.
// Index record, 8 bytes: 0 ToCRC, 4 the offset of the message's header in
// .jhr; record i belongs to message number BaseMsgNum + i.
//
// Message header, 76 bytes, then SubfieldLen bytes of subfields:
//   0  4 Signature "JAM\0"        40  4 DateReceived
//   4  2 Revision (1)             44  4 DateProcessed
//   6  2 reserved                 48  4 MessageNumber
//   8  4 SubfieldLen              52  4 Attribute
//  12  4 TimesRead                56  4 Attribute2
//  16  4 MSGIDcrc                 60  4 TxtOffset (into .jdt)
//  20  4 REPLYcrc                 64  4 TxtLen
//  24 12 ReplyTo, Reply1st,       68  4 PasswordCRC
//        Replynext                72  4 Cost
//  36  4 DateWritten (seconds since 1970 in the writer's local time: the
//        message's own date)
// Subfield: 2 LoID, 2 HiID, 4 DatLen, then DatLen bytes of data.

#include <cstdint>
#include <string>
#include <vector>

namespace postbag::testkit {

// Subfield kinds (LoID) a tosser stores for FidoNet messages.
enum class JamField : std::uint16_t {
  kOriginAddress = 0,       // zone:net/node.point the message came from
  kDestinationAddress = 1,  // netmail only: the address it is for
  kSenderName = 2,
  kReceiverName = 3,
  kMsgId = 4,  // the ^AMSGID kludge's value
  kReplyId = 5,
  kSubject = 6,
  kPid = 7,
  kFtsKludge = 2000,  // any other ^A line, without its 0x01
  kSeenBy2d = 2001,   // the SEEN-BY lines' net/node list
  kPath2d = 2002,     // the ^APATH lines' net/node list
  kFlags = 2003,
  kTzUtcInfo = 2004,
};

// Attribute bits that tell the kind of a message.
inline constexpr std::uint32_t kJamTypeEcho = 0x01000000;
inline constexpr std::uint32_t kJamTypeNet = 0x02000000;
inline constexpr std::uint32_t kJamDeleted = 0x80000000;

struct JamSubfield {
  std::uint16_t id = 0;
  std::string data;
};

struct JamMessage {
  std::uint32_t number = 0;
  std::uint32_t attribute = 0;
  std::uint32_t dateWritten = 0;
  std::vector<JamSubfield> subfields;  // in stored order
  std::string text;                    // the .jdt bytes of the message

  // Data of every subfield of kind `field`, in stored order.
  std::vector<std::string> all(JamField field) const;
  // Data of the only subfield of kind `field`; "" when there is none, and
  // "<N subfields>" when there are several, so a comparison shows it.
  std::string one(JamField field) const;
};

// Reads every message of the base at `basePath` (path without extension) in
// header order. A base whose files do not exist holds no message. Returns
// false with `error` set when the files are inconsistent: a bad signature, a
// header or text running past its file, an index that does not point at the
// headers one by one, or an active-message count that disagrees.
bool readJamBase(const std::string& basePath, std::vector<JamMessage>* messages,
                 std::string* error);

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_TOSSER_JAM_BASE_H_
