/*
 * Builds message bodies that carry an id, predicts their packed form and size, and inspects what a
 * run leaves behind. The id line ties the two ends together: sourceBody writes it, packedText
 * turns its LF into a CR, and packedId reads the number back. The size forecast likewise depends
 * on the names that netmailConfiguration puts into the PACK line.
 */
#include "faults/spool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "packet/packet_format.h"
#include "support/files.h"
#include "support/waits.h"

namespace postbag::testkit {
namespace {

constexpr std::string_view kIdLine = "message ";
constexpr std::size_t kFixedPartBytes = kPackedMessageFixedSize;
// "All", "Robot" and "Report", each with its zero byte.
constexpr std::size_t kNameBytes = 4 + 6 + 7;

bool endsWith(const std::string& text, std::string_view suffix) {
  // The length check comes first because the unsigned subtraction would wrap for a shorter text.
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::string sourceBody(int id, std::size_t size) {
  char first[32];
  std::snprintf(first, sizeof first, "%.*s%06d\n", static_cast<int>(kIdLine.size()), kIdLine.data(),
                id);
  std::string body = first;
  // Only whole lines are added, so the body may exceed `size`: id 7 with size 20 starts at 15
  // bytes and ends at 35.
  for (int line = 0; body.size() < size; ++line) {
    body += "line " + std::to_string(line) + " of message " + std::to_string(id) + "\n";
  }
  return body;
}

std::string packedText(const std::string& body) {
  std::string text = body;
  std::replace(text.begin(), text.end(), '\n', '\r');
  return text;
}

std::size_t packedMessageSize(const std::string& body) {
  // Swapping LF for CR keeps the length, so the source body's size serves; the last byte is the
  // text's closing zero.
  return kFixedPartBytes + kNameBytes + body.size() + 1;
}

std::string netmailConfiguration(const std::string& packetDirectory, const std::string& spec,
                                 const std::string& deleteWord) {
  return "ORIGINATION_ADDR 2:280/17\n"
         "DESTINATION_ADDR 2:280/1\n"
         "PACKET_PATH " +
         packetDirectory +
         "\n"
         "PACK " +
         spec + " NET Robot All Report " + deleteWord + "\n";
}

std::vector<std::string> packetNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& name : listDirectory(directory)) {
    if (endsWith(name, ".PKT")) names.push_back(name);
  }
  return names;
}

std::vector<std::string> temporaryPacketNames(const std::string& directory) {
  std::vector<std::string> names;
  for (const std::string& name : listDirectory(directory)) {
    if (name.starts_with(".postbag-")) names.push_back(name);
  }
  return names;
}

int packedId(const std::string& text) {
  // A text shorter than the prefix fails here too, which keeps the offset below inside the string.
  if (text.compare(0, kIdLine.size(), kIdLine) != 0) return -1;
  int id = -1;
  if (std::sscanf(text.c_str() + kIdLine.size(), "%6d", &id) != 1) return -1;
  return id;
}

std::chrono::steady_clock::duration timeToClosingMessage(
    const std::function<std::unique_ptr<ChildProcess>(const std::string&)>& start) {
  using Clock = std::chrono::steady_clock;
  // Declared before the run, so the directory is removed only after the process object is gone.
  TempDir capture;
  std::string outputPath = capture / "out";
  Clock::time_point begin = Clock::now();
  std::unique_ptr<ChildProcess> run = start(outputPath);
  // Bounded far beyond a run over a soak's spool in a sanitized build.
  waitUntil(
      [&] {
        return readFile(outputPath).find("Process complete!") != std::string::npos || run->ended();
      },
      std::chrono::minutes(2));
  // Taken before wait(), which would add the closing pause.
  Clock::duration taken = Clock::now() - begin;
  EXPECT_EQ(run->wait(), 0) << readFile(outputPath);
  return taken;
}

}  // namespace postbag::testkit
