// The launcher's few process-wide values, kept together: those that the cleanup needs on whichever
// thread hears that the run ends (the main thread, the console control thread, the session-end
// window's thread, a failure report). Every other piece of state lives on the stack of the function
// that uses it, or in the unit that owns it; the functions that work on the target directory take it
// as a parameter.
//
// The rule: the run sequence writes targetDirectory once it is final, before it sets
// removeTargetOnExit; from then on nothing writes it. The cleanup reads it only after reading
// removeTargetOnExit as 1, so a thread never sees a directory half written or one that is not this
// start's to remove.
#pragma once

#include <windows.h>

constexpr size_t pathCapacity = 4096;  // units, terminator included: every path of the launcher

extern wchar_t targetDirectory[pathCapacity];  // the directory the cleanup removes: absolute, written by the run
                                               // sequence (parent role) before removeTargetOnExit is set
extern volatile LONG removeTargetOnExit;       // set (0 -> 1) by the run sequence when unpacking begins, back to
                                               // 0 only by the unpacker when the directory proves not to be this
                                               // start's; read by the cleanup, also on the console control thread
