// Walking a directory tree that the launcher made (a persistent tree, its staging or trash) with a
// fixed amount of memory: for the marker's list of files and for deleting trees.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What a walk does with each thing it meets; each function returns false to stop the walk.
struct TreeVisitor {
  // A file, or a link of any kind (never followed): its full path (root, a backslash, the name below
  // root, which starts at path + rootLength + 1), its size and its attributes.
  bool (*entry)(const wchar_t* path, size_t rootLength, uint64_t size, unsigned long attributes, void* context);
  // A directory (the root included) after everything below it has been visited.
  bool (*directoryDone)(const wchar_t* path, void* context);
};

// Visits everything below root, depth first; within a directory, all of its files come before its
// subdirectories, so that a directory's files are visited one after the other. Directory links
// (junctions, symbolic links) are handed to entry, never entered: a walk stays inside root. Names whose
// path would not fit pathCapacity units, and levels deeper than 512, are left out. Returns false when
// a visitor stopped the walk or root cannot be listed, true otherwise.
bool walkTree(const wchar_t* root, const TreeVisitor& visitor, void* context);

// Deletes root and everything below it, read-only files included; links are deleted, not followed.
// Stops between two deletions once *stop is non-zero (stop may be null). True when root is gone.
bool deleteDirectoryTree(const wchar_t* root, volatile long* stop);
