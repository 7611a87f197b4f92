// Netmail routed through a hub in another zone, as ifmail's iftoss (the
// Debian package ifgate) reads it: iftoss gates netmail to Internet mail and
// names the FidoNet destination in the recipient's domain
// (f<node>.n<net>.z<zone>.fidonet.org). A message read without INTL takes
// the hub's zone, and its recipient names the wrong zone.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/executable.h"
#include "support/files.h"
#include "support/process.h"

namespace postbag::testkit {
namespace {

const char* const kIftoss = "/usr/lib/ifmail/iftoss";

// The recipients iftoss handed to its mailer, one line each.
std::vector<std::string> recipientsOf(const std::string& mailLog) {
  std::vector<std::string> recipients;
  std::size_t at = 0;
  while ((at = mailLog.find("RECIPIENT ", at)) != std::string::npos) {
    at += 10;
    recipients.push_back(mailLog.substr(at, mailLog.find('\n', at) - at));
  }
  return recipients;
}

TEST(IftossRouting, NetmailThroughAHubInAnotherZoneKeepsItsZone) {
  if (access(kIftoss, X_OK) != 0) {
    GTEST_SKIP() << kIftoss << " is needed: install the Debian package ifgate "
                 << "(scripts/install-deps does)";
  }
  struct Case {
    const char* name;
    std::string origin, destination, hub;
    std::string recipient;  // as iftoss at the hub mails it
  };
  const std::vector<Case> cases = {
      {"zone 1 mail via a zone 2 hub", "1:123/456", "1:123/500", "2:5020/2",
       "Sysop@f500.n123.z1.fidonet.org"},
      {"zone 2 mail via a zone 1 hub", "2:5020/1234", "2:5020/2", "1:123/1",
       "Sysop@f2.n5020.z2.fidonet.org"},
      {"one zone throughout", "2:5020/1234", "2:5030/1", "2:5020/2",
       "Sysop@f1.n5030.z2.fidonet.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    makeDirectories(dir, {"spool", "packets", "db", "inbound", "outbound"});
    // The hub's mailer: records each recipient and swallows the message.
    writeFile(dir / "sendmail",
              "#!/bin/sh\necho \"RECIPIENT $2\" >> " + (dir / "mail.log") + "\ncat > /dev/null\n");
    ASSERT_EQ(chmod((dir / "sendmail").c_str(), 0755), 0);
    writeFile(dir / "Areas", "");
    std::string config;
    for (const std::string& line :
         {"logfile " + (dir / "iflog"), "debugfile " + (dir / "ifdebug"), std::string("verbose 0"),
          "address " + c.hub, std::string("myfqdn hub.example"), "inbound " + (dir / "inbound"),
          "protinbound " + (dir / "inbound"), "listinbound " + (dir / "inbound"),
          "outbound " + (dir / "outbound"), "database " + (dir / "db/ifdbm"),
          "sequencer " + (dir / "db/seq"), "msgidbm " + (dir / "db/msgids"),
          "areas " + (dir / "Areas"), std::string("maptabdir /usr/lib/ifmail/maptabs"),
          "sendmail " + (dir / "sendmail") + " $F $T", std::string("rnews /bin/true")}) {
      config += line + "\n";
    }
    writeFile(dir / "ifmail.cfg", config);
    writeFile(dir / "spool/note.txt", "Routed through the hub.\r\n");
    writeFile(dir / "postbag.cfg", "ORIGINATION_ADDR " + c.origin + "\nDESTINATION_ADDR " +
                                       c.destination + "\nPACKET_TO_ADDR " + c.hub +
                                       "\nPACKET_PATH packets\n"
                                       "PACK spool/note.txt NET Robot Sysop Routed\n");
    RunOptions options;
    options.workingDirectory = dir.path();
    options.environment = {"TZ=UTC"};
    RunResult run = runPostbagExecutable({"postbag.cfg", "q"}, options);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> packets = listDirectory(dir / "packets");
    ASSERT_EQ(packets.size(), 1u);

    RunResult toss = runProgram(
        "sh", {"-c", std::string(kIftoss) + " -I ifmail.cfg < packets/" + packets[0]}, options);
    std::string log = fileExists(dir / "iflog") ? readFile(dir / "iflog") : "";
    ASSERT_EQ(toss.status, 0) << toss.out << toss.err << log;
    std::string mailed = fileExists(dir / "mail.log") ? readFile(dir / "mail.log") : "";
    EXPECT_EQ(recipientsOf(mailed), std::vector<std::string>{c.recipient}) << log;
  }
}

}  // namespace
}  // namespace postbag::testkit
