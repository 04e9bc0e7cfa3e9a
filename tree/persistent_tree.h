// A persistent launcher's tree (parent role): unpacked once into targetDirectory, which is the
// template's folder plus one level named by the payload's identity, checked at every start, repaired
// when damaged, shared by every running instance; older builds' trees in the same folder are retired.
// The names in that folder and the marker's layout are in payload/tree_marker.h.
//
// Locking: each tree has a lock file beside it, and a lock is an open of that file with a sharing mode.
// Running instances hold it shared (read access, sharing read); a run that unpacks, swaps or retires a
// tree holds it exclusively (sharing nothing), so it succeeds only when no instance runs. The system
// closes a dead process's handles, so a lock never outlives its holder.
#pragma once

// Makes the tree at targetDirectory ready to run from, unpacking it through a staging directory when it
// is missing or damaged. True: the tree is complete and this process holds its lock shared, in an
// inheritable handle, so that the child (started with inheritance) holds it as long as it runs.
// False: this start cannot use the tree (damaged while instances run from it, whole but writable by
// others than the user, SYSTEM and the administrators, a folder that cannot be written, an unpacking
// run that did not finish within two minutes); nothing is held, no staging directory is left, and the
// caller runs from a per-run directory. A damaged payload ends the process with the unpacker's
// message, after the staging directory is removed; so does a staging directory that cannot be made,
// with the directory's message.
bool preparePersistentTree(const wchar_t* identity);

// True when directory holds the marker of identity and every file that the marker lists, with its
// size: one attribute query per file, no file is read.
bool checkPersistentTree(const wchar_t* directory, const wchar_t* identity);

// True when a security descriptor (with its owner and DACL) lets no one write the object but userSid,
// SYSTEM and the administrators (and CREATOR OWNER, which stands for whoever creates an object below):
// neither its owner nor any granting entry of its DACL is anyone else. A descriptor without a DACL, or
// with a null one, lets everyone write. The trust that a persistent tree needs at every start.
bool onlyTrustedMayWrite(const void* securityDescriptor, const void* userSid);

// Writes the marker of identity into directory, listing every file below it. False when the marker
// cannot be written; a partial marker is then left, which no check accepts.
bool writeTreeMarker(const wchar_t* directory, const wchar_t* identity);

// Retires the trees of other identities in targetDirectory's folder that no instance runs from, and
// deletes what earlier retirements and repairs moved aside, on a thread of its own at low priority,
// so that neither the child's start nor the parent's end waits for it. What is left when the parent
// ends is finished by a later start.
void startOldTreeRemoval(const wchar_t* identity);

// Stops that thread between two deletions and waits for it: the process must not end while the thread
// is inside a system call that holds a lock of the process. Safe to call when it never started.
void stopOldTreeRemoval();
