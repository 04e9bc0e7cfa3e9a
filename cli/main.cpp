// korval-onefile: packs a Windows application directory into one launcher executable, and looks inside
// launchers and payload blocks.
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/fatal_host.h"
#include "cli/block_writer.h"
#include "cli/commands.h"
#include "cli/platform.h"
#include "cli/target_directory.h"
#include "cli/tool_error.h"
#include "cli/tree_command.h"

namespace {

int fail(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "korval-onefile: %s\n", message.c_str());
  return 2;
}

// Paths are taken as text and made paths by pathFromUtf8() when the command runs: CLI11 would build
// them from the C locale's encoding, which on Windows is not the UTF-8 of the arguments.

// What pack's options give: the request, its paths still as text.
struct PackOptions {
  korval::PackRequest request;
  std::string directory;
  std::string output;
  std::string icon;
  std::string manifest;
  std::vector<std::string> dllPaths;
};

// The version resource's texts: an entry program's own where it has them, each option overriding its field.
void addVersionResourceOptions(CLI::App* packCommand, korval::PackRequest& pack) {
  packCommand->add_option("--product", pack.product,
                          "product name for {PRODUCT} and the version resource (default: an entry program's own, "
                          "else the output's name)");
  packCommand->add_option("--version", pack.version,
                          "version for {VERSION} and the version resource: one to four numbers 0-65535 joined by "
                          "dots, the missing ones 0, as 1.2 for 1.2.0.0 (default: an entry program's own, else "
                          "0.0.0.0)");
  packCommand->add_option("--product-version", pack.productVersion,
                          "the version resource's ProductVersion text, free-form, as 1.2.3-beta; the four numbers "
                          "stay --version's (default: the version)");
  packCommand->add_option("--company", pack.company,
                          "company name for the version resource (default: an entry program's own, else none)");
  packCommand->add_option("--description", pack.description,
                          "file description for the version resource (default: an entry program's own, else the "
                          "product name)");
  packCommand->add_option("--copyright", pack.copyright,
                          "copyright line for the version resource (default: an entry program's own, else none)");
}

// The launcher's kind, its icon and where it unpacks.
void addLauncherOptions(CLI::App* packCommand, PackOptions& options) {
  korval::PackRequest& pack = options.request;
  auto* consoleFlag = packCommand->add_flag_callback("--console", [&pack] { pack.subsystem = 3; },
                                                     "a console launcher: the application reads and writes the "
                                                     "console it was started in and gets Ctrl-C (default for a "
                                                     "console program as the entry)");
  packCommand->add_flag_callback("--gui", [&pack] { pack.subsystem = 2; },
                                 "a GUI launcher: no console of its own (default for an entry library and a GUI "
                                 "program)")
      ->excludes(consoleFlag);
  packCommand->add_option("--icon", options.icon, "the application's icon (.ico; default: an entry program's own icon, else the default icon)");
  packCommand->add_option("--target-dir", pack.targetDirectory,
                          "where the launcher unpacks: a template starting with " + korval::startFolderList() +
                              "; without " + korval::listTemplateVariables(differsPerRun, " and ") +
                              " the tree is unpacked once and reused (persistent)")
      ->capture_default_str();
}

// The manifest: the user's own, or the default one with its two switches.
void addManifestOptions(CLI::App* packCommand, PackOptions& options) {
  korval::PackRequest& pack = options.request;
  auto* manifestOption = packCommand->add_option(
      "--manifest", options.manifest,
      "the application manifest, as --manifest app.manifest, replacing the default (asInvoker, long paths, common "
      "controls 6): UTF-8 XML whose root is <assembly> in urn:schemas-microsoft-com:asm.v1");
  packCommand->add_flag("--require-admin", pack.requireAdministrator,
                        "the default manifest asks for administrator rights (requireAdministrator): Windows asks "
                        "the user to allow it at every start")
      ->excludes(manifestOption);
  packCommand->add_flag("--utf8", pack.utf8CodePage,
                        "the default manifest makes UTF-8 the process's code page (activeCodePage), so that the "
                        "C runtime's narrow functions take and give UTF-8")
      ->excludes(manifestOption);
}

// The application's DLLs that pack collects and checks (cli/dll_closure.h).
void addDllOptions(CLI::App* packCommand, PackOptions& options) {
  korval::PackRequest& pack = options.request;
  packCommand
      ->add_option("--dll-path", options.dllPaths,
                   "a folder to take the DLLs from that the entry needs and the application lacks (repeatable, searched in "
                   "order; for mingw-w64's runtime, the folder of the compiler that built the entry): each is stored where "
                   "the loader finds it, without its debug sections")
      ->type_name("DIR")
      ->allow_extra_args(false)
      ->take_all();
  packCommand
      ->add_option("--allow-missing", pack.allowMissing,
                   "a DLL that the entry needs and that the application brings otherwise: a warning, not an error "
                   "(repeatable)")
      ->type_name("NAME")
      ->allow_extra_args(false)
      ->take_all();
  packCommand->add_flag("--keep-debug", pack.keepDebug,
                        "store DLLs collected from --dll-path folders with their debug sections and symbols");
}

CLI::App* addPackCommand(CLI::App& app, PackOptions& options) {
  korval::PackRequest& pack = options.request;
  auto* packCommand = app.add_subcommand("pack", "Write a launcher that carries DIR and runs its entry, a library or a program");
  packCommand->add_option("DIR", options.directory, "the application directory")->required();
  packCommand->add_option("--entry", pack.entry, "the entry, relative to DIR: an x86-64 DLL exporting run_code, or an x86-64 program")
      ->required();
  packCommand->add_option("-o,--output", options.output, "the executable to write (default: the entry's name with .exe)");
  addVersionResourceOptions(packCommand, pack);
  addLauncherOptions(packCommand, options);
  packCommand->add_option("--exclude", pack.excludes,
                          "leave out what matches, as --exclude '*.pdb' --exclude 'tests/**': * and ? within a name, "
                          "** for any folders, case ignored; with a / against the path below DIR, else against "
                          "every name at any depth; repeatable")
      // One pattern each time, so that "--exclude '*.pdb' app" leaves DIR where it is.
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  addManifestOptions(packCommand, options);
  packCommand->add_option("--level", pack.level, korval::compressionLevelHelp)->check(CLI::Range(0, 22));
  packCommand->add_flag_callback("--no-checksum", [&pack] { pack.checksum = false; },
                                 "leave out the content checksum that the launcher checks before it runs anything "
                                 "(default: written)");
  packCommand->add_flag_callback("--no-progress", [&pack] { pack.progressWindow = false; },
                                 "the launcher never shows its progress window, however long it unpacks (default: "
                                 "a GUI launcher shows one when unpacking takes longer than 0.75 s)");
  addDllOptions(packCommand, options);
  packCommand->add_flag("--strict", pack.strict, "every warning is an error: nothing is written");
  packCommand->add_flag("-q,--quiet", pack.quiet, "no progress and no summary");
  return packCommand;
}

int runPackCommand(PackOptions& options) {
  using korval::pathFromUtf8;
  korval::PackRequest& pack = options.request;
  pack.directory = pathFromUtf8(options.directory);
  pack.output = pathFromUtf8(options.output);
  pack.icon = pathFromUtf8(options.icon);
  pack.manifest = pathFromUtf8(options.manifest);
  for (const std::string& folder : options.dllPaths) pack.dllPaths.push_back(pathFromUtf8(folder));
  return korval::runPack(pack);
}

CLI::App* addListCommand(CLI::App& app, std::string& file) {
  auto* listCommand = app.add_subcommand("list", "List the files that a launcher or payload block carries");
  listCommand->add_option("FILE", file, "a launcher (.exe) or a raw payload block")->required();
  return listCommand;
}

struct ExtractOptions {
  std::string file;
  std::string target;
};

CLI::App* addExtractCommand(CLI::App& app, ExtractOptions& options) {
  auto* extractCommand = app.add_subcommand("extract", "Write the files that a launcher or payload block carries");
  extractCommand->add_option("FILE", options.file, "a launcher (.exe) or a raw payload block")->required();
  extractCommand
      ->add_option("--to", options.target,
                   "the directory to create, with the folders above it that are missing (it must not exist, or be "
                   "empty)")
      ->required();
  return extractCommand;
}

CLI::App* addVerifyCommand(CLI::App& app, std::string& file) {
  auto* verifyCommand = app.add_subcommand("verify", "Decode a whole payload and check its structure and trailer");
  verifyCommand->add_option("FILE", file, "a launcher (.exe) or a raw payload block")->required();
  return verifyCommand;
}

struct TreeOptions {
  std::string launcher;
  bool remove = false;
};

CLI::App* addTreeCommand(CLI::App& app, TreeOptions& options) {
  auto* treeCommand = app.add_subcommand(
      "tree", "Say where a persistent launcher keeps its unpacked tree and how large it is, or remove it "
              "(korval-onefile tree myapp.exe)");
  treeCommand->add_option("LAUNCHER", options.launcher, "a packed launcher (.exe)")->required();
  treeCommand->add_flag("--remove", options.remove,
                        "remove the tree, its lock and its staging folder, nothing else; refused while the "
                        "application runs from it (Windows only: korval-onefile.exe tree --remove myapp.exe)");
  return treeCommand;
}

// Parses the command line into the options that the commands were added with. A status when that
// ends the run: 0 after the help or the version, 2 after a mistake, said in one line.
std::optional<int> parseCommandLine(CLI::App& app, int argc, const char* const* argv) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForVersion& version) {
    return app.exit(version);
  } catch (const CLI::ParseError& error) {
    return fail(std::string(error.what()) + " (see --help)");
  }
  return std::nullopt;
}

// Runs a command and says its failure in one line; verb is the one of "cannot <verb> '<file>':
// <reason>", the command's name.
template <typename Command>
int runCommand(const char* verb, Command command) {
  try {
    return command();
  } catch (const korval::FileError& error) {
    return fail(korval::toolErrorLine(verb, error));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

int runCommandLine(int argc, const char* const* argv) {
  korval::prepareConsole();
  CLI::App app{"Packs a Windows application directory into one self-unpacking executable."};
  app.set_version_flag("--version", "korval-onefile " KORVAL_TOOL_VERSION);
  app.require_subcommand(1);
  // CLI11 takes "/x" for an option on Windows: a path such as "/home/me/app.exe" under Wine would be one.
  // Unix-style options only, on both systems, so that a command line means the same on both.
  app.allow_windows_style_options(false);

  PackOptions pack;
  std::string listed, verified;
  ExtractOptions extract;
  TreeOptions tree;
  CLI::App* packCommand = addPackCommand(app, pack);
  CLI::App* listCommand = addListCommand(app, listed);
  CLI::App* extractCommand = addExtractCommand(app, extract);
  CLI::App* verifyCommand = addVerifyCommand(app, verified);
  CLI::App* treeCommand = addTreeCommand(app, tree);
  if (std::optional<int> status = parseCommandLine(app, argc, argv)) return *status;

  using korval::pathFromUtf8;
  if (*packCommand) return runCommand("pack", [&] { return runPackCommand(pack); });
  if (*listCommand) return runCommand("list", [&] { return korval::runList(pathFromUtf8(listed)); });
  if (*extractCommand) {
    return runCommand("extract", [&] { return korval::runExtract(pathFromUtf8(extract.file), pathFromUtf8(extract.target)); });
  }
  if (*verifyCommand) return runCommand("verify", [&] { return korval::runVerify(pathFromUtf8(verified)); });
  if (*treeCommand && tree.remove) {
    return runCommand("remove the tree of", [&] { return korval::runTreeRemove(pathFromUtf8(tree.launcher)); });
  }
  if (*treeCommand) return runCommand("find the tree of", [&] { return korval::runTree(pathFromUtf8(tree.launcher)); });
  return 2;  // require_subcommand(1): CLI11 refused a command line without one
}

}  // namespace

#ifdef _WIN32
// Built with -municode: the C runtime hands over the command line as UTF-16, so that names outside the
// ANSI code page arrive intact, and they go on as UTF-8 like on Linux.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments = korval::utf8Arguments(argc, argv);
  std::vector<const char*> pointers;
  for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
  pointers.push_back(nullptr);
  return runCommandLine(argc, pointers.data());
}
#else
int main(int argc, char** argv) {
  return runCommandLine(argc, argv);
}
#endif
