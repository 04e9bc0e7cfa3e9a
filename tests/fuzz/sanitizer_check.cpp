// A fault of each kind that the replays' sanitizers must report, chosen by the input's text: the tests
// in CMakeLists.txt that run it show that the replays are really built with the sanitizers. Not a
// fuzz target: run.sh never builds it.
#include <limits.h>
#include <stdint.h>
#include <stddef.h>

#include <string>

namespace {
// Written through a volatile pointer, so that the compiler cannot drop the allocation.
int* volatile leaked = nullptr;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  if (input == "heap_overflow") return data[size];  // the byte after the input
  if (input == "signed_overflow") {
    volatile int largest = INT_MAX;
    return largest + 1;
  }
  if (input == "leak") {
    leaked = new int[4];
    leaked = nullptr;
  }
  return 0;
}
