// The product name, version text and target-directory template fixed when a launcher is linked (see
// product.h.in).
#pragma once

extern "C" const wchar_t korvalProductName[];
extern "C" const wchar_t korvalVersionText[];  // four numbers joined by dots, a.b.c.d
// The template of the directory that the payload is unpacked into, as given to `korval-onefile pack`;
// empty in launchers linked without one (the project's own test launchers), which take the per-run
// template PER_RUN_TARGET_TEMPLATE.
extern "C" const wchar_t korvalTargetTemplate[];
// The identity of a persistent launcher's tree, computed by the packer from the record stream
// (payload/tree_marker.h); empty in a per-run launcher. A launcher with an identity is persistent.
extern "C" const wchar_t korvalTreeIdentity[];
