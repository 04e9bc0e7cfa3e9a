// The running executable's own path, raw and resolved, and the resolution of any file path to the form
// in which two processes of the same file can be compared.
#pragma once

#include <stddef.h>

// GetModuleFileNameW of the executable, read once (the only place that reads it) and kept for the life
// of the process: the child's application name and argument 0, and the {PROGRAM} of a persistent
// tree's folder. Holds up to pathCapacity units with the terminator, the capacity of every path of
// the launcher; aborts when the system gives no path or a longer one. First called by the main thread
// before any other thread starts.
const wchar_t* ownModulePath();

// Returns the executable's path in the resolved form (true: final path of the file, long-path prefixes
// removed, directory part short) or the raw form (false: the module path with its directory part
// short), both made from ownModulePath(). Cached per form for the life of the process; the caller never changes or frees the text.
const wchar_t* ownExecutablePath(bool resolved);

// Rewrites the file path in buffer (capacity units) in place into its resolved form. A file that cannot
// be opened keeps its path, with only the directory part shortened. Overflows abort.
void resolveFinalPath(wchar_t* buffer, size_t capacity);

// Removes the long-path prefix from a path that has a plainer form: "\\?\C:\x" becomes "C:\x" and
// "\\?\UNC\srv\sh\x" becomes "\\srv\sh\x". Any other "\\?\" path (a volume path) stays as it is.
void removeLongPathPrefixes(wchar_t* path);

// Rewrites, in place, the directory part of the path in buffer into its short (8.3) form; the name
// part after the last backslash stays as it is. Overflows abort.
void toShortPath(wchar_t* buffer, size_t capacity);
