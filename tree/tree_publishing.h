// Publishing a persistent tree: the payload unpacked into the staging directory beside the tree, the
// marker written last, and the directory renamed into the tree's place.
#pragma once

#include <windows.h>

#include "payload/stream_reader.h"
#include "tree/fallback_reason.h"
#include "tree/tree_folder.h"
#include "tree/unpacker.h"

// Unpacks the payload (with unpacking, from the start of stream) into the staging directory, writes the
// marker, and renames the directory into place, moving a damaged tree aside first. Called with the lock
// held exclusively. *stagingInProgress is 1 while the unpacker writes into the staging directory, for
// the run's ending, which removes it (abandonStaging). False, with the cause in *why, when the tree
// could not be published, or the unpack was abandoned; nothing of this run's staging is left then but
// what the ending removes. A damaged payload, or a staging directory that cannot be made, ends the
// process with its message.
bool publishTree(const TreePaths& t, volatile LONG* stagingInProgress, Unpacking& unpacking, PayloadStream& stream,
                 FallbackReason* why);
