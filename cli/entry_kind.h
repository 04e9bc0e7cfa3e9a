// What the entry of an application is: an entry library (an x86-64 DLL exporting run_code, which the
// launcher's child loads and calls) or an ordinary x86-64 program (which the launcher starts from the
// tree as its child), told from the file's headers, never from its name.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korval {

enum class EntryKind { library, program };

// PE subsystems a launcher can be: the window system's (no console) and the console's.
constexpr uint16_t subsystemGui = 2;
constexpr uint16_t subsystemConsole = 3;

struct EntryInfo {
  EntryKind kind = EntryKind::library;
  uint16_t subsystem = 0;  // a program's own subsystem; 0 for a library
};

// The entry's kind, or in *why what the file is instead, one phrase ("a 32-bit program", "an ARM64
// DLL", "a DLL that does not export run_code", "not a Windows executable: ..."). A DLL that exports
// a C++-mangled run_code gets a phrase saying how to declare it.
std::optional<EntryInfo> classifyEntry(std::span<const uint8_t> file, std::string* why);

}  // namespace korval
