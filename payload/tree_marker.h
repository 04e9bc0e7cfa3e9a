// What a persistent launcher keeps in the folder that its target-directory template names, and the
// marker that tells a finished tree from anything else. Shared with the host tool, which computes the
// identity and keeps the marker's name free in the applications it packs. No Win32.
//
// The folder B (the template's expansion) may be shared by several builds and by other files:
//   B\<identity>              a published tree; its marker is at its top
//   B\<identity>.lock         the tree's lock file: shared by every running instance, exclusive while
//                             one run unpacks, swaps or retires the tree
//   B\<identity>.staging      a tree being unpacked; renamed to B\<identity> once complete
//   B\<identity>.trash-<n>    a tree or staging directory moved aside, to be deleted
// Only names of exactly these forms are ever touched; <identity> is 26 characters of the alphabet
// below, so that none of them can be taken for another.
//
// The marker, UTF-8 text with LF line ends, written last before the tree is published:
//   korval-onefile tree <identity>
//   <size> <name>             one line per file: decimal size, one blank, the name below the tree
//                             (backslash-separated); a directory's files on consecutive lines
//   end <count>               the number of file lines, so that a cut marker is never taken as whole
#pragma once

#include <stddef.h>

#define TREE_MARKER_NAME_TEXT ".korval-onefile-tree"
// What follows <identity> in the names beside a tree (above), for the launcher and for the host tool's
// `tree --remove`, which removes exactly these.
#define TREE_LOCK_SUFFIX_TEXT ".lock"
#define TREE_STAGING_SUFFIX_TEXT ".staging"
#define TREE_TRASH_SUFFIX_TEXT ".trash-"

// A per-run tree's in-use mark, at its top (tree/in_use_mark.h): every launcher keeps the name free.
#define IN_USE_MARK_NAME_TEXT ".korval-onefile-in-use"
constexpr char inUseMarkText[] = "korval-onefile tree in use\n";

constexpr size_t treeIdentityLength = 26;  // the first 128 bits of the record stream's SHA-256, in base32
constexpr char treeIdentityAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";  // RFC 4648 base32, lower case
constexpr char treeMarkerFirstLinePrefix[] = "korval-onefile tree ";
constexpr char treeMarkerEndLinePrefix[] = "end ";
