// korval-test-payload: what the Windows build's test programs need and no user does, made with the
// host tool's own units (cli/), kept out of the tool that ships.
//
//   korval-test-payload block DIR --entry ENTRY -o BLOCK [--level N]
//       The raw payload block of DIR, as pack writes it into a launcher, with no check of the entry:
//       for the test programs that link the launcher's code and read a tree's block.
//   korval-test-payload embed BLOCK PROGRAM [--product NAME] [--version A.B.C.D] [--entry NAME]
//       Writes BLOCK, the launcher's constants and resources into PROGRAM, a test program linked with
//       the launcher's code, in place: its code then finds them in its own image as in a packed
//       launcher. The constants are those of a per-run launcher, with NAME as the entry library's
//       record name when given; the program keeps its subsystem.
//
// Every launcher that the tests run is made by the tool's pack instead (tests/e2e/CMakeLists.txt).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/block_writer.h"
#include "cli/launcher_image.h"
#include "cli/pack_plan.h"
#include "cli/pe_image.h"
#include "cli/platform.h"
#include "cli/tool_error.h"
#include "cli/version_number.h"
#include "paths/path_template.h"

namespace fs = std::filesystem;
using namespace korval;

namespace {

std::vector<uint8_t> readBytes(const fs::path& path) {
  MappedFile mapped(path);
  return std::vector<uint8_t>(mapped.bytes().begin(), mapped.bytes().end());
}

int writeBlock(const fs::path& directory, const std::string& entry, const fs::path& output, int level) {
  PackPlan plan = planDirectory(directory, pathFromUtf8(entry));
  for (const std::string& warning : plan.warnings) std::fprintf(stderr, "korval-test-payload: warning: %s\n", warning.c_str());
  BlockOptions options;
  if (level != 0) options.level = level;
  writeBlockFile(plan, output, options);
  return 0;
}

int embed(const fs::path& block, const fs::path& program, const std::string& product, const std::string& version,
          const std::string& entry) {
  std::optional<std::string> normalized = normalizeVersion(version);
  if (!normalized) throw std::runtime_error("version '" + version + "' is not valid");
  const fs::path resources = KORVAL_RESOURCES_DIR;
  std::vector<uint8_t> manifest = readBytes(resources / "launcher.manifest");
  LauncherSettings settings;
  settings.version = {.productName = product,
                      .version = *normalized,
                      .fileDescription = product,
                      .companyName = "",
                      .legalCopyright = "",
                      .originalFilename = pathToUtf8(program.filename()),
                      .internalName = pathToUtf8(program.stem()),
                      .productVersion = ""};
  settings.constants.emplace(launcherConstantTargetTemplate, PER_RUN_TARGET_TEMPLATE_TEXT);
  if (!entry.empty()) settings.constants.emplace(launcherConstantEntryLibrary, entry);
  settings.icon = readBytes(resources / "korval.ico");
  settings.manifest.assign(manifest.begin(), manifest.end());
  std::vector<uint8_t> bytes;
  try {
    bytes = buildLauncherImage(readBytes(program), readBytes(block), settings);
  } catch (const PeError& error) {
    throw FileError(program, error.what());
  }
  writeFileBeside(program, FileKind::executable, bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Test payloads for the Windows build's test programs (not shipped)."};
  app.require_subcommand(1);
  std::string directory, entry, output;
  int level = 0;
  auto* blockCommand = app.add_subcommand("block", "the raw payload block of DIR");
  blockCommand->add_option("DIR", directory)->required();
  blockCommand->add_option("--entry", entry)->required();
  blockCommand->add_option("-o,--output", output)->required();
  blockCommand->add_option("--level", level)->check(CLI::Range(0, 22));

  std::string block, program, product = "korval-onefile", version = "0.0.0.0";
  auto* embedCommand = app.add_subcommand("embed", "BLOCK, the constants and the resources into PROGRAM");
  embedCommand->add_option("BLOCK", block)->required();
  embedCommand->add_option("PROGRAM", program)->required();
  embedCommand->add_option("--product", product);
  embedCommand->add_option("--version", version);
  embedCommand->add_option("--entry", entry);
  CLI11_PARSE(app, argc, argv);

  try {
    if (*blockCommand) return writeBlock(pathFromUtf8(directory), entry, pathFromUtf8(output), level);
    return embed(pathFromUtf8(block), pathFromUtf8(program), product, version, entry);
  } catch (const FileError& error) {
    std::fprintf(stderr, "korval-test-payload: %s\n", toolErrorLine(*blockCommand ? "write" : "embed", error).c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korval-test-payload: %s\n", error.what());
  }
  return 2;
}
