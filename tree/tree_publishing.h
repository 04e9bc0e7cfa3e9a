// Publishing a persistent tree: the payload unpacked into the staging directory beside the tree, the
// marker written last, and the directory renamed into the tree's place.
#pragma once

#include "payload/stream_reader.h"
#include "tree/persistent_tree.h"
#include "tree/unpacker.h"

// Unpacks the payload into the staging directory, writes the marker, and renames the directory into
// place, moving a damaged tree aside first. Called with the lock held exclusively. False when the tree
// could not be published; nothing of this run's staging is left then.
bool publishTree(PersistentTree& t, Unpacking& unpacking, PayloadStream& stream);
