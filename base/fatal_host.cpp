#include "base/fatal_host.h"

#include "base/fatal.h"

void failWithMessage(const char* message) {
  throw PayloadError(message);
}
