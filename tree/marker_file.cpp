#include "tree/marker_file.h"

#include <stdlib.h>
#include <windows.h>

#include "base/process_state.h"
#include "base/wide_text.h"
#include "payload/format.h"
#include "payload/tree_marker.h"
#include "tree/file_system.h"
#include "tree/marker_check.h"
#include "tree/tree_folder.h"
#include "tree/tree_walk.h"

namespace {

constexpr size_t markerBufferSize = 65536;  // the marker writer's: holds any line (a name of 1023 units is 3069 bytes)
// A marker of a million files is about 64 MB; anything larger is no marker this launcher wrote.
constexpr uint64_t maximumMarkerSize = 64u << 20;

struct MarkerWriter {
  HANDLE file;
  char* buffer;  // markerBufferSize bytes, the caller's
  size_t used;
  uint64_t files;
  bool written;
};

void writeMarkerBytes(MarkerWriter& writer, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (writer.used == markerBufferSize) {
      DWORD done = 0;
      writer.written = writer.written && writeToFile(writer.file, writer.buffer, markerBufferSize, &done);
      writer.used = 0;
    }
    writer.buffer[writer.used++] = bytes[i];
  }
}

void writeMarkerText(MarkerWriter& writer, const char* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  writeMarkerBytes(writer, text, length);
}

void writeMarkerNumber(MarkerWriter& writer, uint64_t value) {
  char digits[decimalDigitsCapacity];
  writeMarkerBytes(writer, digits, formatDecimal(value, digits));
}

// The identity is ASCII: each unit is one byte of the marker.
void writeMarkerIdentity(MarkerWriter& writer, const wchar_t* identity) {
  for (const wchar_t* unit = identity; *unit != 0; ++unit) {
    char byte = static_cast<char>(*unit);
    writeMarkerBytes(writer, &byte, 1);
  }
}

bool listFileInMarker(const wchar_t* path, size_t rootLength, uint64_t size, unsigned long attributes, unsigned long,
                      void* context) {
  auto& writer = *static_cast<MarkerWriter*>(context);
  const wchar_t* name = path + rootLength + 1;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || sameWideText(name, markerName)) return true;
  char utf8[recordNameCapacity * 3];
  int length = WideCharToMultiByte(CP_UTF8, 0, name, -1, utf8, sizeof utf8, nullptr, nullptr);
  if (length <= 1) {
    writer.written = false;
    return false;
  }
  writeMarkerNumber(writer, size);
  writeMarkerBytes(writer, " ", 1);
  writeMarkerBytes(writer, utf8, static_cast<size_t>(length - 1));
  writeMarkerBytes(writer, "\n", 1);
  ++writer.files;
  return true;
}

bool finishDirectory(const wchar_t*, void*) {
  return true;
}

OwnedHandle openMarker(const wchar_t* directory) {
  wchar_t path[pathCapacity];
  joinPath(path, directory, markerName);
  // Sharing delete too: a check must never stand in the way of a repair or a retirement.
  return openFileAt(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN);
}

}  // namespace

bool markerNamesIdentity(const wchar_t* directory, const wchar_t* identity) {
  OwnedHandle marker = openMarker(directory);
  if (!marker.valid()) return false;
  constexpr DWORD lineLength = sizeof treeMarkerFirstLinePrefix - 1 + treeIdentityLength + 1;
  char line[lineLength];
  DWORD got = 0;
  if (!readFromFile(marker.get(), line, lineLength, &got) || got != lineLength || line[lineLength - 1] != '\n') {
    return false;
  }
  line[lineLength - 1] = 0;
  return lineIsFirstMarkerLine(line, identity);
}

bool checkPersistentTree(const wchar_t* directory, const wchar_t* identity) {
  OwnedHandle marker = openMarker(directory);
  if (!marker.valid()) return false;
  // The whole marker in one read, into a buffer of its size: a warm start's check costs the queries of
  // its files and this, nothing more (the reference tree's marker is about 150 KB).
  uint64_t size = 0;
  if (!sizeOfFile(marker.get(), &size) || size > maximumMarkerSize) return false;
  // An empty marker may get no buffer: it is no marker either way.
  char* text = static_cast<char*>(malloc(static_cast<size_t>(size)));
  if (text == nullptr) return false;
  DWORD got = 0;
  bool whole = readFromFile(marker.get(), text, static_cast<DWORD>(size), &got) && got == size &&
               checkMarkerText(text, static_cast<size_t>(size), directory, identity);
  free(text);
  return whole;
}

bool writeTreeMarker(const wchar_t* directory, const wchar_t* identity) {
  wchar_t path[pathCapacity];
  joinPath(path, directory, markerName);
  OwnedHandle marker = openFileAt(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL);
  if (!marker.valid()) return false;
  static char buffer[markerBufferSize];  // main thread only
  MarkerWriter writer = {marker.get(), buffer, 0, 0, true};
  writeMarkerText(writer, treeMarkerFirstLinePrefix);
  writeMarkerIdentity(writer, identity);
  writeMarkerBytes(writer, "\n", 1);
  static const TreeVisitor listing = {listFileInMarker, finishDirectory, true};
  writer.written = walkTree(directory, listing, &writer) && writer.written;
  writeMarkerText(writer, treeMarkerEndLinePrefix);
  writeMarkerNumber(writer, writer.files);
  writeMarkerBytes(writer, "\n", 1);
  DWORD done = 0;
  writer.written = writer.written && writeToFile(writer.file, writer.buffer, static_cast<DWORD>(writer.used), &done);
  return marker.close() && writer.written;
}
