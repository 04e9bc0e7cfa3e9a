// The names in the folder of a persistent launcher's trees (laid out in payload/tree_marker.h): a
// name joined to a directory, a tree's names told from anything else in the folder, and a tree or a
// staging directory moved aside under a trash name, which a removal thread deletes later.
#pragma once

#include "base/process_state.h"
#include "base/wide_text.h"
#include "payload/tree_marker.h"
#include "tree/persistent_tree.h"

constexpr wchar_t markerName[] = WIDE_TEXT_OF(TREE_MARKER_NAME_TEXT);
constexpr wchar_t lockSuffix[] = WIDE_TEXT_OF(TREE_LOCK_SUFFIX_TEXT);
constexpr wchar_t stagingSuffix[] = WIDE_TEXT_OF(TREE_STAGING_SUFFIX_TEXT);
constexpr wchar_t trashSuffix[] = WIDE_TEXT_OF(TREE_TRASH_SUFFIX_TEXT);

// Writes directory, a backslash and name into out (pathCapacity units).
void joinPath(wchar_t* out, const wchar_t* directory, const wchar_t* name);

// True when text begins with prefix.
bool startsWith(const wchar_t* text, const wchar_t* prefix);

// True when a and b are the same text, unit for unit.
bool equal(const wchar_t* a, const wchar_t* b);

// A name in the tree folder that belongs to a tree: <identity> followed by "", ".lock", ".staging" or
// ".trash-..."; *suffix then points behind the identity. Anything else in the folder is never touched.
bool splitTreeName(const wchar_t* name, const wchar_t** suffix);

// Renames path (a tree or a staging directory of identity, in the tree folder) to a trash name that
// the removal thread of this or a later start deletes. True when path is gone.
bool moveAside(PersistentTree& t, const wchar_t* path, const wchar_t* identity, int retries);
