// Who may reach a tree: the owner-only security that the launcher gives everything it makes for a
// tree, and the check that a tree found on disk lets no one else write it.
#pragma once

#include <windows.h>

// The security that the launcher gives what it makes for a tree (the per-run directory, a persistent
// tree's staging directory, folder and lock file): a protected DACL with one entry, full control for
// the process's user, inherited by everything below; the owner is the system's default for the
// process. Nothing is inherited from the parent folder, which may be one that every user can write
// (the system's temporary folder, which services and installers use): another user could otherwise
// put a library into the tree before the application loads it. Made once, on first use, on any
// thread; the process ends with "Error, couldn't unpack file to target path." and the system's error
// when its token cannot be read.
SECURITY_DESCRIPTOR* ownerOnlySecurity();

// The process's user, the one whom ownerOnlySecurity lets in (made with it).
PSID ownerOnlyUser();

// CreateDirectoryW(path, ownerOnlySecurity) on the extended-length form of path; its parents must
// exist. Returns 0, or the system's error: ERROR_ALREADY_EXISTS when anything of that name is there,
// which then was not made by this call and keeps whatever security it has.
DWORD makeOwnerOnlyDirectory(const wchar_t* path);

// True when a security descriptor (with its owner and DACL) lets no one write the object but userSid,
// SYSTEM and the administrators (and CREATOR OWNER, which stands for whoever creates an object below):
// neither its owner nor any granting entry of its DACL is anyone else. A descriptor without a DACL, or
// with a null one, lets everyone write. The trust that a persistent tree needs at every start.
bool onlyTrustedMayWrite(const void* securityDescriptor, const void* userSid);

// True when the directory's security lets no one but the process's user, SYSTEM and the
// administrators write it; false also when the security cannot be read. Main thread only.
bool treeIsPrivate(const wchar_t* directory);

// True when the directory has the security that makeOwnerOnlyDirectory gives (what the sweep of ended
// runs' trees asks of a tree before it touches it): its owner is the process's user, or the
// administrators, who own what an elevated administrator makes; its DACL grants nothing but full
// control for the user, inherited below. Besides, one entry for SYSTEM is accepted and the protection
// flag is not asked for: Wine keeps no security of its own for files, shows their Unix permissions
// with an entry for SYSTEM, and drops the flag. False also when the security cannot be read. Any
// thread, once ownerOnlyUser has been made.
bool hasOwnerOnlySecurity(const wchar_t* directory);
