// The names in the folder of a persistent launcher's trees (laid out in payload/tree_marker.h): one
// tree's paths, a name joined to a directory, a tree's names told from anything else in the folder,
// and a tree or a staging directory moved aside under a trash name, which a removal thread deletes.
#pragma once

#include "base/process_state.h"
#include "base/wide_text.h"
#include "payload/tree_marker.h"

constexpr wchar_t markerName[] = WIDE_TEXT_OF(TREE_MARKER_NAME_TEXT);
constexpr wchar_t lockSuffix[] = WIDE_TEXT_OF(TREE_LOCK_SUFFIX_TEXT);
constexpr wchar_t stagingSuffix[] = WIDE_TEXT_OF(TREE_STAGING_SUFFIX_TEXT);
constexpr wchar_t trashSuffix[] = WIDE_TEXT_OF(TREE_TRASH_SUFFIX_TEXT);

// One persistent tree's paths, all absolute, as nameTree makes them.
struct TreePaths {
  wchar_t path[pathCapacity];         // the tree: the folder, a backslash, the identity
  wchar_t folder[pathCapacity];       // path without its last level: the template's expansion
  wchar_t lockPath[pathCapacity];     // path + ".lock"
  wchar_t stagingPath[pathCapacity];  // path + ".staging"
  const wchar_t* identity;            // the tree's identity: the one tree never retired
};

// Fills paths for the tree at directory (absolute: the folder, a backslash, identity); identity is
// kept, not copied.
void nameTree(TreePaths& paths, const wchar_t* directory, const wchar_t* identity);

// Writes directory, a backslash and name into out (pathCapacity units).
void joinPath(wchar_t* out, const wchar_t* directory, const wchar_t* name);

// A name in the tree folder that belongs to a tree: <identity> followed by "", ".lock", ".staging" or
// ".trash-..."; *suffix then points behind the identity. Anything else in the folder is never touched.
bool splitTreeName(const wchar_t* name, const wchar_t** suffix);

// Renames path (a tree or a staging directory of identity, in folder) to a trash name that the removal
// thread of this or a later start deletes, retrying a refused rename that many times (file_system.h).
// True when path is gone.
bool moveAside(const wchar_t* folder, const wchar_t* path, const wchar_t* identity, int retries);
