// The crash-state explorer: runs the real postbag over a small workload with
// the recorder preloaded, then for every point of the recorded trace (a
// crash just after operation k) builds every state the persistence model of
// crash_model.h allows, or a seeded sample of them when there are too many,
// writes each into a scratch directory and checks it:
//
//  (a) every source that is gone has its message, whole, in a published
//      *.PKT that reads back completely;
//  (b) no published *.PKT is partial or unreadable;
//  (c) leftover temporary packets (.postbag-*.tmp) are allowed: their names
//      are hidden, no tosser takes them, and no check counts what they hold;
//  (d) postbag, run again on the state at a later time, exits 0 (8 where
//      it cannot delete its sources either, as the recorded run) and puts
//      every message whose source remains into its new packet exactly once,
//      except those of sources it could not delete, which no run packs.
//      A message may then be in two packets (the crash came between
//      publishing and deleting): delivery is at least once, never lost.
//  (f) with an outbound (OUTBOUND), every line of a flow file names a
//      whole published packet, once, and ends: the mailer never sends a
//      packet that a crash may still take back, nor half a line; after the
//      rerun every published packet is listed exactly once. A busy flag a
//      crash left is removed before the rerun, as the sysop (or the mailer,
//      after its hours) would: postbag never removes one it did not make.
//  (e) where the run ended with a failure (status 7) and no crash came, no
//      published packet holds the message of a source that the run kept:
//      a packet reported as not written is not left visible, or the next
//      run would deliver its messages twice.
//
// A workload may make the disk report an I/O error to the recorded run
// (the preload library of tests/faults), and the model then keeps what a
// failed sync covered undecided for good (see crash_model.h). One may also
// have the recorder send the run a stop signal just after a chosen call, so
// that the crashes explored include those during the run's way out; such a
// run dies by the signal, which counts as the status 128 + its number.
//
// Usage: crash_explorer WORKLOAD [--mutant NAME] [--expect-violations]
//          [--states-per-point N] [--seed N] [--in-order] [--show-trace]
//          [--point K --choices C,C,... --keep DIR] [--postbag PATH]
// prints "WORKLOAD: N points, M states, V violations". With --point it
// writes the one state into DIR/state and reruns postbag on a copy in
// DIR/rerun, for a developer to look at.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "crash_model.h"
#include "support/files.h"
#include "support/packet_reader.h"
#include "support/process.h"

namespace postbag::crash {
namespace {

namespace fs = std::filesystem;

constexpr int kSkipped = 77;
constexpr int kTraceDescriptor = 900;
constexpr int kShownViolations = 3;
// The clock runs fifty times fast, so that postbag's pauses (half a second
// at the end of every run) take a hundredth of a second.
constexpr char kRecordTime[] = "@2026-12-24 01:02:03 x50";
constexpr char kRerunTime[] = "@2026-12-24 03:04:05 x50";

struct Source {
  std::string path;
  std::string text;
  std::string token;  // unique to this source, found in its packed text
};

struct Workload {
  std::string name;
  std::vector<std::string> packLines;
  std::vector<std::string> directories;
  std::vector<Source> sources;
  std::vector<std::string> readOnlyDirectories;  // their files cannot be deleted, nor packed
  long fileSizeLimit = -1;
  int expectedStatus = 0;
  int rerunStatus = 0;                     // 8 where the rerun cannot delete every source either
  std::string earlyDeletePrefix = "net/";  // for the early-delete and stop-deletes mutants
  bool refuseRenameat2 = false;            // publish by link and unlink
  std::string syncFault;                   // POSTBAG_SYNC_FAULT of the recorded run
  std::string stopSignal;                  // CRASH_SIGNAL of the recorded run
  bool stopsBeforePublication = false;     // the signal must find no packet published
  std::string outbound;                    // the OUTBOUND directory; empty: none

  // Whether a run may delete the source at `path`.
  bool deletable(const std::string& path) const {
    return std::none_of(readOnlyDirectories.begin(), readOnlyDirectories.end(),
                        [&](const std::string& d) { return path.starts_with(d + "/"); });
  }

  Tree tree() const {
    Tree tree;
    tree.directories = {"", "out"};
    for (const std::string& d : directories) tree.directories.insert(d);
    std::string config = "ORIGINATION_ADDR 2:280/17\nDESTINATION_ADDR 2:280/1\nPACKET_PATH out\n";
    if (!outbound.empty()) {
      tree.directories.insert(outbound);
      config += "OUTBOUND " + outbound + "\n";
    }
    for (const std::string& line : packLines) config += line + "\n";
    tree.files["postbag.cfg"] = config;
    for (const Source& s : sources) tree.files[s.path] = s.text;
    return tree;
  }
};

Source source(const std::string& workload, const std::string& path, int n,
              std::size_t padding = 0) {
  std::string token = "token-" + workload + "-" + std::to_string(n) + "-end";
  std::string text = "From: Writer " + std::to_string(n) + "\nTo: Reader\nSubject: Note " +
                     std::to_string(n) + "\n\nThe body of " + token + ".\n";
  for (std::size_t i = 0; i < padding; i += 40) text += "Padding line of the body, forty bytes.\n";
  return {path, text, token};
}

// Sources `first` to `last` as DIRECTORY/N.EXTENSION.
void addSources(Workload& w, const std::string& directory, const std::string& extension, int first,
                int last, std::size_t padding) {
  for (int n = first; n <= last; ++n) {
    w.sources.push_back(
        source(w.name, directory + "/" + std::to_string(n) + "." + extension, n, padding));
  }
}

// One PACK line for netmail under net/, deleting its sources; the caller
// adds the sources.
Workload netmail(const std::string& name) {
  Workload w;
  w.name = name;
  w.packLines = {"PACK net/*.txt NET ? ? ? DEL"};
  w.directories = {"net"};
  return w;
}

// Two netmail sources on one PACK line, two echomail ones on the next.
Workload netmailAndEchomail(const std::string& name, std::size_t padding) {
  Workload w = netmail(name);
  w.packLines.push_back("PACK echo/*.msg LOCAL.TEST Robot All News DEL");
  w.directories.push_back("echo");
  addSources(w, "net", "txt", 1, 2, padding);
  addSources(w, "echo", "msg", 3, 4, padding);
  return w;
}

std::vector<Workload> workloads() {
  std::vector<Workload> all;
  {
    // Bodies large enough that the packet spans three blocks.
    Workload w = netmail("netmail");
    addSources(w, "net", "txt", 1, 3, 3000);
    all.push_back(w);
  }
  all.push_back(netmailAndEchomail("two-lines", 1500));
  {
    Workload w;
    w.name = "undeletable";
    w.packLines = {"PACK keep/*.txt NET Robot Sysop Kept DEL", "PACK net/*.txt NET ? ? ? DEL"};
    w.directories = {"keep", "net"};
    w.readOnlyDirectories = {"keep"};
    addSources(w, "keep", "txt", 1, 2, 0);
    addSources(w, "net", "txt", 3, 3, 0);
    // Every run keeps the sources it cannot delete, and says so.
    w.expectedStatus = 8;
    w.rerunStatus = 8;
    all.push_back(w);
  }
  {
    // On a file system without renameat2 the packet is published by a hard
    // link and the removal of its temporary name.
    Workload w = netmail("link-publish");
    addSources(w, "net", "txt", 1, 2, 0);
    w.refuseRenameat2 = true;
    all.push_back(w);
  }
  {
    // The third message does not fit: postbag salvages the first two, exits
    // 7 and deletes only their sources.
    Workload w = netmail("disk-full");
    addSources(w, "net", "txt", 1, 3, 2000);
    w.fileSizeLimit = 5000;
    w.expectedStatus = 7;
    all.push_back(w);
  }
  // The disk reports an I/O error to the packet's first fsync (nothing is
  // published) or to the directory's fsync after the rename (the packet is
  // withdrawn): either way every source is kept and the run exits 7.
  for (const auto& [name, fault] :
       {std::pair{"fsync-fails", "file-sync"}, std::pair{"dirsync-fails", "directory-sync"}}) {
    Workload w = netmail(name);
    addSources(w, "net", "txt", 1, 3, 3000);
    w.syncFault = fault;
    w.expectedStatus = 7;
    all.push_back(w);
  }
  // A stop signal before publication: the temporary packet is removed and
  // every source kept, here while a body is being copied (the first write
  // of the packet is the buffer that the second body overflows) and
  // between two PACK lines; after publication the sources of the packet
  // are deleted before the run ends. Each run dies by its signal.
  {
    Workload w = netmail("stop-mid-body");
    w.sources = {source(w.name, "net/1.txt", 1, 8000), source(w.name, "net/2.txt", 2, 60000),
                 source(w.name, "net/3.txt", 3)};
    w.stopSignal = std::to_string(SIGTERM) + ":write:/.postbag-:1";
    w.stopsBeforePublication = true;
    w.expectedStatus = 128 + SIGTERM;
    all.push_back(w);
  }
  {
    Workload w = netmailAndEchomail("stop-between-lines", 0);
    w.stopSignal = std::to_string(SIGHUP) + ":close:net/2.txt:1";
    w.stopsBeforePublication = true;
    w.expectedStatus = 128 + SIGHUP;
    all.push_back(w);
  }
  {
    // The packet is attached to the hub's flow file once published. Its
    // sources stay, so that only the attach decides what a crash may lose.
    Workload w = netmail("outbound");
    w.packLines = {"PACK net/*.txt NET ? ? ?"};
    addSources(w, "net", "txt", 1, 2, 3000);
    w.outbound = "ob";
    all.push_back(w);
  }
  {
    Workload w = netmail("stop-after-publish");
    addSources(w, "net", "txt", 1, 3, 3000);
    w.stopSignal = std::to_string(SIGTERM) + ":rename:.PKT:1";
    w.expectedStatus = 128 + SIGTERM;
    all.push_back(w);
  }
  return all;
}

struct Tools {
  std::string postbag;
  std::string shim;
  std::string syncFaultShim;
  std::string faketime;
};

std::string findFaketime() {
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1",
                           "/usr/lib/aarch64-linux-gnu/faketime/libfaketime.so.1",
                           "/usr/lib/faketime/libfaketime.so.1"}) {
    if (fs::exists(path)) return path;
  }
  return {};
}

void writeTree(const fs::path& root, const Tree& tree, const Workload& workload) {
  fs::create_directories(root);
  for (const std::string& d : tree.directories) fs::create_directories(root / d);
  for (const auto& [path, content] : tree.files) {
    testkit::writeFile(root / path, content);
  }
  if (geteuid() == 0) {
    auto giveToNobody = [](const fs::path& path) {
      uid_t nobody = testkit::unprivilegedUid();
      if (::lchown(path.c_str(), nobody, nobody) != 0) {
        throw std::runtime_error("cannot hand " + path.string() + " to nobody");
      }
    };
    for (const auto& entry : fs::recursive_directory_iterator(root)) giveToNobody(entry.path());
    giveToNobody(root);
  }
  for (const std::string& d : workload.readOnlyDirectories) {
    if (fs::exists(root / d)) fs::permissions(root / d, fs::perms(0555));
  }
}

// One run of postbag: at which faked time, and for the recorded run what
// the recorder is to do.
struct PostbagRun {
  std::string time;
  bool recorded = false;  // the recorder preloaded, its trace kept
  std::string mutant;
  std::string earlyDelete;
  long fileSizeLimit = -1;
  bool refuseRenameat2 = false;
  std::string syncFault;
  std::string stopSignal;
  std::string outbound;
};

struct RunEnd {
  int status = -1;     // exit status, or 128 + the signal number
  std::string output;  // standard output and error
  std::string trace;   // the recorder's trace, for a recorded run
};

// libfaketime keeps a semaphore and a shared memory segment named after the
// process and removes them when the process exits; a run that dies by a
// signal leaves them behind. A later faketime wrapper whose process id is
// the same then fails ("sem_open: File exists") before it starts anything.
void forgetFaketimeState(pid_t pid) {
  std::string id = std::to_string(pid);
  ::unlink(("/dev/shm/sem.faketime_sem_" + id).c_str());
  ::unlink(("/dev/shm/faketime_shm_" + id).c_str());
}

// Runs postbag in `directory`, as an unprivileged user when the explorer is
// root (so that a directory without write permission refuses deletion), in
// an environment of its own; its output goes to DIRECTORY.out beside it.
RunEnd runPostbag(const Tools& tools, const fs::path& directory, const PostbagRun& run) {
  testkit::RunOptions options;
  options.workingDirectory = directory;
  options.emptyEnvironment = true;
  options.environment = {"PATH=/usr/bin:/bin", "FAKETIME=" + run.time, "NO_FAKE_STAT=1"};
  options.fileSizeLimit = run.fileSizeLimit;
  options.unprivileged = true;
  std::string preload = tools.faketime;
  if (run.recorded) {
    options.traceDescriptor = kTraceDescriptor;
    std::vector<std::string>& env = options.environment;
    env.push_back("CRASH_TRACE_FD=" + std::to_string(kTraceDescriptor));
    if (!run.mutant.empty()) env.push_back("CRASH_MUTANT=" + run.mutant);
    if (!run.earlyDelete.empty()) env.push_back("CRASH_EARLY_DELETE=" + run.earlyDelete);
    if (run.refuseRenameat2) env.push_back("CRASH_REFUSE_RENAMEAT2=1");
    if (!run.stopSignal.empty()) env.push_back("CRASH_SIGNAL=" + run.stopSignal);
    if (!run.outbound.empty()) {
      env.push_back("CRASH_OUTBOUND=" + run.outbound);
      env.push_back("CRASH_PACKET_DIRECTORY=out");
    }
    preload = tools.shim + ":" + preload;
    // Behind the recorder, so that it records the failures made.
    if (!run.syncFault.empty()) {
      preload = tools.shim + ":" + tools.syncFaultShim + ":" + tools.faketime;
      env.push_back("POSTBAG_SYNC_FAULT=" + run.syncFault);
    }
  }
  options.environment.push_back("LD_PRELOAD=" + preload);
  std::string outputPath = directory.string() + ".out";
  RunEnd end;
  {
    testkit::ChildProcess child(tools.postbag, {"postbag.cfg", "Q"}, options, outputPath);
    end.trace = child.readTrace();
    end.status = child.wait();
    if (end.status > 128) forgetFaketimeState(child.pid());
  }
  end.output = testkit::readFile(outputPath);
  ::unlink(outputPath.c_str());
  return end;
}

bool isPacket(const std::string& name) {
  return name.size() > 4 && name.substr(name.size() - 4) == ".PKT";
}

// Every whole message text in the published packets of `tree`, by packet;
// faults of the unreadable ones.
struct Published {
  std::map<std::string, std::vector<std::string>> texts;
  std::set<std::string> whole;  // the paths of the whole packets, empty ones too
  std::vector<std::string> faults;
};

Published publishedPackets(const Tree& tree) {
  Published published;
  for (const auto& [path, content] : tree.files) {
    if (parentOf(path) != "out" || !isPacket(baseName(path))) continue;
    testkit::PacketContents packet = testkit::readPacket(content);
    if (!packet.whole) {
      published.faults.push_back(path + " is not whole: " + packet.fault);
      continue;
    }
    published.whole.insert(path);
    for (const testkit::UnpackedMessage& m : packet.messages)
      published.texts[path].push_back(m.text);
  }
  return published;
}

int countToken(const std::vector<std::string>& texts, const std::string& token) {
  return static_cast<int>(std::count_if(texts.begin(), texts.end(), [&](const std::string& t) {
    return t.find(token) != std::string::npos;
  }));
}

Tree readTree(const fs::path& root) {
  Tree tree;
  tree.directories.insert("");
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string path = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree.directories.insert(path);
    } else {
      tree.files[path] = testkit::readFile(entry.path());
    }
  }
  return tree;
}

void removeTree(const fs::path& root) {
  std::error_code ignored;
  // Directories that refuse deletion refuse it to an unprivileged explorer
  // too.
  for (const auto& entry : fs::recursive_directory_iterator(root, ignored)) {
    if (entry.is_directory(ignored)) fs::permissions(entry.path(), fs::perms(0755), ignored);
  }
  fs::remove_all(root, ignored);
}

// What is wrong with the flow files of `tree` (check f): `root` is the
// absolute path the runs see the tree at. With `everyPacketListed`, a whole
// published packet that no line lists is wrong too.
std::vector<std::string> flowFaults(const Tree& tree, const std::string& outbound,
                                    const std::string& root, const Published& published,
                                    bool everyPacketListed) {
  std::vector<std::string> wrong;
  std::map<std::string, int> listed;
  const std::string prefix = "^" + root + "/";
  for (const auto& [path, content] : tree.files) {
    if (!path.starts_with(outbound + "/") || !path.ends_with("lo")) continue;
    if (!content.empty() && !content.ends_with('\n')) {
      wrong.push_back(path + " ends in half a line");
    }
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      std::string packet = line.starts_with(prefix) ? line.substr(prefix.size()) : "";
      if (!published.whole.contains(packet)) {
        wrong.push_back(path + " lists \"" + line + "\", which is no whole published packet");
      } else if (++listed[packet] == 2) {
        wrong.push_back(path + " lists " + packet + " twice");
      }
    }
  }
  for (const std::string& packet : published.whole) {
    if (everyPacketListed && listed[packet] == 0) {
      wrong.push_back(packet + " is published and no flow file lists it");
    }
  }
  return wrong;
}

// The checks on one crash state; returns what is wrong, empty when nothing.
// The rerun happens in `scratch`, removed afterwards unless `keep`.
std::vector<std::string> checkState(const Tools& tools, const Workload& workload, const Tree& state,
                                    const fs::path& scratch, bool keep) {
  std::vector<std::string> wrong;
  Published before = publishedPackets(state);
  wrong.insert(wrong.end(), before.faults.begin(), before.faults.end());
  for (const Source& s : workload.sources) {
    if (state.files.contains(s.path)) continue;
    bool found = false;
    for (const auto& [packet, texts] : before.texts)
      found = found || countToken(texts, s.token) > 0;
    if (!found)
      wrong.push_back(s.path + " is gone and its message is in no whole published packet");
  }

  // The runs see the state at the path the recorded run had.
  const std::string root = fs::weakly_canonical(scratch).string();
  Tree rerunState = state;
  if (!workload.outbound.empty()) {
    std::vector<std::string> flows = flowFaults(state, workload.outbound, root, before, false);
    wrong.insert(wrong.end(), flows.begin(), flows.end());
    std::erase_if(rerunState.files, [](const auto& file) { return file.first.ends_with(".bsy"); });
  }
  writeTree(scratch, rerunState, workload);
  PostbagRun again;
  again.time = kRerunTime;
  RunEnd rerunEnd = runPostbag(tools, scratch, again);
  Tree after = readTree(scratch);
  if (!keep) removeTree(scratch);
  if (rerunEnd.status != workload.rerunStatus) {
    wrong.push_back("the rerun exited " + std::to_string(rerunEnd.status) +
                    ", saying: " + rerunEnd.output);
  }
  Published rerun = publishedPackets(after);
  if (!workload.outbound.empty()) {
    for (const std::string& fault : flowFaults(after, workload.outbound, root, rerun, true)) {
      wrong.push_back("after the rerun " + fault);
    }
  }
  for (const std::string& fault : rerun.faults) {
    if (std::find(before.faults.begin(), before.faults.end(), fault) == before.faults.end()) {
      wrong.push_back("after the rerun " + fault);
    }
  }
  std::vector<std::string> delivered;
  for (const auto& [packet, texts] : rerun.texts) {
    if (!state.files.contains(packet))
      delivered.insert(delivered.end(), texts.begin(), texts.end());
  }
  for (const Source& s : workload.sources) {
    if (!state.files.contains(s.path)) continue;
    int times = countToken(delivered, s.token);
    if (times != (workload.deletable(s.path) ? 1 : 0)) {
      wrong.push_back("the rerun delivered " + s.path + " " + std::to_string(times) + " times");
    }
  }
  return wrong;
}

std::string describe(const std::vector<ChoiceSlot>& slots, const std::vector<int>& choices) {
  std::string text;
  for (std::size_t i = 0; i < slots.size(); ++i) text += "\n      " + slots[i].describe(choices[i]);
  return slots.empty() ? " nothing unsynced" : text;
}

std::string choiceList(const std::vector<int>& choices) {
  std::string text;
  for (std::size_t i = 0; i < choices.size(); ++i)
    text += (i ? "," : "") + std::to_string(choices[i]);
  return text.empty() ? "-" : text;
}

// All choice vectors of `slots` when there are at most `bound`; otherwise
// the two extremes and a seeded sample.
std::vector<std::vector<int>> statesOf(const std::vector<ChoiceSlot>& slots, std::size_t bound,
                                       std::mt19937_64& random) {
  double total = 1;
  for (const ChoiceSlot& s : slots) total *= s.count + 1;
  std::vector<std::vector<int>> states;
  if (total <= static_cast<double>(bound)) {
    std::vector<int> choice(slots.size(), 0);
    for (;;) {
      states.push_back(choice);
      std::size_t i = 0;
      while (i < slots.size() && ++choice[i] > slots[i].count) choice[i++] = 0;
      if (i == slots.size()) break;
    }
    return states;
  }
  std::set<std::vector<int>> chosen;
  std::vector<int> none(slots.size(), 0), all;
  for (const ChoiceSlot& s : slots) all.push_back(s.count);
  chosen.insert(none);
  chosen.insert(all);
  while (chosen.size() < bound) {
    std::vector<int> choice;
    for (const ChoiceSlot& s : slots) {
      choice.push_back(std::uniform_int_distribution<int>(0, s.count)(random));
    }
    chosen.insert(choice);
  }
  return {chosen.begin(), chosen.end()};
}

std::vector<int> parseChoices(const std::string& text) {
  std::vector<int> choices;
  if (text == "-") return choices;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) choices.push_back(std::stoi(item));
  return choices;
}

struct Options {
  std::string workload;
  std::string mutant;
  bool expectViolations = false;
  std::size_t statesPerPoint = 256;
  unsigned long long seed = 1;
  long point = -1;
  std::string choices;
  std::string keep;
  bool showTrace = false;
  bool inOrder = false;
  std::string postbag;  // another executable to explore
};

// The runs drop to nobody when the explorer is root, and nobody may not be
// able to reach the build tree (a checkout under a private directory). The
// copies in the scratch directory, which nobody can reach, are the same
// bytes, so postbag's self-test passes on them too.
Tools toolsNobodyCanRun(const Tools& tools, const fs::path& scratch) {
  if (geteuid() != 0) return tools;
  fs::path directory = scratch / "tools";
  fs::create_directories(directory);
  Tools copies = tools;
  for (std::string* tool : {&copies.postbag, &copies.shim, &copies.syncFaultShim}) {
    fs::path copy = directory / fs::path(*tool).filename();
    fs::copy_file(*tool, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms(0755));
    *tool = copy.string();
  }
  return copies;
}

// The recorded run, as the model replays it.
struct Recorded {
  int status = -1;
  std::vector<TraceOperation> trace;
};

// Runs postbag over the workload's tree in `directory` with the recorder
// preloaded, and checks that it ended as the workload says. False, with the
// reason on standard error, when it did not.
bool recordRun(const Tools& tools, const Workload& workload, const Options& options,
               const fs::path& directory, Recorded* recorded) {
  writeTree(directory, workload.tree(), workload);
  PostbagRun record;
  record.time = kRecordTime;
  record.recorded = true;
  record.mutant = options.mutant;
  record.earlyDelete = workload.earlyDeletePrefix;
  record.fileSizeLimit = workload.fileSizeLimit;
  record.refuseRenameat2 = workload.refuseRenameat2;
  record.syncFault = workload.syncFault;
  record.stopSignal = workload.stopSignal;
  record.outbound = workload.outbound;
  RunEnd end = runPostbag(tools, directory, record);
  if (end.status != workload.expectedStatus) {
    std::cerr << workload.name << ": the recorded run exited " << end.status << ", not "
              << workload.expectedStatus << ", saying:\n"
              << end.output;
    return false;
  }
  if (workload.stopsBeforePublication && options.mutant.empty()) {
    // Were the packet's buffer to grow, the signal would come later.
    Tree ended = readTree(directory);
    bool published = std::any_of(ended.files.begin(), ended.files.end(), [](const auto& file) {
      return parentOf(file.first) == "out" && isPacket(baseName(file.first));
    });
    bool keptAll = std::all_of(workload.sources.begin(), workload.sources.end(),
                               [&](const Source& s) { return ended.files.contains(s.path); });
    if (published || !keptAll) {
      std::cerr << workload.name << ": the stop signal did not come before publication\n";
      return false;
    }
  }
  recorded->status = end.status;
  recorded->trace = readTrace(end.trace);
  bool syncFailed =
      std::any_of(recorded->trace.begin(), recorded->trace.end(), [](const TraceOperation& op) {
        return (op.verb == "fsync" || op.verb == "sync_file_range") && op.result < 0;
      });
  if (syncFailed != !workload.syncFault.empty()) {
    std::cerr << workload.name << ": the recorded run "
              << (syncFailed ? "met a failed sync" : "never met its failed sync") << "\n";
    return false;
  }
  return true;
}

// What the exploration found, for its closing line.
struct Tally {
  std::size_t states = 0;
  std::size_t violations = 0;
  std::size_t sampledPoints = 0;
  std::size_t withTemporaries = 0;
  std::size_t distinctStates = 0;
};

// Checks every crash state allowed at every point of the trace (or the one
// state --point and --choices name), each distinct state once, and prints
// the first violations with the command that reproduces each. False when a
// point has not the number of choices given.
bool exploreCrashStates(const Tools& tools, const Workload& workload, const Options& options,
                        const std::vector<TraceOperation>& trace, CrashModel& model,
                        const fs::path& scratch, const std::string& label, Tally* tally) {
  std::mt19937_64 random(options.seed);
  std::map<std::string, std::vector<std::string>> checked;  // by state
  for (std::size_t point = 0; point <= trace.size(); ++point) {
    if (point > 0) model.apply(trace[point - 1]);
    if (options.point >= 0 && point != static_cast<std::size_t>(options.point)) continue;
    std::vector<ChoiceSlot> slots = model.slots();
    std::vector<std::vector<int>> choices =
        options.point >= 0 ? std::vector<std::vector<int>>{parseChoices(options.choices)}
                           : statesOf(slots, options.statesPerPoint, random);
    double allowed = 1;
    for (const ChoiceSlot& slot : slots) allowed *= slot.count + 1;
    if (allowed > static_cast<double>(choices.size())) ++tally->sampledPoints;
    for (const std::vector<int>& choice : choices) {
      if (choice.size() != slots.size()) {
        std::cerr << "point " << point << " has " << slots.size()
                  << " choices:" << describe(slots, std::vector<int>(slots.size(), 0)) << "\n";
        return false;
      }
      Tree state = model.crashState(choice);
      for (const auto& [path, content] : state.files) {
        if (baseName(path).starts_with(".postbag-")) {
          ++tally->withTemporaries;
          break;
        }
      }
      std::string key;
      for (const auto& [path, content] : state.files) key += path + '\0' + content + '\0';
      for (const std::string& d : state.directories) key += d + '\1';
      auto found = checked.find(key);
      if (!options.keep.empty()) {
        writeTree(fs::path(options.keep) / "state", state, workload);
        found = checked
                    .emplace(key, checkState(tools, workload, state,
                                             fs::path(options.keep) / "rerun", true))
                    .first;
      } else if (found == checked.end()) {
        found = checked.emplace(key, checkState(tools, workload, state, scratch / "state", false))
                    .first;
      }
      ++tally->states;
      if (found->second.empty()) continue;
      if (++tally->violations > kShownViolations && options.point < 0) continue;
      std::cout << label << ": violation at point " << point << " of " << trace.size()
                << ", after \"" << (point ? trace[point - 1].line : "the start") << "\"";
      std::cout << describe(slots, choice) << "\n";
      for (const std::string& what : found->second) std::cout << "    " << what << "\n";
      std::cout << "    reproduce: crash_explorer " << workload.name
                << (options.mutant.empty() ? "" : " --mutant " + options.mutant)
                << (options.postbag.empty() ? "" : " --postbag " + options.postbag) << " --point "
                << point << " --choices " << choiceList(choice) << " --keep DIR\n";
    }
  }
  tally->distinctStates = checked.size();
  return true;
}

// With everything persisted the replay must end where the real run did: a
// call the recorder missed shows here.
bool replayEndsAsTheRun(CrashModel& model, const Tree& real, const std::string& label) {
  std::vector<int> everything;
  for (const ChoiceSlot& slot : model.slots()) everything.push_back(slot.count);
  Tree replayed = model.crashState(everything);
  if (replayed.files != real.files || replayed.directories != real.directories) {
    std::cerr << label << ": the replayed trace does not end as the recorded run did\n";
    return false;
  }
  return true;
}

// A run that failed (a normal end publishes its packet, also one that kept
// sources it could not delete and said so, status 8) must leave no
// published packet holding the message of a source it kept; each one that
// does is a violation.
std::size_t packetsOfAFailedRun(const Workload& workload, int status, const Tree& real,
                                const std::string& label) {
  if (status == 0 || status == 8) return 0;
  std::size_t violations = 0;
  Published left = publishedPackets(real);
  for (const Source& s : workload.sources) {
    if (!real.files.contains(s.path)) continue;
    for (const auto& [packet, texts] : left.texts) {
      if (countToken(texts, s.token) == 0) continue;
      ++violations;
      std::cout << label << ": violation at the end of the run, which exited " << status << ": "
                << packet << " holds the message of " << s.path << ", which the run kept\n";
    }
  }
  return violations;
}

void printFigures(const std::string& label, std::size_t points, const Tally& tally,
                  double seconds) {
  std::cout << label << ": " << points << " points, " << tally.states << " states, "
            << tally.violations << " violations (" << tally.distinctStates << " distinct states, "
            << tally.withTemporaries << " with a leftover temporary packet, "
            << (tally.sampledPoints
                    ? std::to_string(tally.sampledPoints) +
                          (tally.sampledPoints == 1 ? " point" : " points") + " sampled"
                    : std::string("every state explored"))
            << ", " << seconds << " s)\n";
}

int explore(const Tools& builtTools, const Workload& workload, const Options& options) {
  auto started = std::chrono::steady_clock::now();
  testkit::TempDir scratchDirectory;
  const fs::path scratch = scratchDirectory.path();
  // The runs as nobody reach the tools and the trees through it.
  fs::permissions(scratch, fs::perms(0755));
  const Tools tools = toolsNobodyCanRun(builtTools, scratch);

  // Recorded where every crash state is run again, then moved aside: a flow
  // file names its packets by absolute path.
  fs::path recordedDirectory = scratch / "recorded";
  Recorded recorded;
  if (!recordRun(tools, workload, options, scratch / "state", &recorded)) return 1;
  fs::rename(scratch / "state", recordedDirectory);
  if (options.showTrace) {
    for (std::size_t i = 0; i < recorded.trace.size(); ++i)
      std::cout << i + 1 << ": " << recorded.trace[i].line << "\n";
  }

  std::string label = workload.name + (options.mutant.empty() ? "" : " [" + options.mutant + "]");
  CrashModel model(workload.tree(), !options.inOrder);
  Tally tally;
  if (!exploreCrashStates(tools, workload, options, recorded.trace, model, scratch, label,
                          &tally)) {
    return 1;
  }
  Tree real = readTree(recordedDirectory);
  if (!replayEndsAsTheRun(model, real, label)) return 1;
  tally.violations += packetsOfAFailedRun(workload, recorded.status, real, label);
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printFigures(label, recorded.trace.size() + 1, tally, seconds);
  if (options.point >= 0) return tally.violations == 0 ? 0 : 1;
  return (tally.violations > 0) == options.expectViolations ? 0 : 1;
}

}  // namespace
}  // namespace postbag::crash

int main(int argc, char** argv) {
  using namespace postbag::crash;
  Options options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) throw std::runtime_error(args[i] + " needs a value");
      return args[++i];
    };
    if (args[i] == "--mutant") {
      options.mutant = value();
    } else if (args[i] == "--expect-violations") {
      options.expectViolations = true;
    } else if (args[i] == "--states-per-point") {
      options.statesPerPoint = std::stoul(value());
    } else if (args[i] == "--seed") {
      options.seed = std::stoull(value());
    } else if (args[i] == "--point") {
      options.point = std::stol(value());
    } else if (args[i] == "--choices") {
      options.choices = value();
    } else if (args[i] == "--in-order") {
      options.inOrder = true;
    } else if (args[i] == "--show-trace") {
      options.showTrace = true;
    } else if (args[i] == "--keep") {
      options.keep = value();
    } else if (args[i] == "--postbag") {
      options.postbag = value();
    } else {
      options.workload = args[i];
    }
  }
  Tools tools{POSTBAG_EXECUTABLE, CRASH_RECORDER, SYNC_FAULT_SHIM, findFaketime()};
  if (!options.postbag.empty()) tools.postbag = options.postbag;
  if (tools.faketime.empty()) {
    std::cout << "SKIPPED: libfaketime is not installed (Debian package faketime)\n";
    return kSkipped;
  }
  for (const Workload& workload : workloads()) {
    if (workload.name == options.workload) {
      try {
        return explore(tools, workload, options);
      } catch (const std::exception& e) {
        std::cerr << workload.name << ": " << e.what() << "\n";
        return 1;
      }
    }
  }
  std::cerr << "usage: crash_explorer WORKLOAD [--mutant NAME] [--expect-violations]"
               " [--states-per-point N] [--seed N] [--in-order] [--show-trace]\n"
               "         [--point K --choices C,... --keep DIR] [--postbag PATH]\n"
               "workloads:";
  for (const Workload& workload : workloads()) std::cerr << " " << workload.name;
  std::cerr << "\n";
  return 2;
}
