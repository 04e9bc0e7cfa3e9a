#include "child/missing_modules.h"

#include <windows.h>

#include "base/little_endian.h"
#include "base/wide_text.h"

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

// A read-only view of the whole file, closed when this goes away.
struct FileView {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  const uint8_t* bytes = nullptr;
  uint64_t size = 0;

  explicit FileView(const wchar_t* path) {
    file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    LARGE_INTEGER fileSize;
    if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &fileSize) || fileSize.QuadPart == 0) return;
    mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return;
    bytes = static_cast<const uint8_t*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
    if (bytes != nullptr) size = static_cast<uint64_t>(fileSize.QuadPart);
  }
  ~FileView() {
    if (bytes != nullptr) UnmapViewOfFile(bytes);
    if (mapping != nullptr) CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
  bool holds(uint64_t offset, uint64_t count) const { return offset <= size && count <= size - offset; }
};

// The file offset of an address of the image, through the section holding it; 0 when none holds it
// (offset 0 is the DOS header, never a table).
uint64_t fileOffsetOf(const FileView& view, uint64_t sectionTable, unsigned sectionCount, uint32_t rva) {
  for (unsigned i = 0; i < sectionCount; ++i) {
    uint64_t header = sectionTable + 40ull * i;
    if (!view.holds(header, 40)) return 0;
    uint32_t virtualAddress = loadLittleEndian32(view.bytes + header + 12);
    uint32_t rawSize = loadLittleEndian32(view.bytes + header + 16);
    uint32_t rawOffset = loadLittleEndian32(view.bytes + header + 20);
    if (rva >= virtualAddress && rva - virtualAddress < rawSize) return uint64_t{rawOffset} + (rva - virtualAddress);
  }
  return 0;
}

// Whether the file folder\name exists. A path the system cannot take (too long) counts as present:
// a module is named missing only when the system said so.
bool existsIn(const wchar_t* folder, size_t folderLength, const char* name, wchar_t* path, size_t capacity) {
  if (folderLength + 1 + MAX_PATH >= capacity) return true;
  for (size_t i = 0; i < folderLength; ++i) path[i] = folder[i];
  path[folderLength] = 0;
  appendWideUnit(path, capacity, L'\\');
  size_t at = folderLength + 1;
  for (const char* c = name; *c != 0 && at + 1 < capacity; ++c) path[at++] = static_cast<unsigned char>(*c);
  path[at] = 0;
  if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD error = GetLastError();
  return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
}

bool startsWithIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    char c = *text >= 'A' && *text <= 'Z' ? static_cast<char>(*text + 32) : *text;
    if (c != *prefix) return false;
  }
  return true;
}

wchar_t candidate[32768];  // the path tried for each module; used by the failing child's one thread

// Appends to out the load-time imports of the library that are missing; returns how many.
unsigned appendMissingModules(const wchar_t* directory, const wchar_t* libraryPath, NarrowText& out) {
  FileView view(libraryPath);
  if (view.bytes == nullptr || !view.holds(0, 0x40) || view.bytes[0] != 'M' || view.bytes[1] != 'Z') return 0;
  uint64_t coff = uint64_t{loadLittleEndian32(view.bytes + 0x3C)} + 4;
  if (!view.holds(coff, 20) || loadLittleEndian32(view.bytes + coff - 4) != 0x00004550) return 0;
  unsigned sectionCount = loadLittleEndian16(view.bytes + coff + 2);
  uint16_t optionalSize = loadLittleEndian16(view.bytes + coff + 16);
  uint64_t optional = coff + 20;
  // PE32+ only (the launcher loads nothing else); the import table is data directory 1.
  if (optionalSize < 128 || !view.holds(optional, 128) || loadLittleEndian16(view.bytes + optional) != 0x20B ||
      loadLittleEndian32(view.bytes + optional + 108) < 2) {
    return 0;
  }
  uint32_t importRva = loadLittleEndian32(view.bytes + optional + 120);
  uint64_t descriptor = importRva != 0 ? fileOffsetOf(view, optional + optionalSize, sectionCount, importRva) : 0;
  if (descriptor == 0) return 0;

  const wchar_t* slash = libraryPath;
  for (const wchar_t* c = libraryPath; *c != 0; ++c) {
    if (*c == L'\\') slash = c;
  }
  wchar_t system[MAX_PATH];
  UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
  if (systemLength == 0 || systemLength >= MAX_PATH) return 0;

  unsigned missing = 0;
  // 20-byte descriptors up to one without a name; at most 1024, whatever the file claims.
  for (unsigned i = 0; i < 1024 && view.holds(descriptor, 20); ++i, descriptor += 20) {
    uint32_t nameRva = loadLittleEndian32(view.bytes + descriptor + 12);
    if (nameRva == 0) break;
    uint64_t nameAt = fileOffsetOf(view, optional + optionalSize, sectionCount, nameRva);
    char name[MAX_PATH];
    size_t length = 0;
    while (nameAt != 0 && view.holds(nameAt + length, 1) && view.bytes[nameAt + length] != 0 && length + 1 < MAX_PATH) {
      name[length] = static_cast<char>(view.bytes[nameAt + length]);
      ++length;
    }
    name[length] = 0;
    if (length == 0) continue;
    // API sets are names the loader resolves through its schema, not files.
    if (startsWithIgnoringCase(name, "api-ms-") || startsWithIgnoringCase(name, "ext-ms-")) continue;
    if (existsIn(libraryPath, static_cast<size_t>(slash - libraryPath), name, candidate, 32768) ||
        existsIn(directory, wideLength(directory), name, candidate, 32768) ||
        existsIn(system, systemLength, name, candidate, 32768)) {
      continue;
    }
    out.append(missing == 0 ? " needs " : ", ");
    out.append(name, length);
    ++missing;
  }
  return missing;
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
  unsigned missing = error == ERROR_MOD_NOT_FOUND ? appendMissingModules(directory, libraryPath, out) : 0;
  if (missing == 0) {
    out.length = 0;
    out.cut = false;
    text[0] = 0;
    out.append("Entry library: '");
    out.appendPath(libraryPath);
    out.append("'.");
  } else {
    out.append(", found neither in the unpacked folder nor on the system.");
  }
  if (out.cut && capacity > 4) {
    out.length = capacity - 4;
    out.cut = false;
    out.append("...");
  }
}
