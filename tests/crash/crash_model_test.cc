// The persistence model the explorer relies on: what it lets a crash keep
// and what it never does.

#include "crash_model.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace postbag::crash {
namespace {

// Every tree a crash after the whole of `trace` may leave, as the set of
// "path=contents" lines of each.
std::set<std::set<std::string>> crashStates(const std::string& trace, bool reorderBlocks) {
  Tree initial;
  initial.directories = {"", "out", "in"};
  initial.files["in/a"] = "A";
  CrashModel model(initial, reorderBlocks);
  for (const TraceOperation& op : readTrace(trace)) model.apply(op);
  std::vector<ChoiceSlot> slots = model.slots();
  std::set<std::set<std::string>> states;
  std::vector<int> choice(slots.size(), 0);
  for (;;) {
    std::set<std::string> files;
    for (const auto& [path, contents] : model.crashState(choice).files) {
      files.insert(path + "=" + contents);
    }
    states.insert(files);
    std::size_t i = 0;
    while (i < slots.size() && ++choice[i] > slots[i].count) choice[i++] = 0;
    if (i == slots.size()) break;
  }
  return states;
}

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char c : bytes) {
    text += kDigits[c >> 4];
    text += kDigits[c & 15];
  }
  return text;
}

std::string writeLine(int fd, std::size_t offset, const std::string& bytes) {
  return "write " + std::to_string(fd) + " " + std::to_string(offset) + " " +
         std::to_string(bytes.size()) + " " + hex(bytes) + "\n";
}

constexpr char kCreate[] = "open 3 193 out/.t\n";  // O_WRONLY | O_CREAT | O_EXCL

TEST(CrashModel, AnUnsyncedFileUnderADurableNameMayBeEmpty) {
  std::string trace = std::string(kCreate) + writeLine(3, 0, "DATA") + "close 3 0\n" +
                      "rename out/.t out/P 1 0\nopen 4 589824 out\nfsync 4 0\n";
  std::set<std::set<std::string>> states = crashStates(trace, false);
  EXPECT_EQ(states,
            (std::set<std::set<std::string>>{{"in/a=A", "out/P="}, {"in/a=A", "out/P=DATA"}}));
}

TEST(CrashModel, ASyncedFileKeepsItsDataButNotItsName) {
  std::string trace = std::string(kCreate) + writeLine(3, 0, "DATA") + "fsync 3 0\n";
  EXPECT_EQ(crashStates(trace, false),
            (std::set<std::set<std::string>>{{"in/a=A"}, {"in/a=A", "out/.t=DATA"}}));
}

TEST(CrashModel, EntriesOfOneDirectoryPersistInOrderOthersIndependently) {
  // Created out/.t, renamed it to out/P, deleted in/a: never the rename
  // without the creation, but the deletion with or without either.
  std::string trace = std::string(kCreate) + "fsync 3 0\nrename out/.t out/P 1 0\nunlink in/a 0\n";
  EXPECT_EQ(
      crashStates(trace, false),
      (std::set<std::set<std::string>>{
          {"in/a=A"}, {"in/a=A", "out/.t="}, {"in/a=A", "out/P="}, {}, {"out/.t="}, {"out/P="}}));
}

TEST(CrashModel, UnsyncedBlocksPersistAsPrefixesOrInAnySubset) {
  std::string first(4096, 'x');
  std::string trace = std::string(kCreate) + "fsync 3 0\nopen 4 589824 out\nfsync 4 0\n" +
                      writeLine(3, 0, first + "yy");
  std::set<std::set<std::string>> inOrder = crashStates(trace, false);
  std::set<std::set<std::string>> reordered = crashStates(trace, true);
  std::string holeThenTail = std::string(4096, '\0') + "yy";
  EXPECT_EQ(inOrder, (std::set<std::set<std::string>>{{"in/a=A", "out/.t="},
                                                      {"in/a=A", "out/.t=" + first},
                                                      {"in/a=A", "out/.t=" + first + "yy"}}));
  EXPECT_EQ(reordered.size(), 4u);
  EXPECT_TRUE(reordered.contains({"in/a=A", "out/.t=" + holeThenTail}));
}

// Linux marks the pages of a failed write-back clean: a later fsync that
// succeeds says nothing about them.
TEST(CrashModel, WhatAFailedSyncCoveredStaysUndecided) {
  std::string durableName = std::string(kCreate) + "open 4 589824 out\nfsync 4 0\n";
  std::string file = durableName + writeLine(3, 0, "OLD!") + "fsync 3 0\n" +
                     writeLine(3, 0, "NEW!") + "fsync 3 -1\n" + writeLine(3, 4, "++") +
                     "fsync 3 0\n";
  EXPECT_EQ(
      crashStates(file, false),
      (std::set<std::set<std::string>>{{"in/a=A", "out/.t=OLD!++"}, {"in/a=A", "out/.t=NEW!++"}}));
  std::string writeBack =
      durableName + writeLine(3, 0, "NEW!") + "sync_file_range 3 0 4 7 -1\nfsync 3 0\n";
  EXPECT_EQ(crashStates(writeBack, false),
            (std::set<std::set<std::string>>{{"in/a=A", "out/.t="}, {"in/a=A", "out/.t=NEW!"}}));

  // A rename whose directory sync failed may or may not persist, whatever
  // sync follows; a removal made durable after it still removes the name.
  std::string renamed = std::string(kCreate) + "fsync 3 0\nopen 4 589824 out\nfsync 4 0\n" +
                        "rename out/.t out/P 1 0\nfsync 4 -1\n";
  EXPECT_EQ(crashStates(renamed + "fsync 4 0\n", false),
            (std::set<std::set<std::string>>{{"in/a=A", "out/.t="}, {"in/a=A", "out/P="}}));
  EXPECT_EQ(crashStates(renamed + "unlink out/P 0\nfsync 4 0\n", false),
            (std::set<std::set<std::string>>{{"in/a=A", "out/.t="}, {"in/a=A"}}));
}

TEST(CrashModel, RefusesCallsItCannotModel) {
  EXPECT_THROW(readTrace("chmod in/a 0\n"), std::runtime_error);
  Tree initial;
  initial.directories = {"", "out", "in"};
  CrashModel model(initial, false);
  EXPECT_THROW(model.apply(readTrace(writeLine(9, 0, "x")).front()), std::runtime_error);
}

}  // namespace
}  // namespace postbag::crash
