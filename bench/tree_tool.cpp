// bench_tree: the pieces of a launcher's work done alone, as the benchmark's yardsticks. Prints
// "key=value" lines for bench.py.
//
//   bench_tree write STREAM DIR [PIECE]
//                                 loads a record stream (the payload's decompressed content) into memory,
//                                 then writes its files below DIR as plainly as Win32 allows: one
//                                 CreateDirectoryW per new directory, one WriteFile per file (or per
//                                 PIECE bytes). write_ms counts the writing only.
//   bench_tree delete DIR         the launcher's deletion request alone (SHFileOperationW, same flags):
//                                 delete_ms.
//   bench_tree list DIR           lists every directory of a tree once (one basic listing in large pieces
//                                 per directory, nothing read): list_ms, and the files and directories
//                                 seen; then asks for each file's attributes, as a persistent launcher's
//                                 check does: query_ms.
//   bench_tree decode BLOCK       reads a whole payload block with the launcher's own stream and record
//                                 reader, writing nothing: decode_ms, and the reader's own memory
//                                 (stream_commit: private memory with the stream open at its end, less
//                                 that before it was opened).
#include <windows.h>

#include <psapi.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

#include <set>
#include <string>
#include <vector>

#include "payload/record_reader.h"
#include "payload/stream_reader.h"

namespace {

int64_t now() {
  LARGE_INTEGER n;
  QueryPerformanceCounter(&n);
  return n.QuadPart;
}

double milliseconds(int64_t from, int64_t to) {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return 1000.0 * static_cast<double>(to - from) / static_cast<double>(f.QuadPart);
}

[[noreturn]] void fail(const char* what, const std::wstring& path) {
  fprintf(stderr, "bench_tree: %s: %ls (error %lu)\n", what, path.c_str(), GetLastError());
  exit(2);
}

// The whole file in memory, every page touched, so that the timed part never waits for the disk.
uint8_t* loadFile(const std::wstring& path, uint64_t* size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("cannot open", path);
  LARGE_INTEGER length;
  GetFileSizeEx(file, &length);
  *size = static_cast<uint64_t>(length.QuadPart);
  auto* data = static_cast<uint8_t*>(VirtualAlloc(nullptr, *size + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  if (data == nullptr) fail("out of memory for", path);
  uint64_t done = 0;
  while (done < *size) {
    DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(*size - done, 1 << 30));
    DWORD got = 0;
    if (!ReadFile(file, data + done, chunk, &got, nullptr) || got == 0) fail("cannot read", path);
    done += got;
  }
  CloseHandle(file);
  return data;
}

uint64_t readLittleEndian64(const uint8_t* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}

int writeTree(const std::wstring& streamPath, const std::wstring& directory, DWORD pieceSize) {
  uint64_t size = 0;
  const uint8_t* stream = loadFile(streamPath, &size);
  const uint8_t* end = stream + size;
  std::set<std::wstring> made;
  uint64_t files = 0, bytes = 0;

  int64_t begin = now();
  if (!CreateDirectoryW(directory.c_str(), nullptr)) fail("cannot create", directory);
  const uint8_t* at = stream;
  for (;;) {
    std::wstring name;
    while (at + 2 <= end && (at[0] | at[1]) != 0) {
      name.push_back(static_cast<wchar_t>(at[0] | (at[1] << 8)));
      at += 2;
    }
    at += 2;
    if (name.empty()) break;
    uint64_t length = readLittleEndian64(at);
    at += 8;
    std::wstring path = directory + L"\\" + name;
    for (size_t slash = path.find(L'\\', directory.size() + 1); slash != std::wstring::npos;
         slash = path.find(L'\\', slash + 1)) {
      std::wstring parent = path.substr(0, slash);
      if (made.insert(parent).second && !CreateDirectoryW(parent.c_str(), nullptr)) fail("cannot create", parent);
    }
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) fail("cannot create", path);
    uint64_t done = 0;
    while (done < length) {
      DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(length - done, pieceSize));
      DWORD written = 0;
      if (!WriteFile(file, at + done, chunk, &written, nullptr)) fail("cannot write", path);
      done += written;
    }
    CloseHandle(file);
    at += length;
    ++files;
    bytes += length;
  }
  int64_t finish = now();
  printf("write_ms=%.3f\nfiles=%llu\nbytes=%llu\n", milliseconds(begin, finish), static_cast<unsigned long long>(files),
         static_cast<unsigned long long>(bytes));
  return 0;
}

int deleteTree(const std::wstring& directory) {
  std::wstring from = directory;
  from.push_back(0);  // the list of paths ends with an empty one
  SHFILEOPSTRUCTW request{};
  request.wFunc = FO_DELETE;
  request.pFrom = from.c_str();
  request.pTo = L"";
  request.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  request.lpszProgressTitle = L"";
  int64_t begin = now();
  int result = SHFileOperationW(&request);
  int64_t finish = now();
  DWORD attributes = GetFileAttributesW(directory.c_str());
  printf("delete_ms=%.3f\ndelete_result=%d\nremains=%d\n", milliseconds(begin, finish), result,
         attributes != INVALID_FILE_ATTRIBUTES ? 1 : 0);
  return 0;
}

// Depth first, one search open at a time, as the launcher's own check keeps one listing at a time.
void listDirectory(const std::wstring& directory, std::vector<std::wstring>* files, uint64_t* directories) {
  std::vector<std::wstring> below;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW((directory + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                   FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) fail("cannot list", directory);
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      files->push_back(directory + L"\\" + found.cFileName);
    } else if (wcscmp(found.cFileName, L".") != 0 && wcscmp(found.cFileName, L"..") != 0) {
      below.push_back(directory + L"\\" + found.cFileName);
    }
  } while (FindNextFileW(search, &found));
  FindClose(search);
  ++*directories;
  for (const std::wstring& subdirectory : below) listDirectory(subdirectory, files, directories);
}

int listTree(const std::wstring& directory) {
  std::vector<std::wstring> files;
  uint64_t directories = 0;
  int64_t begin = now();
  listDirectory(directory, &files, &directories);
  int64_t listed = now();
  for (const std::wstring& file : files) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) fail("cannot query", file);
  }
  int64_t queried = now();
  printf("list_ms=%.3f\nquery_ms=%.3f\nfiles=%llu\ndirectories=%llu\n", milliseconds(begin, listed),
         milliseconds(listed, queried), static_cast<unsigned long long>(files.size()),
         static_cast<unsigned long long>(directories));
  return 0;
}

// API oddity (Wine): PrivateUsage stays 0 and PagefileUsage is the resident private memory (not the
// commit charge, which Wine does not count). On Windows PagefileUsage is the commit charge.
SIZE_T privateMemory() {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PagefileUsage;
}

int decodeBlock(const std::wstring& blockPath) {
  uint64_t size = 0;
  const uint8_t* block = loadFile(blockPath, &size);
  for (uint64_t i = 0; i < size; i += 4096) (void)*(volatile const uint8_t*)(block + i);
  static uint8_t chunk[32768];
  static WideUnit name[recordNameCapacity];
  uint64_t files = 0, bytes = 0;
  PayloadStream stream;

  SIZE_T before = privateMemory();
  int64_t begin = now();
  openPayloadStreamOver(stream, block, size);
  while (readRecordName(stream, name) != 0) {
    uint64_t remaining = readRecordSize(stream);
    bytes += remaining;
    ++files;
    while (remaining > 0) {
      uint64_t count = std::min<uint64_t>(remaining, sizeof chunk);
      readPayload(stream, chunk, count);
      remaining -= count;
    }
  }
  int64_t finish = now();
  SIZE_T open = privateMemory();
  closePayloadStream(stream);
  printf("decode_ms=%.3f\nfiles=%llu\nbytes=%llu\nstream_commit=%llu\n", milliseconds(begin, finish),
         static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes),
         static_cast<unsigned long long>(open - before));
  return 0;
}

// DIR may name %TEMP%, so that the trees go where a launcher puts its own.
std::wstring expand(const wchar_t* text) {
  wchar_t expanded[32768];
  DWORD n = ExpandEnvironmentStringsW(text, expanded, 32768);
  return n == 0 || n > 32768 ? std::wstring(text) : std::wstring(expanded);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && wcscmp(argv[1], L"write") == 0) return writeTree(argv[2], expand(argv[3]), 1 << 30);
  if (argc == 5 && wcscmp(argv[1], L"write") == 0) return writeTree(argv[2], expand(argv[3]), _wtoi(argv[4]));
  if (argc == 3 && wcscmp(argv[1], L"delete") == 0) return deleteTree(expand(argv[2]));
  if (argc == 3 && wcscmp(argv[1], L"decode") == 0) return decodeBlock(argv[2]);
  if (argc == 3 && wcscmp(argv[1], L"list") == 0) return listTree(expand(argv[2]));
  fprintf(stderr, "usage: bench_tree write STREAM DIR | delete DIR | decode BLOCK | list DIR\n");
  return 2;
}
