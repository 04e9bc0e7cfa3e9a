/*
 * Reports a failure by throwing a PayloadError that carries the message, so the function never
 * returns normally.
 */
#include "bootstrap/fatal_host.h"

#include "bootstrap/fatal.h"

void failWithMessage(const char* message) {
  throw PayloadError(message);
}
