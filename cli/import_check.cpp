/*
 * Warns about load-time imports the launcher's loader would not find, without stopping the pack.
 * It starts at the entry (the plan's first file), walks its imports breadth-first, and follows
 * each one found in the plan the same way. An import is skipped if it is a system library, and is
 * otherwise looked up beside the entry and at the tree's top. Each import found nowhere gives one
 * warning naming the first file that needs it.
 */
#include "cli/import_check.h"

#include <deque>
#include <map>
#include <set>

#include "cli/names.h"
#include "cli/pe_image.h"
#include "cli/platform.h"
#include "cli/system_libraries.h"
#include "cli/tool_error.h"

namespace korval {

std::vector<std::string> checkEntryImports(const PackPlan& plan) {
  std::vector<std::string> warnings;
  if (plan.files.empty()) return warnings;
  std::map<std::u16string, const PlannedFile*> byName;
  // Names are case-folded; emplace keeps the first record when two fold to the same name.
  for (const PlannedFile& file : plan.files) byName.emplace(foldWindowsCase(file.name), &file);

  // The launcher loads the entry with the search limited to the entry's folder, the tree's top (an
  // added DLL directory) and System32, for the entry and for every DLL loaded on its behalf.
  const std::u16string& entryName = plan.files.front().name;
  size_t slash = entryName.rfind(u'\\');
  // The folder keeps its trailing backslash ("bin\app.dll" gives "bin\"); a top-level entry gives
  // "", so both lookups coincide.
  std::u16string entryFolder = slash == std::u16string::npos ? u"" : entryName.substr(0, slash + 1);
  auto find = [&](const std::u16string& module) -> const PlannedFile* {
    // Lookups are relative to the entry's folder, not the importing DLL's.
    for (const std::u16string& folder : {entryFolder, std::u16string()}) {
      auto at = byName.find(foldWindowsCase(folder + module));
      if (at != byName.end()) return at->second;
    }
    return nullptr;
  };

  std::deque<const PlannedFile*> queue{&plan.files.front()};
  // Each file is queued once, so import cycles end.
  std::set<const PlannedFile*> seen{&plan.files.front()};
  std::set<std::string> reported;
  while (!queue.empty()) {
    const PlannedFile* library = queue.front();
    queue.pop_front();
    std::vector<std::string> modules;
    try {
      MappedFile mapped(library->source);
      modules = importedModules(mapped.bytes(), parsePeImage(mapped.bytes()));
    } catch (const PeError&) {
      // An unreadable or non-PE file is left to the loader, and its imports are not followed.
      continue;
    } catch (const FileError&) {
      continue;
    }
    for (const std::string& module : modules) {
      if (isSystemLibrary(module)) continue;
      std::optional<std::u16string> units = utf8ToUtf16(module);
      const PlannedFile* found = units ? find(*units) : nullptr;
      if (found != nullptr) {
        if (seen.insert(found).second) queue.push_back(found);
        continue;
      }
      // Keyed by the name as imported, so a second spelling differing only in case warns again.
      if (!reported.insert(module).second) continue;
      std::string needer = displayName(library->name);
      warnings.push_back("'" + needer + "' needs " + module +
                         ", which is not in the folder (beside the entry library or at its top) and is no "
                         "Windows system library: the application would fail to start. Link '" + needer +
                         "' statically (-static), or copy " + module + " into the folder");
    }
  }
  return warnings;
}

}  // namespace korval
