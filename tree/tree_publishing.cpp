#include "tree/tree_publishing.h"

#include <windows.h>

#include "base/fatal.h"
#include "payload/embedded_block.h"
#include "tree/file_system.h"
#include "tree/marker_file.h"
#include "tree/tree_folder.h"
#include "tree/tree_walk.h"

namespace {

// Renames right after a tree was written meet virus scanners and indexers holding its new files: five
// seconds of the retry policy's pauses.
constexpr int renameRetries = 50;

}  // namespace

bool publishTree(const TreePaths& t, volatile LONG* stagingInProgress, Unpacking& unpacking, PayloadStream& stream,
                 FallbackReason* why) {
  const wchar_t* identity = t.identity;
  // A staging directory here is what a run that died while unpacking left: no one else unpacks while
  // this run holds the lock.
  if (existsAt(t.stagingPath) && !moveAside(t.folder, t.stagingPath, identity, renameRetries) &&
      !deleteDirectoryTree(t.stagingPath, nullptr)) {
    *why = FallbackReason::stagingStuck;
    return false;
  }
  openPayloadStream(stream);
  // The unpacker makes the staging directory, the user's alone; the published tree keeps that
  // security through the rename. A damaged payload ends the process inside the unpacker; what it wrote
  // goes with it.
  InterlockedExchange(stagingInProgress, 1);
  *why = FallbackReason::runEnding;
  DWORD error = makeTreeDirectory(unpacking, t.stagingPath);
  if (error == ERROR_CANCELLED) return false;
  if (error != 0) {
    InterlockedExchange(stagingInProgress, 0);
    failOpeningForWriting(t.stagingPath);
  }
  // Abandoned: the run ends, and its ending removes the staging directory.
  if (!unpackPayload(unpacking, stream)) return false;
  InterlockedExchange(stagingInProgress, 0);

  bool published = writeTreeMarker(t.stagingPath, identity);
  if (!published) *why = FallbackReason::markerFailed;
  // A damaged tree is swapped out only now, so that it is not missing for a whole unpacking. If it
  // cannot be moved (something outside the launcher holds one of its files), this start runs from a
  // per-run directory.
  if (published && existsAt(t.path)) {
    published = moveAside(t.folder, t.path, identity, renameRetries);
    if (!published) *why = FallbackReason::damagedImmovable;
  }
  if (published) {
    DWORD error = renameEntry(t.stagingPath, t.path, renameRetries);
    // A tree that appeared meanwhile is checked and used as it is.
    published = error == 0 || error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
    if (!published) *why = FallbackReason::swapFailed;
  }
  if (existsAt(t.stagingPath)) deleteDirectoryTree(t.stagingPath, nullptr);
  return published;
}
