// What `pack` writes into a launcher image besides the program: the names of its sections and the
// layout of the constants record. No Win32: the launcher reads these and the host tool writes them.
//
// A packed launcher carries, after the prebuilt image's own sections:
//   LAUNCHER_CONSTANTS_SECTION_NAME  the constants record below
//   PAYLOAD_SECTION_NAME             the payload block (payload/format.h), its virtual size the
//                                    block's exact length, starting on a page of the file
//   ".rsrc"                          version information, icons, manifest
//
// Constants record, little-endian:
//   offset 0   "KVC1"                 magic
//   offset 4   u32 count              entries that follow
//   each entry u32 key, u32 units      a launcherConstant* key and the text's length in UTF-16 units
//              units UTF-16LE units, one zero unit, zero bytes up to a multiple of 4
// Keys a launcher does not know are skipped; a key it needs and does not find reads as empty text.
// The enum below is the one list of keys: a new constant is its line here, the line of `pack` that
// sets it (LauncherConstants in cli/launcher_image.h) and the launcher's launcherConstant(key) call.
#pragma once

#include <stdint.h>

#define LAUNCHER_CONSTANTS_SECTION_NAME ".korval"
#define PAYLOAD_SECTION_NAME ".payload"

constexpr uint8_t launcherConstantsMagic[4] = {'K', 'V', 'C', '1'};

enum LauncherConstant : uint32_t {
  launcherConstantProductName = 1,     // {PRODUCT}
  launcherConstantVersionText = 2,     // {VERSION}: four numbers joined by dots
  launcherConstantTargetTemplate = 3,  // the target-directory template; empty: the per-run one
  launcherConstantTreeIdentity = 4,    // a persistent launcher's tree identity; empty: per run
  // An ordinary program as the entry: its record name, started from the tree as the parent's child.
  // Empty: the entry is a library that the launcher's own child loads.
  launcherConstantEntryProgram = 5,
  // The bytes of every file of the tree, in decimal: what the progress window's bar counts up to.
  // Empty for a tree without a byte (and in the tests' programs): no window is shown.
  launcherConstantTreeBytes = 7,
  // "1": never a progress window while unpacking (`pack --no-progress`).
  launcherConstantNoProgress = 8,
  // A library entry's record name, the payload's first: a child, or a warm persistent start, finds the
  // library by it and never opens the payload. Empty when the entry is a program.
  launcherConstantEntryLibrary = 10,
};
