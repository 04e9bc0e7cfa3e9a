#include "tree/in_use_mark.h"

#include <string.h>
#include <wchar.h>

#include "base/wide_text.h"
#include "payload/tree_marker.h"
#include "tree/tree_walk.h"

namespace {

constexpr wchar_t markName[] = WIDE_TEXT_OF(IN_USE_MARK_NAME_TEXT);
constexpr DWORD markTextLength = sizeof inUseMarkText - 1;

void markPath(wchar_t path[pathCapacity], const wchar_t* tree) {
  copyWideText(path, pathCapacity, tree);
  appendWideUnit(path, pathCapacity, L'\\');
  appendWideText(path, pathCapacity, markName);
}

bool carriesMarkText(HANDLE mark) {
  char text[sizeof inUseMarkText];
  DWORD got = 0;
  return readFromFile(mark, text, sizeof text, &got) && got == markTextLength &&
         memcmp(text, inUseMarkText, markTextLength) == 0;
}

// True when nothing but the mark is left in tree.
bool onlyTheMarkIsLeft(const wchar_t* tree) {
  DirectoryListing listing;
  if (!listing.open(tree)) return false;
  int entries = 0;
  bool mark = false;
  while (listing.next()) {
    ++entries;
    mark = mark || wcscmp(listing.entry().cFileName, markName) == 0;
  }
  return entries == 1 && mark;
}

}  // namespace

HANDLE makeInUseMark(const wchar_t* tree) {
  wchar_t path[pathCapacity];
  markPath(path, tree);
  // The tree's owner-only security comes from its directory.
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  OwnedHandle mark = openFileAt(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (!mark.valid()) return INVALID_HANDLE_VALUE;
  DWORD written = 0;
  if (!writeToFile(mark.get(), inUseMarkText, markTextLength, &written) || written != markTextLength) {
    return INVALID_HANDLE_VALUE;
  }
  return mark.release();
}

bool holdInUseMark(const wchar_t* tree) {
  wchar_t path[pathCapacity];
  markPath(path, tree);
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  OwnedHandle mark = openFileAt(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL);
  if (!mark.valid() || !carriesMarkText(mark.get())) return false;
  mark.release();  // held until the process ends
  return true;
}

TreeUse takeTreeIfUnused(const wchar_t* tree, OwnedHandle* exclusive) {
  wchar_t path[pathCapacity];
  markPath(path, tree);
  // A holder that has just ended may still be letting its handles go: one pause of the retry policy.
  for (int attempt = 0;; ++attempt) {
    *exclusive = openFileAt(path, GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_DELETE_ON_CLOSE);
    if (exclusive->valid()) return TreeUse::unused;
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return TreeUse::unused;
    if (!retryWhileBusy(error, attempt, 1)) return TreeUse::inUse;
  }
}

void markTreeLeftBehind(const wchar_t* tree) {
  HANDLE mark = makeInUseMark(tree);
  if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
}

EndedTree takeEndedTree(const wchar_t* tree, OwnedHandle* exclusive) {
  wchar_t path[pathCapacity];
  markPath(path, tree);
  // Never through a link: a link opened as itself has no text to read, and a directory does not open.
  *exclusive = openFileAt(path, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!exclusive->valid()) {
    return GetLastError() == ERROR_SHARING_VIOLATION ? EndedTree::inUse : EndedTree::notATree;
  }
  if (!carriesMarkText(exclusive->get())) {
    exclusive->close();
    return EndedTree::notATree;
  }
  return EndedTree::taken;
}

bool removeTakenTree(const wchar_t* tree, OwnedHandle* exclusive, volatile long* stop) {
  // The walk cannot take the mark away while this process holds it without sharing.
  removeTreeByWalk(tree, stop);
  if ((stop != nullptr && *stop != 0) || !onlyTheMarkIsLeft(tree)) {
    exclusive->close();
    return false;
  }
  // Deleted through the hold: from here on no one can open the mark, and it goes with the close.
  bool markGoes = deleteWhenClosed(exclusive->get());
  exclusive->close();
  return markGoes && removeEntry(tree, true, false);
}
