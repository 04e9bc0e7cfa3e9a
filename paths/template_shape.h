// The shape of a per-run template's last level, for telling the names of its runs' directories from
// other names in its folder by the name alone: a cheap first filter, never a proof that a directory
// is a run's tree (tree/tree_sweep.h proves that). Pure text, no system call.
#pragma once

#include <stddef.h>

// True when templateText is a per-run template whose folder part is fixed: its last level (after the
// last '\' or '/') holds {PID}, {TIME}, {TIME_US} or {RANDOM}, its folder part none of them, and its
// last level no reference whose value is a path ({TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM},
// {PROGRAM_DIR}, {PROGRAM_BASE}), so that every run's directory is a level of one folder. Then
// *folderLength is the length of the folder part, the separator left out.
bool splitPerRunTemplate(const wchar_t* templateText, size_t* folderLength);

// True when name could be the expansion of level, a per-run template's last level: {PID}, {TIME} and
// {TIME_US} stand for one or more decimal digits, {RANDOM} for 11 characters of the random name's
// alphabet, any other reference for any text; the rest is compared without regard to case.
bool nameFitsTemplateLevel(const wchar_t* name, const wchar_t* level);
