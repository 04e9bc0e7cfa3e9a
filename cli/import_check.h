// Pack's check of what the entry library needs at load time: every DLL that it imports, and that the
// DLLs of the folder it loads import in turn, must be found by the launcher's loader, or the packed
// application fails at every start with "Error, load DLL. ([Error 126] ...)". A check, not a stage:
// it finds trouble before it ships and says how to mend it, and the pack goes on.
#pragma once

#include <string>
#include <vector>

#include "cli/pack_plan.h"

namespace korval {

// One warning line for each imported DLL that the launcher would not find: not a Windows system
// library (cli/system_libraries.h) and not in the folder where the launcher's loader looks, which is
// beside the entry library and at the folder's top (child/entry_library.cpp). A DLL found there is
// checked the same way. A file that is not a readable PE image is left to the loader.
std::vector<std::string> checkEntryImports(const PackPlan& plan);

}  // namespace korval
