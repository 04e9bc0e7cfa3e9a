#include "cli/dll_closure.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "cli/debug_strip.h"
#include "cli/names.h"
#include "cli/pe_image.h"
#include "cli/platform.h"
#include "cli/system_libraries.h"
#include "cli/toolchain_folders.h"

namespace fs = std::filesystem;

namespace korval {

namespace {

std::u16string folderOf(const std::u16string& name) {
  size_t slash = name.rfind(u'\\');
  return slash == std::u16string::npos ? u"" : name.substr(0, slash + 1);
}

std::u16string fileNameOf(const std::u16string& name) {
  size_t slash = name.rfind(u'\\');
  return slash == std::u16string::npos ? name : name.substr(slash + 1);
}

std::string lowerAscii(std::string text) {
  for (char& c : text) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// "a 32-bit x86 DLL" and the like, for a file that is not an x86-64 one.
std::string describeMachine(const PeImage& image) {
  std::string machine = image.machine == peMachineAmd64 ? "PE32 (32-bit headers)" : machineName(image.machine);
  bool dll = (image.characteristics & peCharacteristicDll) != 0;
  std::string article = machine[0] == 'A' || machine[0] == 'x' ? "an " : "a ";
  return article + machine + (dll ? " DLL" : " program");
}

bool isX8664(const PeImage& image) {
  return image.machine == peMachineAmd64 && image.pe32Plus;
}

// A module whose imports are being followed: a file of the tree or a collected DLL.
struct Module {
  std::u16string name;                 // its record name: where it lies in the tree
  fs::path source;                     // where its bytes are read from
  bool required = true;                // reached from the entry (else from a plugin: warnings only)
  std::vector<std::u16string> folders; // where the loader looks for its imports, tree folders ("" the top)
};

class ClosureWalk {
 public:
  ClosureWalk(const PackPlan& plan, EntryKind kind, const DllSearch& search)
      : plan_(plan), search_(search), kind_(kind == EntryKind::program ? "program" : "library") {
    for (const PlannedFile& file : plan.files) {
      byName_.emplace(foldWindowsCase(file.name), &file);
      byFileName_.emplace(foldWindowsCase(fileNameOf(file.name)), &file);
    }
    for (const std::string& name : search.allowMissing) allowed_.insert(lowerAscii(name));
    const std::u16string& entry = plan.files.front().name;
    entryFolders_ = {folderOf(entry)};
    if (kind == EntryKind::library && !folderOf(entry).empty()) entryFolders_.push_back(u"");
    collectFolder_ = kind == EntryKind::library ? u"" : folderOf(entry);
  }

  DllClosure run() {
    const PlannedFile& entry = plan_.files.front();
    visited_.insert(foldWindowsCase(entry.name));
    queue_.push_back(Module{entry.name, entry.source, true, entryFolders_});
    drain();
    // The rest of the tree: PE files that the application may load or start itself.
    for (size_t i = 1; i < plan_.files.size(); ++i) {
      const PlannedFile& file = plan_.files[i];
      if (visited_.count(foldWindowsCase(file.name)) != 0) continue;
      std::vector<std::u16string> folders{folderOf(file.name)};
      for (const std::u16string& folder : entryFolders_) {
        if (folder != folders.front()) folders.push_back(folder);
      }
      visited_.insert(foldWindowsCase(file.name));
      queue_.push_back(Module{file.name, file.source, false, folders});
      drain();
    }
    for (const auto& [module, import] : delayed_) checkDelayed(module, import);
    return std::move(result_);
  }

 private:
  void drain() {
    while (!queue_.empty()) {
      Module module = std::move(queue_.front());
      queue_.pop_front();
      follow(module);
    }
  }

  // The module's own machine type, then each of its imports.
  void follow(const Module& module) {
    std::vector<std::string> imports, delayed;
    try {
      MappedFile mapped(module.source);
      if (!looksLikePeImage(mapped.bytes())) return;
      PeImage image = parsePeImage(mapped.bytes());
      if (!isX8664(image)) {
        refuseMachine(module, image);
        return;
      }
      imports = importedModules(mapped.bytes(), image);
      delayed = delayLoadedModules(mapped.bytes(), image);
    } catch (const PeError&) {
      return;  // not an image the loader maps either; it is the application's business
    } catch (const FileError&) {
      return;
    }
    for (const std::string& import : imports) resolve(module, import);
    // Checked once everything is collected: another module's import may still bring the DLL in.
    for (const std::string& import : delayed) delayed_.emplace_back(module, import);
  }

  void refuseMachine(const Module& module, const PeImage& image) {
    bool dll = (image.characteristics & peCharacteristicDll) != 0;
    if (module.required) {
      auto needer = neededBy_.find(foldWindowsCase(module.name));
      std::string who = needer != neededBy_.end() ? "'" + needer->second + "' needs it" : "the " + kind_ + " needs it";
      result_.errors.emplace_back(module.source, "it is " + describeMachine(image) + ", not an x86-64 one, and " + who +
                                                     ": the " + kind_ + " would not start");
    } else if (dll) {
      // A program of another machine type may be one the application starts as a process of its own.
      result_.warnings.push_back("'" + displayName(module.name) + "' is " + describeMachine(image) +
                                 ": the x86-64 " + kind_ + " cannot load it");
    }
  }

  // The tree's file for import in one of folders, or null.
  const PlannedFile* inTree(const std::vector<std::u16string>& folders, const std::u16string& import) const {
    for (const std::u16string& folder : folders) {
      auto at = byName_.find(foldWindowsCase(folder + import));
      if (at != byName_.end()) return at->second;
    }
    return nullptr;
  }

  void resolve(const Module& needer, const std::string& import) {
    if (isSystemLibrary(import)) return;
    std::optional<std::u16string> units = utf8ToUtf16(import);
    if (!units || units->find(u'\\') != std::u16string::npos || units->find(u'/') != std::u16string::npos) return;
    if (const PlannedFile* found = inTree(needer.folders, *units)) {
      enqueue(needer, found->name, found->source);
      return;
    }
    std::u16string collectedName = collectFolder_ + *units;
    if (collectedByName_.count(foldWindowsCase(collectedName)) != 0) {
      enqueue(needer, collectedName, fs::path());
      return;
    }
    std::string passedOver;
    for (const fs::path& folder : search_.dllPaths) {
      std::optional<fs::path> candidate = fileInFolder(folder, import);
      if (!candidate) continue;
      std::optional<std::string> why = unsuitable(*candidate);
      if (why) {
        std::string line = "passed over " + quotedPath(*candidate) + ": " + *why;
        if (std::find(result_.notes.begin(), result_.notes.end(), line) == result_.notes.end()) result_.notes.push_back(line);
        passedOver += (passedOver.empty() ? "" : "; ") + quotedPath(*candidate) + " is " + *why;
        continue;
      }
      collect(needer, collectFolder_ + pathUnits(candidate->filename()), *candidate, folder);
      return;
    }
    reportMissing(needer, import, passedOver);
  }

  static std::u16string pathUnits(const fs::path& name) {
    return utf8ToUtf16(pathToUtf8(name)).value_or(u"");
  }

  // Why a --dll-path file cannot be the DLL: not an x86-64 DLL. nullopt when it can.
  static std::optional<std::string> unsuitable(const fs::path& file) {
    try {
      MappedFile mapped(file);
      PeImage image = parsePeImage(mapped.bytes());
      if (!isX8664(image)) return describeMachine(image);
      if ((image.characteristics & peCharacteristicDll) == 0) return "a program, not a DLL";
      return std::nullopt;
    } catch (const PeError& error) {
      return std::string("not a Windows DLL (") + error.what() + ")";
    } catch (const FileError& error) {
      return error.reason();
    }
  }

  void enqueue(const Module& needer, const std::u16string& name, const fs::path& source) {
    std::u16string key = foldWindowsCase(name);
    if (!visited_.insert(key).second) return;
    neededBy_.emplace(key, displayName(needer.name));
    fs::path from = source;
    if (from.empty()) from = result_.collected[collectedByName_.at(key)].file.source;
    // The loader resolves a DLL's imports with the search of the load that brought it in.
    queue_.push_back(Module{name, from, needer.required, needer.folders});
  }

  void collect(const Module& needer, const std::u16string& name, const fs::path& source, const fs::path& folder) {
    CollectedDll dll;
    dll.folder = folder;
    dll.file.name = name;
    dll.file.source = source;
    MappedFile mapped(source);
    dll.originalSize = mapped.bytes().size();
    dll.file.size = dll.originalSize;
    if (!search_.keepDebug) {
      if (std::optional<std::vector<uint8_t>> stripped = withoutDebugSections(mapped.bytes())) {
        dll.file.size = stripped->size();
        dll.file.content = std::make_shared<const std::vector<uint8_t>>(std::move(*stripped));
      }
    }
    result_.collected.push_back(std::move(dll));
    collectedByName_.emplace(foldWindowsCase(name), result_.collected.size() - 1);
    enqueue(needer, name, source);
  }

  void reportMissing(const Module& needer, const std::string& import, const std::string& passedOver) {
    std::string key = lowerAscii(import);
    if (!reported_.insert(key).second) return;
    std::string where = kind_ == "program" ? "neither beside the program in the folder"
                                           : "neither beside the entry library nor at the folder's top";
    where += search_.dllPaths.empty() ? ", nor a Windows system DLL (no --dll-path was given)"
                                      : ", nor a Windows system DLL, nor in a --dll-path folder";
    auto elsewhere = byFileName_.find(foldWindowsCase(utf8ToUtf16(import).value_or(u"")));
    if (elsewhere != byFileName_.end()) {
      where += " (the folder has '" + displayName(elsewhere->second->name) + "', where the loader does not look for it)";
    }
    if (!passedOver.empty()) where += " (" + passedOver + ")";
    // Appended piece by piece: GCC 12 warns wrongly of overlapping copies in "'" + text (-Wrestrict).
    std::string who = "'";
    who.append(displayName(needer.name)).append("' needs ").append(import);
    if (!needer.required) {
      result_.warnings.push_back(who + ", which is " + where + ": '" + displayName(needer.name) +
                                 "', which the " + kind_ + " does not load at its start (a plugin?), would fail to load");
      return;
    }
    if (allowed_.count(key) != 0) {
      result_.warnings.push_back(who + ", which is " + where + ": accepted with --allow-missing, the application must bring it");
      return;
    }
    std::vector<fs::path> holding;
    for (const fs::path& folder : toolchainFolders()) {
      if (fileInFolder(folder, import)) holding.push_back(folder);
    }
    std::string remedy = toolchainHint(holding, kind_);
    // What that DLL needs in turn is told now too, so that one run names every folder to add
    // (libstdc++-6.dll needs libwinpthread-1.dll, which Debian keeps in another folder).
    if (!holding.empty()) {
      std::optional<fs::path> found = fileInFolder(holding.front(), import);
      std::u16string name = collectFolder_ + utf8ToUtf16(import).value_or(u"");
      if (found && visited_.insert(foldWindowsCase(name)).second) {
        queue_.push_back(Module{name, *found, true, needer.folders});
      }
    }
    if (remedy.empty()) {
      remedy = "; add the folder that holds it with --dll-path DIR, or --allow-missing " + import +
               " if the application brings it otherwise";
    }
    result_.errors.emplace_back(needer.source, "it needs " + import + ", which is " + where + ": the " + kind_ +
                                                   (kind_ == "program" ? " would not start" : " would not load") + remedy);
  }

  void checkDelayed(const Module& needer, const std::string& import) {
    if (isSystemLibrary(import)) return;
    std::optional<std::u16string> units = utf8ToUtf16(import);
    if (!units || inTree(needer.folders, *units) != nullptr) return;
    if (collectedByName_.count(foldWindowsCase(collectFolder_ + *units)) != 0) return;
    if (!reportedDelayed_.insert(lowerAscii(import)).second) return;
    result_.warnings.push_back("'" + displayName(needer.name) + "' delay-loads " + import +
                               ", which is not in the folder where the loader looks and no Windows system DLL "
                               "(pack collects only what is loaded at the start): its first call into it fails "
                               "unless the application brings it");
  }

  const std::vector<fs::path>& toolchainFolders() {
    if (!toolchainFolders_) toolchainFolders_ = installedToolchainFolders();
    return *toolchainFolders_;
  }

  const PackPlan& plan_;
  const DllSearch& search_;
  std::string kind_;
  std::vector<std::u16string> entryFolders_;
  std::u16string collectFolder_;
  std::map<std::u16string, const PlannedFile*> byName_;
  std::multimap<std::u16string, const PlannedFile*> byFileName_;
  std::set<std::string> allowed_;
  std::set<std::string> reported_;         // load-time imports found nowhere, each told once
  std::set<std::string> reportedDelayed_;  // delay-loaded ones
  std::set<std::u16string> visited_;
  std::map<std::u16string, std::string> neededBy_;
  std::map<std::u16string, size_t> collectedByName_;  // index into result_.collected
  std::deque<Module> queue_;
  std::vector<std::pair<Module, std::string>> delayed_;  // delay-loaded imports, by the module naming them
  std::optional<std::vector<fs::path>> toolchainFolders_;
  DllClosure result_;
};

}  // namespace

DllClosure collectDlls(const PackPlan& plan, EntryKind entryKind, const DllSearch& search) {
  for (const fs::path& folder : search.dllPaths) {
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
      throw FileError(folder, fs::exists(folder, error) ? "a --dll-path must be a folder" : "no such folder (--dll-path)");
    }
  }
  if (plan.files.empty()) return {};
  return ClosureWalk(plan, entryKind, search).run();
}

}  // namespace korval
