// Throughput of the body copy, next to the plain copies it should come close
// to. Every benchmark moves the same bytes and reports them as bytes
// processed, so the figures print in MB/s and compare directly.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/run_settings.h"
#include "packet/body_filter.h"
#include "packet/heading_lookup.h"
#include "packet/packet_writer.h"
#include "platform/platform.h"

namespace postbag {
namespace {

constexpr std::size_t kBodySize = 64 << 20;
// The block size the packet writer reads a source in.
constexpr std::size_t kBlockSize = 256 << 10;
// Never matches a line of the generated bodies, so the whole body is copied
// while every line start is still compared with it.
constexpr std::string_view kMarker = "--- CUT";

enum class LineEnd { kCrLf, kLf };

// Text lines of 20 to 100 printable characters, as mail digests and logs
// have them; the generator is fixed so every run sees the same bytes.
std::string makeBody(LineEnd lineEnd) {
  std::string body;
  body.reserve(kBodySize + 128);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  while (body.size() < kBodySize) {
    std::size_t length = 20 + next() % 81;
    for (std::size_t i = 0; i < length; ++i) {
      std::uint64_t r = next() % 64;
      body += r < 10 ? ' ' : static_cast<char>('!' + r % 94);
    }
    if (lineEnd == LineEnd::kCrLf) body += '\r';
    body += '\n';
  }
  body.resize(kBodySize);
  return body;
}

const std::string& crLfBody() {
  static const std::string body = makeBody(LineEnd::kCrLf);
  return body;
}

const std::string& lfBody() {
  static const std::string body = makeBody(LineEnd::kLf);
  return body;
}

// A source of zero bytes, all of which the body drops.
const std::string& zeroBody() {
  static const std::string body(kBodySize, '\0');
  return body;
}

// The filter benchmarks run once per kernel the CPU can run; the argument
// is the kernel's place in kAllBodyKernels, and its name labels the figure.
void onEachKernel(benchmark::internal::Benchmark* benchmark) {
  for (std::size_t i = 0; i < std::size(kAllBodyKernels); ++i) {
    if (bodyKernelSupported(kAllBodyKernels[i])) benchmark->Arg(static_cast<std::int64_t>(i));
  }
}

void filterBody(benchmark::State& state, const std::string& body, std::string_view marker) {
  BodyKernel kernel = kAllBodyKernels[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(bodyKernelName(kernel));
  std::vector<char> out(BodyFilter::outputRoom(kBlockSize));
  std::size_t kept = 0;
  for (auto _ : state) {
    BodyFilter filter(marker, kernel);
    for (std::size_t at = 0; at < body.size(); at += kBlockSize) {
      std::size_t n = std::min(kBlockSize, body.size() - at);
      kept += filter.filter(body.data() + at, n, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    kept += filter.finish(out.data());
  }
  benchmark::DoNotOptimize(kept);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_BodyFilterCrLf(benchmark::State& state) { filterBody(state, crLfBody(), ""); }
void BM_BodyFilterLf(benchmark::State& state) { filterBody(state, lfBody(), ""); }
void BM_BodyFilterCrLfMarker(benchmark::State& state) { filterBody(state, crLfBody(), kMarker); }
void BM_BodyFilterZeros(benchmark::State& state) { filterBody(state, zeroBody(), ""); }
void BM_BodyFilterZerosMarker(benchmark::State& state) { filterBody(state, zeroBody(), kMarker); }

void BM_PlainMemcpy(benchmark::State& state) {
  const std::string& body = crLfBody();
  std::vector<char> out(kBlockSize);
  for (auto _ : state) {
    for (std::size_t at = 0; at < body.size(); at += kBlockSize) {
      std::size_t n = std::min(kBlockSize, body.size() - at);
      std::memcpy(out.data(), body.data() + at, n);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// A scratch directory holding the body as a file; removed at exit.
class ScratchFiles {
 public:
  ScratchFiles() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/postbag-bench.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) return;
    directory_ = name.data();
    source_ = directory_ + "/source.txt";
    copy_ = directory_ + "/copy.txt";
    const std::string& body = crLfBody();
    int fd = ::open(source_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ready_ = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    ready_ = ::close(fd) == 0 && ready_;
  }
  ~ScratchFiles() {
    if (directory_.empty()) return;
    ::unlink(source_.c_str());
    ::unlink(copy_.c_str());
    ::rmdir(directory_.c_str());
  }

  bool ready() const { return ready_; }
  const std::string& directory() const { return directory_; }
  const std::string& source() const { return source_; }
  const std::string& copy() const { return copy_; }

 private:
  std::string directory_;
  std::string source_;
  std::string copy_;
  bool ready_ = false;
};

ScratchFiles& scratch() {
  static ScratchFiles files;
  return files;
}

// What `cat` does without copy_file_range: read a block, write it, until the
// end of the source, into a new file. The argument is the buffer's offset
// from a page boundary: the kernel's copy out of the page cache is much
// slower on some CPUs when the buffer is not 32-byte aligned, and a
// std::vector's storage sits 16 bytes past one.
void BM_PlainFileCopy(benchmark::State& state) {
  ScratchFiles& files = scratch();
  if (!files.ready()) {
    state.SkipWithError("cannot write the scratch source file");
    return;
  }
  constexpr std::size_t kPage = 4096;
  auto offset = static_cast<std::size_t>(state.range(0));
  std::unique_ptr<char, decltype(&std::free)> storage(
      static_cast<char*>(std::aligned_alloc(kPage, kBlockSize + kPage)), &std::free);
  char* block = storage.get() + offset;
  std::memset(storage.get(), 0, kBlockSize + kPage);
  for (auto _ : state) {
    state.PauseTiming();
    ::unlink(files.copy().c_str());
    state.ResumeTiming();
    int in = ::open(files.source().c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(files.copy().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) {
      state.SkipWithError("cannot open the scratch files");
      break;
    }
    for (;;) {
      ssize_t got = ::read(in, block, kBlockSize);
      if (got <= 0) break;
      if (::write(out, block, static_cast<std::size_t>(got)) != got) {
        state.SkipWithError("short write");
        break;
      }
    }
    ::close(in);
    ::close(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * crLfBody().size()));
}

class SilentConsole : public Console {
 public:
  void write(std::string_view) override {}
};

class NoDelay : public Delay {
 public:
  void pause(int) override {}
};

// One netmail message whose body is the whole source file, from the open
// source to the last byte in the packet: read, filter, buffer and write.
// The packet is never published, so nothing is synced to disk.
void BM_PacketWriterBodyCopy(benchmark::State& state) {
  ScratchFiles& files = scratch();
  if (!files.ready()) {
    state.SkipWithError("cannot write the scratch source file");
    return;
  }
  SilentConsole console;
  LocalClock clock;
  NoDelay delay;
  PosixFileSystem fileSystem;
  StderrDiagnostics diagnostics;
  Platform platform{console, clock, delay, fileSystem, diagnostics};
  MessageHeading heading;
  heading.toName = "Sysop";
  heading.fromName = "postbag-bench";
  heading.subject = "Body copy";
  for (auto _ : state) {
    RunSettings settings;
    settings.message.origin = {1, 105, 42, 0};
    settings.message.destination = {1, 105, 7, 0};
    auto writer = std::make_unique<PacketWriter>(settings, platform);
    writer->preparePacketPath(files.directory());
    writer->createPacket();
    std::unique_ptr<SourceFile> source;
    if (!fileSystem.openSource(files.source(), &source).ok()) {
      state.SkipWithError("cannot open the scratch source");
      break;
    }
    (void)writer->writeMessage(settings.message, "NET", heading, std::move(source));
    // The writer's destructor removes its unpublished packet; like the
    // removal of the plain copy, that is not timed.
    state.PauseTiming();
    writer.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * crLfBody().size()));
}

BENCHMARK(BM_PlainMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyFilterCrLf)->Apply(onEachKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyFilterLf)->Apply(onEachKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyFilterCrLfMarker)->Apply(onEachKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyFilterZeros)->Apply(onEachKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BodyFilterZerosMarker)->Apply(onEachKernel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainFileCopy)->Arg(0)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacketWriterBodyCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace postbag

BENCHMARK_MAIN();
