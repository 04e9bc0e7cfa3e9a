// The parent's process id, which a parent announces to the processes it starts in
// KORVAL_ONEFILE_PARENT: written and read here alone, so that the role decision and a template's {PID}
// take one text for one number, however the variable came to hold what it holds.
#pragma once

#include <stdint.h>

// True, with the number in *id, when text is a process id as a parent writes it: 1 to 10 decimal
// digits and nothing else (no blank, no sign), of a value that fits 32 bits. False for anything else,
// *id untouched.
bool parseProcessId(const wchar_t* text, uint32_t* id);

enum class ParentId {
  absent,     // unset or empty
  announced,  // a process id, in *id
  malformed,  // set, but not a process id as a parent writes it
};

// Reads KORVAL_ONEFILE_PARENT by parseProcessId's rule.
ParentId readParentId(uint32_t* id);

// Announces this process as the parent: KORVAL_ONEFILE_PARENT set to its id, in the form that
// readParentId reads.
void announceThisProcessAsParent();
