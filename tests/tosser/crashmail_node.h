#ifndef POSTBAG_TESTS_TOSSER_CRASHMAIL_NODE_H_
#define POSTBAG_TESTS_TOSSER_CRASHMAIL_NODE_H_

// A throw-away FidoNet node run by crashmail (the Debian package), set up in a
// directory of its own: it tosses the packets left in its inbound into JAM
// message bases, one per area, and its log says what it made of them.

#include <string>
#include <utility>
#include <vector>

#include "tosser/jam_base.h"

namespace postbag::testkit {

// A link of a node beside its feed, with the packet password both use.
struct CrashmailLink {
  std::string address;
  std::string password;
};

// Netmail for addresses that match `pattern` ("2:5030/*.*") is routed to
// `via`, which must be a link.
struct CrashmailRoute {
  std::string pattern;
  std::string via;
};

struct CrashmailNodeSetup {
  std::string address;                    // the node's own address; packets must be for it
  std::vector<std::string> alsoImported;  // netmail for these addresses is imported too
  std::string feedAddress;                // the node it takes mail from (zone:net/node[.point])
  std::string feedPassword;               // the packet password that node must send
  std::vector<std::string> echoAreas;     // area tags, each fed by the feed node
  // Further links; every echo area goes to them too, and the node packs what
  // it passes on for them into its outbound.
  std::vector<CrashmailLink> links;
  std::vector<CrashmailRoute> routes;
  // The netmail area's base: JAM, or a directory of *.msg files (FTS-0001
  // stored messages, read with netmailFiles()).
  bool netmailInMsgFiles = false;
};

// What one toss did, from crashmail's log and its inbound.
struct TossReport {
  std::vector<std::string> lines;     // each log line's text, without level mark and time
  std::vector<std::string> problems;  // log lines a clean toss does not write, as logged
  std::vector<std::string> tossed;    // the "Tossing <name> ..." lines
  int readMessages = -1;              // from the closing statistics
  int importedMessages = -1;
  int badMessages = -1;
  int duplicateMessages = -1;
  std::vector<std::string> leftInInbound;  // names, e.g. a rejected packet's *.pkt.bad
  std::string console;                     // everything crashmail printed

  bool clean() const { return problems.empty(); }
};

class CrashmailNode {
 public:
  // Writes the node's configuration and directories under `directory`.
  CrashmailNode(const std::string& directory, const CrashmailNodeSetup& setup);

  const std::string& inbound() const { return inbound_; }
  // A BinkleyTerm-style outbound (zone of the node's own address).
  const std::string& outbound() const { return outbound_; }

  // Runs "crashmail SETTINGS <configuration> TOSS" once. The log is read
  // afresh for every toss; the message bases and the dupe file carry over.
  TossReport toss() const;

  // The messages an area holds ("NETMAIL", "BAD" or an echo tag), in the order
  // crashmail stored them; a failure to read the base is a test failure.
  std::vector<JamMessage> messages(const std::string& area) const;

  // The *.msg files of a netmail area kept as such, by name ("2.msg"), in
  // the order of their numbers, each file's bytes whole.
  std::vector<std::pair<std::string, std::string>> netmailFiles() const;

 private:
  std::string basePath(const std::string& area) const;

  std::string directory_;
  std::string inbound_;
  std::string outbound_;
  std::string configuration_;
  std::string log_;
};

// True when crashmail can be run; otherwise `why` says how to get it.
bool crashmailAvailable(std::string* why);

// For failure messages: control bytes as escapes ("\\r", "\\x01"), and
// lines each on a line of its own, indented.
std::string visible(const std::string& bytes);
std::string joined(const std::vector<std::string>& lines);

// Every MSGID line's value in a packet's bytes, in packet order.
std::vector<std::string> msgIdsOf(const std::string& packet);

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_TOSSER_CRASHMAIL_NODE_H_
