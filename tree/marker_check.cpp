#include "tree/marker_check.h"

#include <string.h>
#include <windows.h>

#include "base/process_state.h"
#include "base/wide_text.h"
#include "payload/format.h"
#include "payload/record_name.h"
#include "payload/tree_marker.h"
#include "tree/file_system.h"
#include "tree/tree_folder.h"

namespace {

// Reads a decimal number that ends at a blank or the end of the line; null when there is none.
const char* parseNumber(const char* text, uint64_t* value) {
  *value = 0;
  const char* start = text;
  for (; *text >= '0' && *text <= '9'; ++text) {
    uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (*value > (UINT64_MAX - digit) / 10) return nullptr;
    *value = *value * 10 + digit;
  }
  return text == start ? nullptr : text;
}

// Checks one "<size> <name>" line, from line to lineEnd (its LF): the file exists below tree, with that
// size. The text is only read: other threads check the lines around it.
bool checkMarkerLine(const char* line, const char* lineEnd, const wchar_t* tree) {
  uint64_t size = 0;
  const char* blank = parseNumber(line, &size);  // stops at the LF at the latest
  if (blank == nullptr || *blank != ' ' || blank + 1 >= lineEnd) return false;
  wchar_t name[recordNameCapacity];
  // Fails for a name of more units than a record name holds: no tree has it.
  int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, blank + 1, static_cast<int>(lineEnd - blank - 1),
                                  name, static_cast<int>(recordNameCapacity - 1));
  if (units <= 0 || checkRecordName(name, static_cast<size_t>(units)).fault != RecordNameFault::none) return false;
  name[units] = 0;
  // A name too long for the path was never unpacked: the marker is not this tree's.
  if (wideLength(tree) + 1 + static_cast<size_t>(units) + 1 > pathCapacity) return false;
  wchar_t path[pathCapacity];
  joinPath(path, tree, name);
  // One attribute query per listed file rather than a listing per directory: under Wine a directory
  // listing costs as much as some thirty of these queries (the reference tree's 581 listings take
  // about 200 ms, the queries for its 3,061 files 35 ms); on a local NTFS volume they cost the same.
  return fileHasSize(path, size);
}

// Checking the files' lines on several threads: on a warm start of a tree of thousands of files the
// attribute queries are most of the start's own time, and each waits on the file system rather than
// the processor. Every file is still looked at. Under Wine, which serialises part of each query, the
// reference tree's 3,061 queries took 35 ms on one thread and 23 to 31 ms on two (four: no better);
// a local NTFS volume answers from its cache on every processor at once. Below this many files the
// threads' start costs more than it saves.
constexpr size_t filesPerCheckThread = 256;
constexpr int maximumCheckThreads = 4;
// Enough for checkMarkerLine's name and path on the stack, with room to spare.
constexpr SIZE_T checkThreadStack = 256 * 1024;
// The lines are taken in pieces of about this many bytes (a hundred lines or so, a millisecond of
// queries) by whichever thread is free: under Wine a new thread runs only some milliseconds after its
// start, and a fixed share of the lines would have kept the main thread waiting for it that long.
constexpr size_t checkPieceBytes = 4096;

// The file lines of a marker, checked by several threads at once: each claims the next piece, and a
// line belongs to the piece that holds its first byte.
struct MarkerLines {
  const char* first;  // the first file line
  const char* end;    // behind the last file line's LF
  const wchar_t* tree;
  volatile LONG64 claimed;  // bytes from first handed out so far
  volatile LONG damaged;    // set by the thread that finds a fault: the others stop at their next line
  volatile LONG64 files;    // lines found good
};

DWORD WINAPI checkMarkerPieces(void* argument) {
  MarkerLines& lines = *static_cast<MarkerLines*>(argument);
  const LONG64 total = lines.end - lines.first;
  LONG64 good = 0;
  for (;;) {
    LONG64 from = InterlockedExchangeAdd64(&lines.claimed, static_cast<LONG64>(checkPieceBytes));
    if (from >= total) break;
    LONG64 to = from + static_cast<LONG64>(checkPieceBytes);
    const char* pieceEnd = lines.first + (to < total ? to : total);
    const char* line = lines.first + from;
    // A line that began in the piece before is that piece's. Every line ends in an LF before end.
    if (from > 0 && line[-1] != '\n') line = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(lines.end - line))) + 1;
    while (line < pieceEnd) {
      if (lines.damaged != 0) return 0;
      const char* lineEnd = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(lines.end - line)));
      if (!checkMarkerLine(line, lineEnd, lines.tree)) {
        InterlockedExchange(&lines.damaged, 1);
        return 0;
      }
      ++good;
      line = lineEnd + 1;
    }
  }
  InterlockedExchangeAdd64(&lines.files, good);
  return 0;
}

int checkThreadCount(size_t lines) {
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  size_t count = lines / filesPerCheckThread;
  if (count > system.dwNumberOfProcessors) count = system.dwNumberOfProcessors;
  if (count > static_cast<size_t>(maximumCheckThreads)) count = maximumCheckThreads;
  return count < 1 ? 1 : static_cast<int>(count);
}

// Checks the file lines between first and end (behind the last LF, which ends every line): every one
// names a file of tree with its size. files: how many there are.
bool checkFileLines(const char* first, const char* end, const wchar_t* tree, uint64_t* files) {
  size_t lines = 0;
  for (const char* at = first; at < end; ++at) lines += *at == '\n';
  MarkerLines work = {first, end, tree, 0, 0, 0};
  HANDLE threads[maximumCheckThreads] = {};
  int count = checkThreadCount(lines);
  // A thread that cannot be had leaves its pieces to the others; this thread takes pieces too.
  for (int i = 1; i < count; ++i) {
    threads[i] = CreateThread(nullptr, checkThreadStack, checkMarkerPieces, &work, STACK_SIZE_PARAM_IS_A_RESERVATION,
                              nullptr);
  }
  checkMarkerPieces(&work);
  for (int i = 1; i < count; ++i) {
    if (threads[i] == nullptr) continue;
    WaitForSingleObject(threads[i], INFINITE);
    CloseHandle(threads[i]);
  }
  *files = static_cast<uint64_t>(work.files);
  return work.damaged == 0;
}

}  // namespace

bool lineIsFirstMarkerLine(const char* line, const wchar_t* identity) {
  for (const char* prefix = treeMarkerFirstLinePrefix; *prefix != 0; ++prefix, ++line) {
    if (*line != *prefix) return false;
  }
  for (; *identity != 0; ++identity, ++line) {
    if (static_cast<wchar_t>(static_cast<unsigned char>(*line)) != *identity) return false;
  }
  return *line == 0;
}

bool checkMarkerText(char* text, size_t size, const wchar_t* tree, const wchar_t* identity) {
  if (size == 0 || text[size - 1] != '\n') return false;
  char* firstEnd = static_cast<char*>(memchr(text, '\n', size));
  *firstEnd = 0;
  if (!lineIsFirstMarkerLine(text, identity)) return false;
  // The end line is the last one: it starts behind the LF before the final one.
  char* endLine = text + size - 1;
  while (endLine > firstEnd + 1 && endLine[-1] != '\n') --endLine;
  if (endLine <= firstEnd) return false;  // no line after the first
  text[size - 1] = 0;
  const char* number = endLine;
  for (const char* prefix = treeMarkerEndLinePrefix; *prefix != 0; ++prefix, ++number) {
    if (*number != *prefix) return false;
  }
  uint64_t count = 0;
  const char* after = parseNumber(number, &count);
  if (after == nullptr || *after != 0) return false;
  uint64_t files = 0;
  return checkFileLines(firstEnd + 1, endLine, tree, &files) && files == count;
}
