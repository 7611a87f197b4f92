/*
 * Runs a real binkd for the tests, configured by one file that the constructor writes and both
 * ways of running it read. startServer leaves a listening child process behind, while call starts
 * a separate client process that ends by itself, so a node can do either or both. send works
 * through the disk alone: it names a file in the outbound, and a later session picks it up.
 * Startup is judged from the kernel's socket table, with binkd's log as the explanation on
 * failure.
 */
#include "tosser/binkd_node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/files.h"
#include "support/waits.h"

namespace postbag::testkit {
namespace {

// The package installs binkd under /usr/sbin, which a test's PATH may lack.
const char* const kBinkdPaths[] = {"/usr/sbin/binkd", "/usr/bin/binkd", "binkd"};

std::string binkdProgram() {
  for (const char* path : kBinkdPaths) {
    if (access(path, X_OK) == 0) return path;
  }
  // A bare name leaves the search to PATH when the program is started.
  return "binkd";
}

}  // namespace

BinkdNode::BinkdNode(const std::string& directory, const BinkdSetup& setup, int port)
    : configuration_(directory + "/binkd.cfg"),
      log_(directory + "/binkd.log"),
      unprotectedInbound_(directory + "/unprotected"),
      outbound_(setup.outbound),
      port_(port) {
  // mkdir makes a single level, so `directory` must exist already.
  mkdir(unprotectedInbound_.c_str(), 0755);
  // "2:280/1" gives "2", the default zone of the outbound on the domain line.
  const std::string zone = setup.address.substr(0, setup.address.find(':'));
  std::string cfg;
  auto add = [&cfg](const std::string& line) { cfg += line + "\n"; };
  add("domain fidonet " + setup.outbound + " " + zone);
  add("address " + setup.address + "@fidonet");
  add("sysname \"postbag test node\"");
  add("sysop \"Test Sysop\"");
  add("location \"loopback\"");
  add("nodeinfo 115200,TCP,BINKP");
  // Only the loopback address, never every interface.
  if (port_ != 0) add("listen 127.0.0.1:" + std::to_string(port_));
  add("inbound " + setup.inbound);
  add("inbound-nonsecure " + unprotectedInbound_);
  add("log " + log_);
  add("loglevel 6");
  add("conlog 0");
  add("try 1");
  for (const BinkdLink& link : setup.links) {
    std::string host = link.port == 0 ? "-" : "127.0.0.1:" + std::to_string(link.port);
    add("node " + link.address + "@fidonet " + host + " " + link.password);
  }
  writeFile(configuration_, cfg);
}

BinkdNode::~BinkdNode() { stopServer(); }

// Needs a port other than 0, as the configuration has no listen line without one. After a failure
// server_ stays set, so the destructor still stops the process.
bool BinkdNode::startServer(std::string* why) {
  server_ = std::make_unique<ChildProcess>(binkdProgram(),
                                           std::vector<std::string>{"-s", configuration_});
  // The state /proc shows decides, not time passing: listening, or ended.
  waitUntil([&] { return listeningOnLoopback(port_) || server_->ended(); },
            std::chrono::seconds(5));
  // Asked again because the wait also finishes when binkd has ended or time has run out.
  if (listeningOnLoopback(port_)) return true;
  *why = "binkd " + configuration_ + " does not listen on 127.0.0.1:" + std::to_string(port_) +
         "; its log:\n" + log();
  return false;
}

void BinkdNode::stopServer() {
  // Null before a start and after a stop, which lets the destructor follow an explicit stopServer.
  if (!server_) return;
  server_->kill(SIGTERM);
  server_->wait();
  server_.reset();
}

// timeout(1) enforces the limit and itself returns 124 when it has to stop binkd.
int BinkdNode::call(const std::string& poll) const {
  std::vector<std::string> arguments = {"10", binkdProgram(), "-p", "-c"};
  if (!poll.empty()) arguments.insert(arguments.end(), {"-P", poll});
  arguments.push_back(configuration_);
  return runProgram("timeout", arguments).status;
}

void BinkdNode::send(const std::string& path, const std::string& to) const {
  // A BinkleyTerm-style flow file: NNNNnnnn.flo for net and node in
  // hexadecimal; "^" deletes the file once it is sent.
  int net = std::stoi(to.substr(to.find(':') + 1));
  // stoi stops at the first character that is no digit, so a point is dropped: "2:280/17.3" gives
  // net 280 and node 17, hence "01180011.flo". The zone is not in the name, so `to` must lie in
  // the outbound's default zone.
  int node = std::stoi(to.substr(to.find('/') + 1));
  char name[16];
  std::snprintf(name, sizeof name, "%04x%04x.flo", net, node);
  std::string flow = outbound_ + "/" + name;
  // Earlier entries are written back first, so several files can wait for one node.
  writeFile(flow, (fileExists(flow) ? readFile(flow) : "") + "^" + path + "\n");
}

std::string BinkdNode::log() const { return fileExists(log_) ? readFile(log_) : ""; }

int freeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free one, which getsockname then reads back. A failure on the
  // way returns 0.
  address.sin_port = 0;
  socklen_t size = sizeof address;
  int port = 0;
  if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (s >= 0) close(s);
  return port;
}

bool listeningOnLoopback(int port) {
  // "sl local_address rem_address st ...": 0100007F:PORT, state 0A (LISTEN).
  char local[32];
  // Port 8080 gives "0100007F:1F90". A socket bound to all interfaces shows another address and
  // does not match.
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line holds the column titles.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remoteAddress, state;
    fields >> slot >> localAddress >> remoteAddress >> state;
    // The state matters too: an accepted connection has the same local address and port as its
    // listener.
    if (localAddress == local && state == "0A") return true;
  }
  return false;
}

bool binkdAvailable(std::string* why) {
  RunResult run = runProgram(binkdProgram(), {"-v"});
  // The version text is accepted from either output stream.
  if (run.status == 0 && (run.out + run.err).find("Binkd") != std::string::npos) return true;
  *why =
      "binkd is needed: install the Debian package binkd (scripts/install-deps does); "
      "\"binkd -v\" gave status " +
      std::to_string(run.status);
  return false;
}

}  // namespace postbag::testkit
