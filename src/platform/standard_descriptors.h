#ifndef POSTBAG_PLATFORM_STANDARD_DESCRIPTORS_H_
#define POSTBAG_PLATFORM_STANDARD_DESCRIPTORS_H_

namespace postbag {

// Opens /dev/null on each of standard input, output and error that the
// process was started with closed. Until then the next file opened takes
// the lowest free descriptor, and a packet opened as descriptor 1 would
// receive the console's text. Must run before anything else is opened.
void openClosedStandardDescriptors();

}  // namespace postbag

#endif  // POSTBAG_PLATFORM_STANDARD_DESCRIPTORS_H_
