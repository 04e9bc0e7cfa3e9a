// A persistent launcher's tree (parent role): unpacked once into a directory that is the template's
// folder plus one level named by the payload's identity, checked at every start, repaired when
// damaged, shared by every running instance; older builds' trees in the same folder are retired. The
// names in that folder and the marker's layout are in payload/tree_marker.h. The parts have units of
// their own: the names (tree/tree_folder.h), the lock (tree/tree_lock.h), the marker (tree/marker_file.h,
// its check tree/marker_check.h), publishing (tree/tree_publishing.h) and the removal of older trees
// (tree/old_tree_removal.h); this one takes a start through the states of TreeState.
//
// A published tree that others than the user, SYSTEM and the administrators may write is used by no
// one and touched by no one: a start that finds one runs from a per-run directory.
#pragma once

#include <windows.h>

#include "base/background_thread.h"
#include "base/deadline.h"
#include "base/process_state.h"
#include "payload/stream_reader.h"
#include "tree/fallback_reason.h"
#include "tree/tree_folder.h"
#include "tree/unpacker.h"

// One run's persistent tree: its paths (TreePaths: path, folder, lockPath, stagingPath, identity; path
// is the directory preparePersistentTree was given), the folder's directory cache, this run's hold on
// its lock and the removal thread. The main thread writes everything in preparePersistentTree;
// afterwards the removal thread reads folder and identity and removal.stop, which the run's ending
// sets; the ending reads stagingInProgress and stagingPath.
struct PersistentTree : TreePaths {
  DirectoryCache folders;             // for making the folder on a first start
  volatile LONG stagingInProgress;    // 1 while this run unpacks into stagingPath
  HANDLE lock;                        // this run's shared hold on the tree, kept until the process ends
                                      // (inheritable: the child holds it too)
  BackgroundThread removal;           // the removal of older trees (startOldTreeRemoval)
  FallbackReason fallback;            // why preparePersistentTree gave unusable
};

// The states of B\<identity> (B: the template's folder) and who moves it from which to which, holding
// the lock how (tree/tree_lock.h). A start sees absent, published or damaged (lookAtTree) and acts on
// what it sees; staging and trash are the names beside the tree that publishing and the removal of older
// trees go through.
enum class TreeState {
  absent,        // no B\<identity> (the lock file may be there)
                 //   -> staging: a start, holding the lock exclusively
  staging,       // B\<identity>.staging being written (or left by a run that died)
                 //   -> published: that start (marker written last, then a rename), exclusively
                 //   -> trash: a later start finding it left, exclusively
  published,     // B\<identity> whose marker checks
                 //   -> in use: every start, shared, after checking the marker again under the hold
                 //   -> trash: a start of another build, retiring, when no instance holds it
  damaged,       // B\<identity> failing its check
                 //   -> trash, once a new staging is complete: a start, exclusively (the damaged tree
                 //      is usable for no one but is not missing meanwhile)
  damagedInUse,  // damaged, instances holding it shared
                 //   stays: the start runs from a per-run directory; nothing holding it is touched
  trash,         // B\<identity>.trash-<pid>-<n>
                 //   -> gone: the removal thread of any start, no lock (the names are unique)
};

// What preparePersistentTree found.
enum class TreeStart {
  warm,      // the tree was there and whole: nothing was written
  unpacked,  // this start unpacked it, where there was none
  repaired,  // this start unpacked it again, in place of a damaged one
  unusable,  // this start cannot run from it: tree.fallback says why
};

// Makes the tree at directory (absolute: the folder, a backslash, identity) ready to run from,
// unpacking it through a staging directory (with unpacking and stream) when it is missing or damaged.
// warm, unpacked or repaired: the tree is complete and this process holds its lock shared, in an
// inheritable handle, so that the child (started with inheritance) holds it as long as it runs.
// unusable: this start cannot use the tree (each cause in tree/fallback_reason.h: damaged while
// instances run from it, whole but writable by others than the user, SYSTEM and the administrators, a
// folder that cannot be written, an unpacking run that did not finish within two minutes, a new tree
// that cannot be swapped in, ...), or the unpack was abandoned because the run ends; nothing is held,
// no staging directory of this run's is left, the cause is in tree.fallback, and the caller runs from
// a per-run directory. A damaged payload ends the process with the unpacker's message, after the
// staging directory is removed; so does a staging directory that cannot be made, with the directory's
// message.
TreeStart preparePersistentTree(PersistentTree& tree, Unpacking& unpacking, PayloadStream& stream, const wchar_t* directory,
                           const wchar_t* identity);

// For a process that runs from the tree at directory without having prepared it (a child, or a later
// instance started by the application): holds the tree's lock shared for the rest of the process, so
// that no start retires or swaps the tree meanwhile. False when the tree is gone, or being retired or
// swapped, or not identity's: the process must not run from it.
bool holdPersistentTree(const wchar_t* directory, const wchar_t* identity);

// For the run's ending, after abandonUnpacking: removes the staging directory that this run is
// unpacking into, if it is, never past deadline (what is left goes with a later start). Nothing when
// it is not unpacking one.
void abandonStaging(PersistentTree& tree, const Deadline& deadline);

// Retires the trees of other identities in the prepared tree's folder that no instance runs from, and
// deletes what earlier retirements and repairs moved aside, on a background thread (tree.removal,
// base/background_thread.h), so that neither the child's start nor the parent's end waits for it.
// Each step is one removal or one rename. What is left when the process ends is finished by a later
// start.
void startOldTreeRemoval(PersistentTree& tree);

// True when the prepared tree's folder holds something for that thread: another build's tree, lock or
// staging directory, or something moved aside. One listing of the folder, on the calling thread: a
// warm start, whose tree has been there since an earlier start retired what it could, almost always
// finds nothing, and under Wine a thread's start costs it several times what the listing does.
bool oldTreesRemain(const PersistentTree& tree);

