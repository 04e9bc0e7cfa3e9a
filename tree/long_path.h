// The extended-length form of a path ("\\?\C:\dir\file", "\\?\UNC\server\share\file"), in which the
// file functions take paths of up to 32,767 units instead of stopping at MAX_PATH (260). Pure text
// work, no system call.
#pragma once

#include <stddef.h>

// How many units the extended-length form may add: "\\?\UNC\" stands where "\\" stood.
constexpr size_t extendedLengthGrowth = 6;

// Writes the extended-length form of path into buffer (capacity units) and returns buffer.
//
// path must be absolute: a drive path ("C:\x") becomes "\\?\C:\x", a share path ("\\server\share\x")
// "\\?\UNC\server\share\x", and its forward slashes become backslashes, which the system does for a
// plain path but not for an extended-length one. Anything else (already extended "\\?\x" or a device
// path "\\.\x", relative, rooted without a drive, or a bare drive "C:") is copied unchanged, so the
// system gets it exactly as given.
//
// What the system does to a plain path and does not do here: "." and ".." components and trailing dots
// and blanks are taken literally in the extended form. The launcher's paths have none: the target
// directory is a full path, and record names with such components never reach the file system.
//
// A result that does not fit capacity aborts.
wchar_t* toExtendedLengthPath(const wchar_t* path, wchar_t* buffer, size_t capacity);
