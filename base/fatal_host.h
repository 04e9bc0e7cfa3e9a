// The host tool's side of base/fatal.h: the shared payload reader reports a damaged block through
// failWithMessage(), which on Linux throws PayloadError instead of ending the process, so that the
// tool can say where the block went wrong and clean up what it was writing.
#pragma once

#include <stdexcept>

// Carries the launcher's own message ("Error, couldn't decode attached data." and the like). After one
// is thrown the PayloadStream is in an undefined reading state: close it, do not read on.
class PayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
