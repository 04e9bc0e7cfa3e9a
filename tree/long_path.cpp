/*
 * Prefixes absolute drive and share paths for extended-length use and turns their forward slashes
 * into backslashes; any other path is copied unchanged, all through one builder over the caller's
 * buffer.
 */
#include "tree/long_path.h"

#include "base/wide_text.h"

namespace {

bool isSeparator(wchar_t unit) {
  return unit == L'\\' || unit == L'/';
}

bool isDriveLetter(wchar_t unit) {
  return (unit >= L'A' && unit <= L'Z') || (unit >= L'a' && unit <= L'z');
}

}  // namespace

wchar_t* toExtendedLengthPath(const wchar_t* path, wchar_t* buffer, size_t capacity) {
  // The system takes "\\?\", "\\.\" and their forward-slash spellings as device paths, which have
  // no plainer form to extend.
  bool devicePath = isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
                    isSeparator(path[3]);
  bool drivePath = isDriveLetter(path[0]) && path[1] == L':' && isSeparator(path[2]);
  // A third unit that is neither the terminator nor a separator is needed, so a bare "\\" or
  // "\\\x" is copied unchanged.
  bool sharePath = !devicePath && isSeparator(path[0]) && isSeparator(path[1]) && path[2] != 0 &&
                   !isSeparator(path[2]);
  WideTextBuilder out(buffer, capacity);
  const wchar_t* rest = path;
  if (drivePath) {
    out.append(L"\\\\?\\");
  } else if (sharePath) {
    out.append(L"\\\\?\\UNC\\");
    // The two leading separators are dropped, as the prefix stands for them: "\\srv/s" becomes
    // "\\?\UNC\srv\s".
    rest = path + 2;
  } else {
    out.append(path);
    return buffer;
  }
  // A drive path keeps all its units after the prefix: "C:/a" becomes "\\?\C:\a".
  for (; *rest != 0; ++rest) out.append(*rest == L'/' ? L'\\' : *rest);
  return buffer;
}
