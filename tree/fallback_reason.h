// Why a persistent launcher's start cannot run from its tree and runs from a per-run directory
// instead, one word each. The word is what the parent hands its child in KORVAL_ONEFILE_PER_RUN
// (paths/run_variables.h), so that the application, and a person reading the start's debug lines,
// can tell the cause; README lists the words. Below both the persistent tree and its publishing,
// which each find some of the causes.
#pragma once

enum class FallbackReason {
  damagedInUse,      // the tree is damaged while instances of the application run from it
  writableByOthers,  // the tree is whole, but others than the user, SYSTEM and the administrators may
                     // write it
  folderUnusable,    // the tree's folder or its lock file cannot be made or opened
  lockTimeout,       // another start held the tree's lock (unpacking, repairing) for two minutes
  stagingStuck,      // an earlier run's staging directory cannot be cleared away
  markerFailed,      // the new tree's marker cannot be written
  damagedImmovable,  // the damaged tree cannot be moved aside (a program holds one of its files)
  swapFailed,        // the new tree cannot be renamed into the tree's place
  treeChanged,       // the tree that this start published fails its check at once
  runEnding,         // the run ends (Ctrl-C, a closed window): no fallback, the start stops
};

// The word of a reason: lowercase, words joined by hyphens.
constexpr const wchar_t* fallbackReasonWord(FallbackReason reason) {
  switch (reason) {
    case FallbackReason::damagedInUse:
      return L"damaged-in-use";
    case FallbackReason::writableByOthers:
      return L"writable-by-others";
    case FallbackReason::folderUnusable:
      return L"folder-unusable";
    case FallbackReason::lockTimeout:
      return L"lock-timeout";
    case FallbackReason::stagingStuck:
      return L"staging-stuck";
    case FallbackReason::markerFailed:
      return L"marker-failed";
    case FallbackReason::damagedImmovable:
      return L"damaged-immovable";
    case FallbackReason::swapFailed:
      return L"swap-failed";
    case FallbackReason::treeChanged:
      return L"tree-changed";
    case FallbackReason::runEnding:
      break;
  }
  return L"run-ending";
}
