// Appends the self-test seal to a freshly linked postbag executable.

#include <cstdio>

#include "seal/executable_seal.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: postbag-seal EXECUTABLE\n");
    return 2;
  }
  if (postbag::FileError error = postbag::sealExecutable(argv[1]); !error.ok()) {
    std::fprintf(stderr, "postbag-seal: %s\n", error.reason.c_str());
    return 1;
  }
  return 0;
}
