#ifndef POSTBAG_TESTS_SUPPORT_CHECK_LISTING_H_
#define POSTBAG_TESTS_SUPPORT_CHECK_LISTING_H_

#include <string>

namespace postbag::testkit {

// The blocks of a check's listing (postbag --check), written out here from
// the listing's format rather than from the program's own formatter, so
// that a fault in that formatter shows. Values are given as they must
// appear, escaped where the test expects escapes.

// The lines of a message's block that the message verbs shape:
// "attributes:", "origin-text:", "msgid:" and "tzutc:".
inline std::string listingShape(const std::string& attributes, const std::string& originText,
                                const std::string& msgid, const std::string& tzutc) {
  return "attributes: " + attributes + "\norigin-text: " + originText + "\nmsgid: " + msgid +
         "\ntzutc: " + tzutc + "\n";
}

// Those lines of a netmail and of an echomail message of no message verb:
// netmail carries none of them, echomail the default origin text and a
// MSGID of the origin 1:2/3.0.
inline std::string listingNetmailShape() { return listingShape("none", "none", "none", "none"); }
inline std::string listingEchomailShape() {
  return listingShape("none", "Autoposted at", "1:2/3.0 serial", "none");
}

// An echomail message the run would pack: "message:", "area:", "from:",
// "to:", "subject:", "heading:", "delete:" lines, the lines of `shape`
// (those of no message verb when empty) and an empty line.
inline std::string listingMessage(const std::string& path, const std::string& area,
                                  const std::string& from, const std::string& to,
                                  const std::string& subject, bool complete = true,
                                  bool deleted = true, std::string shape = {}) {
  if (shape.empty()) shape = listingEchomailShape();
  return "message: " + path + "\narea: " + area + "\nfrom: " + from + "\nto: " + to +
         "\nsubject: " + subject + "\nheading: " + (complete ? "complete" : "incomplete") +
         "\ndelete: " + (deleted ? "yes" : "no") + "\n" + shape + "\n";
}

// A netmail message the run would pack: as listingMessage with the area
// NET, and a "destination:" line after "to:" giving the address it is sent
// to, written zone:net/node.point; then the lines of `shape` (those of no
// message verb when empty).
inline std::string listingNetmail(const std::string& path, const std::string& destination,
                                  const std::string& from, const std::string& to,
                                  const std::string& subject, bool complete = true,
                                  bool deleted = true, std::string shape = {}) {
  if (shape.empty()) shape = listingNetmailShape();
  return "message: " + path + "\narea: NET\nfrom: " + from + "\nto: " + to +
         "\ndestination: " + destination + "\nsubject: " + subject +
         "\nheading: " + (complete ? "complete" : "incomplete") +
         "\ndelete: " + (deleted ? "yes" : "no") + "\n" + shape + "\n";
}

// A source the run would not pack, and why.
inline std::string listingSkip(const std::string& path, const std::string& reason) {
  return "skipped: " + path + "\nreason: " + reason + "\n\n";
}

// The closing line when nothing matched.
inline std::string listingNoPacket() { return "packet: none\n"; }

// The closing lines: the packet's path and its header's origin,
// destination and whether a password is set ("set" or "none").
inline std::string listingPacket(const std::string& path, const std::string& origin,
                                 const std::string& destination,
                                 const std::string& password = "none") {
  return "packet: " + path + "\norigin: " + origin + "\ndestination: " + destination +
         "\npassword: " + password + "\n";
}

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_SUPPORT_CHECK_LISTING_H_
