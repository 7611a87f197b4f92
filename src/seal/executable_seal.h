#ifndef POSTBAG_SEAL_EXECUTABLE_SEAL_H_
#define POSTBAG_SEAL_EXECUTABLE_SEAL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "types/file_error.h"

namespace postbag {

// The build appends a 16-byte seal to the executable: the 8 bytes "PBSEAL01"
// and the 64-bit FNV-1a checksum (little-endian) of every byte before the
// seal. A change of any single byte, a cut or an appendix breaks it.
inline constexpr std::string_view kSealMagic = "PBSEAL01";
inline constexpr std::size_t kSealSize = 16;

// Checksum of `size` bytes, continuing from `state` (start with kFnvStart).
inline constexpr std::uint64_t kFnvStart = 0xcbf29ce484222325ull;
std::uint64_t fnv1a(std::uint64_t state, const unsigned char* data, std::size_t size);

// The self-test: reads the file at `path` and stores in `intact` whether it
// ends with a valid seal over the rest of it. Fails when the file could not
// be opened or read, and then nothing is known.
FileError checkExecutableSeal(const std::string& path, bool* intact);

// Appends the seal to the file at `path`. Refuses a file that is sealed
// already (number 0). The reason names what could not be done to the file.
FileError sealExecutable(const std::string& path);

}  // namespace postbag

#endif  // POSTBAG_SEAL_EXECUTABLE_SEAL_H_
