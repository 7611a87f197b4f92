#ifndef POSTBAG_TESTS_TOSSER_BINKD_NODE_H_
#define POSTBAG_TESTS_TOSSER_BINKD_NODE_H_

// A throw-away binkd (the Debian package), the mailer of one node or point,
// set up in a directory of its own: it listens on a loopback port, takes
// mail from its links into the inbound of the node's tosser (sessions with
// a session password count as protected) and sends them what the tosser left
// in its BinkleyTerm-style outbound.

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace postbag::testkit {

struct BinkdLink {
  std::string address;   // zone:net/node[.point]
  std::string password;  // the session password both sides use
  int port = 0;          // where it listens on 127.0.0.1; 0: it only calls us
};

struct BinkdSetup {
  std::string address;   // zone:net/node[.point], also the outbound's default zone
  std::string inbound;   // for protected sessions: the tosser's inbound
  std::string outbound;  // the tosser's outbound
  std::vector<BinkdLink> links;
};

class BinkdNode {
 public:
  // Writes the configuration under `directory`; `port` is where the node
  // listens (0: it never listens, as a point that only calls).
  BinkdNode(const std::string& directory, const BinkdSetup& setup, int port);
  ~BinkdNode();  // stops a server still running

  // Starts the server and waits, at most 5 seconds, until it listens.
  // False, with `why` set, when it does not.
  bool startServer(std::string* why);
  // Stops the server by its process id (SIGTERM) and waits for its end.
  void stopServer();

  // Calls every link that has mail waiting or that `poll` names, sends and
  // receives, and returns when the queue is empty (binkd -p -c), bounded to
  // 10 seconds. Returns binkd's exit status.
  int call(const std::string& poll = "") const;

  // Has `path` sent to the node `to` (zone:net/node) at the next call, and
  // deleted once it is sent.
  void send(const std::string& path, const std::string& to) const;

  // Files left in the unprotected inbound: mail from a session without the
  // right password.
  const std::string& unprotectedInbound() const { return unprotectedInbound_; }
  // binkd's log, all of it.
  std::string log() const;

 private:
  std::string configuration_;
  std::string log_;
  std::string unprotectedInbound_;
  std::string outbound_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

// A loopback TCP port that nothing listens on now.
int freeLoopbackPort();

// Whether a socket listens on 127.0.0.1:`port` (from /proc/net/tcp).
bool listeningOnLoopback(int port);

// True when binkd can be run; otherwise `why` says how to get it.
bool binkdAvailable(std::string* why);

}  // namespace postbag::testkit

#endif  // POSTBAG_TESTS_TOSSER_BINKD_NODE_H_
