/*
 * Checks the parser that turns attribute names into a 16-bit mask and the function that turns a
 * mask back into names. Accepted input goes both ways, so each case pins the bits and the text
 * shown for them. Refused input must give an exact reason and leave the caller's mask alone.
 */
#include "config/message_attributes.h"

#include <gtest/gtest.h>

#include <string>

namespace postbag {
namespace {

TEST(MessageAttributes, NamesGiveTheirBits) {
  struct Case {
    const char* names;
    std::uint16_t attributes;
    const char* shown;
  };
  const Case cases[] = {
      {"", 0x0000, "none"},
      {"  \t ", 0x0000, "none"},
      {"Private", 0x0001, "Private"},
      {"Crash", 0x0002, "Crash"},
      {"ReturnReceiptRequest", 0x1000, "ReturnReceiptRequest"},
      {"AuditRequest", 0x4000, "AuditRequest"},
      {"private CRASH", 0x0003, "Private Crash"},
      {"AuditRequest\tPrivate  Private\n", 0x4001, "Private AuditRequest"},
      {"Private Crash ReturnReceiptRequest AuditRequest", 0x5003,
       "Private Crash ReturnReceiptRequest AuditRequest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    // Starting with every bit set shows that parsing replaces the mask: blank names must bring
    // 0xFFFF down to 0, not leave it.
    std::uint16_t attributes = 0xFFFF;
    EXPECT_TRUE(parseMessageAttributes(c.names, &attributes).ok());
    EXPECT_EQ(attributes, c.attributes);
    // Names come back in bit order, each once and in fixed case: "AuditRequest\tPrivate
    // Private\n" gives 0x4001, shown as "Private AuditRequest".
    EXPECT_EQ(messageAttributeNames(attributes), c.shown);
  }
}

TEST(MessageAttributes, RefusedNamesSayWhyAndChangeNothing) {
  struct Case {
    const char* names;
    const char* reason;
  };
  const std::string stored =
      " belongs to a stored message base, not to a packed message (the first hop's Hold or "
      "Crash is the flavour of the outbound)";
  const Case cases[] = {
      {"Hold", "Hold"},           {"Private HoldForPickup", "HoldForPickup"},
      {"killsent", "killsent"},   {"Local", "Local"},
      {"Sent", "Sent"},           {"Received Private", "Received"},
      {"InTransit", "InTransit"}, {"Orphan", "Orphan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    // A bit set beforehand reveals a partial write: "Private HoldForPickup" starts with a valid
    // name, yet the mask must stay 0x0002, not become 0x0001 or 0x0003.
    std::uint16_t attributes = 0x0002;
    EXPECT_EQ(parseMessageAttributes(c.names, &attributes).reason,
              "attribute \"" + std::string(c.reason) + "\"" + stored);
    EXPECT_EQ(attributes, 0x0002);
  }
  std::uint16_t attributes = 0x0002;
  EXPECT_EQ(parseMessageAttributes("FileAttached", &attributes).reason,
            "attribute \"FileAttached\" asks for a file, and no file goes with the message");
  EXPECT_EQ(parseMessageAttributes("Private Privat", &attributes).reason,
            "unknown attribute \"Privat\" (Private, Crash, ReturnReceiptRequest and AuditRequest "
            "are known)");
  EXPECT_EQ(attributes, 0x0002);
}

}  // namespace
}  // namespace postbag
