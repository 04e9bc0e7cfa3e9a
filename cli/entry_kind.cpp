#include "cli/entry_kind.h"

#include "base/little_endian.h"
#include "cli/pe_image.h"

namespace korval {

std::optional<EntryInfo> classifyEntry(std::span<const uint8_t> file, std::string* why) {
  try {
    PeImage image = parsePeImage(file);
    bool dll = (image.characteristics & peCharacteristicDll) != 0;
    const char* kind = dll ? "DLL" : "program";
    if (image.machine != peMachineAmd64 || !image.pe32Plus) {
      // A machine not named here reads "a foreign (machine 0x...) program".
      std::string machine = machineName(image.machine);
      if (machine.starts_with("machine ")) machine = "foreign (" + machine + ")";
      *why = std::string(machine[0] == 'A' || machine[0] == 'x' ? "an " : "a ") + machine + " " + kind +
             ", not an x86-64 one";
      return std::nullopt;
    }
    if (!dll) {
      // The optional header's Subsystem sits at the same offset in PE32 and PE32+.
      if (image.optionalHeaderOffset + 70 > file.size()) throw PeError("truncated optional header");
      uint16_t subsystem = loadLittleEndian16(&file[image.optionalHeaderOffset + 68]);
      if (subsystem != subsystemGui && subsystem != subsystemConsole) {
        *why = "an x86-64 program for neither the window system nor the console (subsystem " +
               std::to_string(subsystem) + ")";
        return std::nullopt;
      }
      return EntryInfo{EntryKind::program, subsystem};
    }
    // An x86-64 DLL: the entry library's own check, which words the C++-name hint.
    if (std::optional<std::string> reason = checkEntryLibrary(file)) {
      *why = "an x86-64 DLL, but " + *reason;
      return std::nullopt;
    }
    return EntryInfo{EntryKind::library, 0};
  } catch (const PeError& error) {
    *why = std::string("not a Windows executable (") + error.what() + ")";
    return std::nullopt;
  }
}

}  // namespace korval
