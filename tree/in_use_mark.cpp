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

// True when nothing but the mark, or nothing at all, is left in tree (or tree itself is gone).
bool nothingButTheMarkIsLeft(const wchar_t* tree) {
  DirectoryListing listing;
  if (!listing.open(tree)) return !existsAt(tree);
  int others = 0;
  while (listing.next()) {
    if (wcscmp(listing.entry().cFileName, markName) != 0) ++others;
  }
  return others == 0;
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

TreeHold takeTree(const wchar_t* tree, OwnedHandle* hold, int busyRetries) {
  wchar_t path[pathCapacity];
  markPath(path, tree);
  for (int attempt = 0;; ++attempt) {
    // Never through a link: a link opened as itself has no text to read, and a directory does not open.
    *hold = openFileAt(path, GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (hold->valid()) break;
    DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) return TreeHold::notATree;
    if (!retryWhileBusy(error, attempt, busyRetries)) {
      return error == ERROR_SHARING_VIOLATION ? TreeHold::inUse : TreeHold::notATree;
    }
  }
  if (!carriesMarkText(hold->get())) {
    hold->close();
    return TreeHold::notATree;
  }
  return TreeHold::taken;
}

bool removeAllButTheMark(const wchar_t* tree, volatile long* stop, const Deadline* deadline) {
  // The walk cannot take the mark away while this process holds it without sharing.
  removeTreeByWalk(tree, stop, deadline);
  return nothingButTheMarkIsLeft(tree);
}

bool removeMarkAndDirectory(const wchar_t* tree, OwnedHandle* hold) {
  // Deleted through the hold: from here on no one can open the mark, and it goes with the close.
  if (hold->valid()) deleteWhenClosed(hold->get());
  hold->close();
  return removeEntry(tree, true, false) || !existsAt(tree);
}

bool removeTakenTree(const wchar_t* tree, OwnedHandle* hold, volatile long* stop) {
  if (removeAllButTheMark(tree, stop, nullptr) && *stop == 0) return removeMarkAndDirectory(tree, hold);
  hold->close();
  return false;
}

bool removeEmptyTreeDirectory(const wchar_t* tree) {
  // The system removes a directory only when it is empty: no listing is needed to know.
  return removeEntry(tree, true, false);
}
