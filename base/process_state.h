// The launcher's few process-wide values, kept together. Every other piece of state lives on the
// stack of the function that uses it or in the unit that owns it.
#pragma once

#include <windows.h>

constexpr size_t pathCapacity = 4096;  // units, terminator included

extern wchar_t targetDirectory[pathCapacity];    // absolute unpack directory; written once by the run sequence before
                                                 // anything reads it; the same text in parent and child
extern volatile LONG removeTargetOnExit;         // set (0 -> 1) by the run sequence when unpacking begins, back to
                                                 // 0 only by the unpacker when the directory proves not to be this
                                                 // start's; read by the cleanup, also on the console control thread
extern wchar_t ownModuleFileName[pathCapacity];  // GetModuleFileNameW of the executable, filled on first use; the
                                                 // child's application name and argument 0
