#include "child/missing_modules.h"

#include <wchar.h>
#include <windows.h>

#include "base/little_endian.h"
#include "base/wide_text.h"
#include "tree/file_system.h"

namespace {

// Narrow text appended up to its capacity; what does not fit is dropped and remembered, so that the
// line can say that it was cut.
struct NarrowText {
  char* buffer;
  size_t capacity;
  size_t length = 0;
  bool cut = false;

  void append(const char* text, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      if (length + 1 >= capacity) {
        cut = true;
        break;
      }
      buffer[length++] = text[i];
    }
    buffer[length] = 0;
  }
  void append(const char* text) { append(text, lstrlenA(text)); }
  void appendPath(const wchar_t* path) {
    char units[4 * MAX_PATH];
    int length = static_cast<int>(wideLength(path));
    // In pieces, each whole in code points: a surrogate pair is never split between two.
    for (int at = 0; at < length;) {
      int count = length - at < MAX_PATH ? length - at : MAX_PATH;
      if (count < length - at && path[at + count - 1] >= 0xD800 && path[at + count - 1] <= 0xDBFF) --count;
      int written = WideCharToMultiByte(CP_UTF8, 0, path + at, count, units, sizeof units, nullptr, nullptr);
      append(units, written > 0 ? static_cast<size_t>(written) : 0);
      at += count;
    }
  }
};

// The file offset of an address of the image, through the section holding it; 0 when none holds it
// (offset 0 is the DOS header, never a table).
uint64_t fileOffsetOf(const FileView& view, uint64_t sectionTable, unsigned sectionCount, uint32_t rva) {
  for (unsigned i = 0; i < sectionCount; ++i) {
    uint64_t header = sectionTable + 40ull * i;
    if (!view.holds(header, 40)) return 0;
    uint32_t virtualAddress = loadLittleEndian32(view.bytes() + header + 12);
    uint32_t rawSize = loadLittleEndian32(view.bytes() + header + 16);
    uint32_t rawOffset = loadLittleEndian32(view.bytes() + header + 20);
    if (rva >= virtualAddress && rva - virtualAddress < rawSize) return uint64_t{rawOffset} + (rva - virtualAddress);
  }
  return 0;
}

// The headers of a PE image that the scan reads: where its import table starts, and whether it is an
// x86-64 one (PE32+, machine 0x8664), the only kind the launcher's application can load.
struct ImageHeaders {
  bool image = false;        // a readable PE image at all
  bool x8664 = false;
  uint64_t sectionTable = 0;
  unsigned sectionCount = 0;
  uint64_t importTable = 0;  // file offset of the first import descriptor; 0: none
};

ImageHeaders readHeaders(const FileView& view) {
  ImageHeaders headers;
  if (view.bytes() == nullptr || !view.holds(0, 0x40) || view.bytes()[0] != 'M' || view.bytes()[1] != 'Z') return headers;
  uint64_t coff = uint64_t{loadLittleEndian32(view.bytes() + 0x3C)} + 4;
  if (!view.holds(coff, 20) || loadLittleEndian32(view.bytes() + coff - 4) != 0x00004550) return headers;
  headers.image = true;
  headers.sectionCount = loadLittleEndian16(view.bytes() + coff + 2);
  uint16_t optionalSize = loadLittleEndian16(view.bytes() + coff + 16);
  uint64_t optional = coff + 20;
  headers.sectionTable = optional + optionalSize;
  // PE32+ for x86-64 only; the import table is data directory 1.
  headers.x8664 = loadLittleEndian16(view.bytes() + coff) == 0x8664 && view.holds(optional, 2) &&
                  loadLittleEndian16(view.bytes() + optional) == 0x20B;
  if (!headers.x8664 || optionalSize < 128 || !view.holds(optional, 128) ||
      loadLittleEndian32(view.bytes() + optional + 108) < 2) {
    return headers;
  }
  uint32_t importRva = loadLittleEndian32(view.bytes() + optional + 120);
  if (importRva != 0) headers.importTable = fileOffsetOf(view, headers.sectionTable, headers.sectionCount, importRva);
  return headers;
}

// Whether the file folder\name exists, with path (capacity units) made for it. folder is in the
// extended-length form, so that a tree deeper than MAX_PATH is searched too. A path the system cannot
// take (too long) counts as present: a module is named missing only when the system said so.
bool existsIn(const wchar_t* folder, size_t folderLength, const char* name, wchar_t* path, size_t capacity) {
  if (folderLength + 1 + MAX_PATH >= capacity) return true;
  for (size_t i = 0; i < folderLength; ++i) path[i] = folder[i];
  path[folderLength] = 0;
  appendWideUnit(path, capacity, L'\\');
  size_t at = folderLength + 1;
  for (const char* c = name; *c != 0 && at + 1 < capacity; ++c) path[at++] = static_cast<unsigned char>(*c);
  path[at] = 0;
  if (attributesOf(path) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool startsWithIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (lowerAscii(*text) != *prefix) return false;
  }
  return true;
}

bool sameIgnoringCase(const char* a, const char* b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    if (lowerAscii(*a) != lowerAscii(*b)) return false;
  }
  return *a == *b;
}

// The DLLs of the application that the scan reaches, by name (the loader keeps one module per name):
// the entry first, then each DLL found in the tree, to be scanned in turn. More than the table holds
// are not followed; an application with that many of its own DLLs still has its first ones named.
constexpr unsigned maxScannedModules = 64;
struct ScannedModules {
  char names[maxScannedModules][MAX_PATH];
  wchar_t folders[maxScannedModules];  // where each was found: 'e' the entry's folder, 't' the tree's top
  unsigned needer[maxScannedModules];  // the module whose import brought it in
  unsigned count;
};
ScannedModules scanned;    // used by the failing child's, or the parent's, one thread
wchar_t candidate[32768];  // the path tried for each module, and of each module scanned

// Where the scan looks: the entry's folder, the tree's top (a library entry only: the launcher adds
// it for the library's load) and the system folder, as the loader looked; each in the extended-length
// form (tree/long_path.h), which every path made from them keeps.
struct SearchFolders {
  wchar_t entry[extendedPathCapacity];
  size_t entryLength;
  wchar_t top[extendedPathCapacity];  // empty for a program entry
  size_t topLength;
  wchar_t system[MAX_PATH + extendedLengthGrowth];
  size_t systemLength;
};

// What a scan found wrong: missing DLLs and DLLs of another machine, each list written as it grows.
struct Findings {
  NarrowText missing;
  NarrowText foreign;
  unsigned missingCount = 0;
  unsigned foreignCount = 0;
};

void appendName(NarrowText& out, unsigned& count, const char* name, unsigned needer) {
  out.append(count == 0 ? "" : ", ");
  out.append(name);
  if (needer != 0) {
    out.append(" (for ");
    out.append(scanned.names[needer]);
    out.append(")");
  }
  ++count;
}

// Follows the load-time imports of scanned module index, found at path.
void scanImports(const wchar_t* path, unsigned index, const SearchFolders& folders, Findings& findings) {
  FileView view(path);
  ImageHeaders headers = readHeaders(view);
  if (!headers.x8664 || headers.importTable == 0) return;
  uint64_t descriptor = headers.importTable;
  // 20-byte descriptors up to one without a name; at most 1024, whatever the file claims.
  for (unsigned i = 0; i < 1024 && view.holds(descriptor, 20); ++i, descriptor += 20) {
    uint32_t nameRva = loadLittleEndian32(view.bytes() + descriptor + 12);
    if (nameRva == 0) break;
    uint64_t nameAt = fileOffsetOf(view, headers.sectionTable, headers.sectionCount, nameRva);
    char name[MAX_PATH];
    size_t length = 0;
    while (nameAt != 0 && view.holds(nameAt + length, 1) && view.bytes()[nameAt + length] != 0 && length + 1 < MAX_PATH) {
      name[length] = static_cast<char>(view.bytes()[nameAt + length]);
      ++length;
    }
    name[length] = 0;
    if (length == 0) continue;
    // API sets are names the loader resolves through its schema, not files.
    if (startsWithIgnoringCase(name, "api-ms-") || startsWithIgnoringCase(name, "ext-ms-")) continue;
    bool known = false;
    for (unsigned k = 0; k < scanned.count && !known; ++k) known = sameIgnoringCase(scanned.names[k], name);
    if (known) continue;
    wchar_t where = 0;
    if (existsIn(folders.entry, folders.entryLength, name, candidate, 32768)) {
      where = L'e';
    } else if (folders.topLength != 0 && existsIn(folders.top, folders.topLength, name, candidate, 32768)) {
      where = L't';
    } else if (existsIn(folders.system, folders.systemLength, name, candidate, 32768)) {
      continue;  // the system's own, which the loader had
    }
    if (scanned.count == maxScannedModules) return;
    unsigned added = scanned.count++;
    for (size_t k = 0; k <= length; ++k) scanned.names[added][k] = name[k];
    scanned.folders[added] = where;
    scanned.needer[added] = index;
    if (where == 0) appendName(findings.missing, findings.missingCount, name, index);
  }
}

// Scans the entry at entryPath and every DLL of the tree that it reaches; a DLL of the tree that is
// not x86-64 is a finding too.
void scanApplication(const wchar_t* entryPath, const SearchFolders& folders, Findings& findings) {
  scanned.count = 1;
  scanned.names[0][0] = 0;
  scanImports(entryPath, 0, folders, findings);
  for (unsigned index = 1; index < scanned.count; ++index) {
    if (scanned.folders[index] == 0) continue;
    const wchar_t* folder = scanned.folders[index] == L'e' ? folders.entry : folders.top;
    size_t folderLength = scanned.folders[index] == L'e' ? folders.entryLength : folders.topLength;
    static wchar_t path[32768];
    path[0] = 0;
    if (existsIn(folder, folderLength, scanned.names[index], path, 32768) && path[0] != 0) {
      FileView view(path);
      ImageHeaders headers = readHeaders(view);
      if (headers.image && !headers.x8664) {
        appendName(findings.foreign, findings.foreignCount, scanned.names[index], scanned.needer[index]);
        continue;
      }
      scanImports(path, index, folders, findings);
    }
  }
}

// Writes "'<entryPath>' needs a.dll, b.dll (for a.dll), found neither in the unpacked folder nor on
// the system." and, for DLLs of another machine, "... needs c.dll, which in the unpacked folder is not
// an x86-64 DLL."; returns how many DLLs it named.
unsigned describeFindings(const wchar_t* directory, const wchar_t* entryPath, bool program, NarrowText& out) {
  // The folders, once, in the form the file-system module passes through as it is. The entry's
  // path, and the tree's top that it lies in, fit a plain path's capacity.
  static SearchFolders folders;
  static wchar_t plain[pathCapacity];
  size_t slash = 0;
  for (size_t i = 0; entryPath[i] != 0; ++i) {
    if (entryPath[i] == L'\\') slash = i;
  }
  if (slash >= pathCapacity) return 0;
  wmemcpy(plain, entryPath, slash);
  plain[slash] = 0;
  folders.entryLength = wideLength(toExtendedLengthPath(plain, folders.entry, extendedPathCapacity));
  folders.top[0] = 0;
  if (!program) toExtendedLengthPath(directory, folders.top, extendedPathCapacity);
  folders.topLength = wideLength(folders.top);
  UINT systemLength = GetSystemDirectoryW(plain, MAX_PATH);
  if (systemLength == 0 || systemLength >= MAX_PATH) return 0;
  folders.systemLength = wideLength(toExtendedLengthPath(plain, folders.system, MAX_PATH + extendedLengthGrowth));
  // Each list holds at most maxScannedModules names with their needers: 64 * (2 * 260 + 8) bytes.
  static char missing[maxScannedModules * (2 * MAX_PATH + 8)], foreign[maxScannedModules * (2 * MAX_PATH + 8)];
  Findings findings{{missing, sizeof missing}, {foreign, sizeof foreign}};
  missing[0] = foreign[0] = 0;
  scanApplication(entryPath, folders, findings);
  if (findings.missingCount != 0) {
    out.append(" needs ");
    out.append(missing);
    out.append(", found neither in the unpacked folder nor on the system.");
  }
  if (findings.foreignCount != 0) {
    out.append(findings.missingCount != 0 ? " It needs " : " needs ");
    out.append(foreign);
    out.append(findings.foreignCount == 1 ? ", which in the unpacked folder is not an x86-64 DLL."
                                          : ", which in the unpacked folder are not x86-64 DLLs.");
  }
  return findings.missingCount + findings.foreignCount;
}

}  // namespace

void describeLoadFailure(const wchar_t* directory, const wchar_t* libraryPath, unsigned long error, char* text,
                         size_t capacity) {
  if (capacity == 0) return;
  NarrowText out{text, capacity};
  text[0] = 0;
  out.append("'");
  out.appendPath(libraryPath);
  out.append("'");
  bool dependency = error == ERROR_MOD_NOT_FOUND || error == ERROR_BAD_EXE_FORMAT;
  unsigned named = dependency ? describeFindings(directory, libraryPath, false, out) : 0;
  if (named == 0) {
    out.length = 0;
    out.cut = false;
    text[0] = 0;
    out.append("Entry library: '");
    out.appendPath(libraryPath);
    out.append("'.");
  }
  if (out.cut && capacity > 4) {
    out.length = capacity - 4;
    out.cut = false;
    out.append("...");
  }
}

bool describeProgramStartFailure(const wchar_t* programPath, unsigned long status, char* text, size_t capacity) {
  if (capacity == 0) return false;
  // The loader's statuses for a program it could not start: a DLL not found (STATUS_DLL_NOT_FOUND) or
  // not an image for this machine (STATUS_INVALID_IMAGE_FORMAT). A program might also end with one of
  // them by itself; its DLLs are then all there, the scan finds nothing, and nothing is said.
  if (status != 0xC0000135 && status != 0xC000007B) return false;
  NarrowText out{text, capacity};
  text[0] = 0;
  out.append(status == 0xC0000135 ? "Error, start program. (status 0xC0000135: a DLL was not found) '"
                                  : "Error, start program. (status 0xC000007B: a DLL is not for this machine) '");
  out.appendPath(programPath);
  out.append("'");
  if (describeFindings(nullptr, programPath, true, out) == 0) return false;
  if (out.cut && capacity > 4) {
    out.length = capacity - 4;
    out.append("...");
  }
  return true;
}
