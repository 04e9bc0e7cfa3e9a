/*
 * Exports one function that returns a fixed wide text, valid for the whole process.
 */
#include "greeting.h"

GREETING_API const wchar_t* greetingText() {
  return L"Hello from greeting.dll, loaded beside hello.dll.";
}
