// Just enough of the PE/COFF format for the host tool: the section table (to find the payload block in
// a finished launcher), the export table (to check that an entry library exports run_code before the
// user finds out at the first run) and the import table (to check that the DLLs it needs are there). Reads a file image in memory; never trusts an offset in it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace korval {

// The file is not a PE image, or one whose tables point outside it. what() says which.
class PeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct PeSection {
  std::string name;  // up to 8 bytes, as stored; long names ("/123") are not resolved
  uint32_t virtualSize = 0;
  uint32_t virtualAddress = 0;
  uint32_t rawSize = 0;
  uint32_t rawOffset = 0;
  uint32_t characteristics = 0;
};

struct PeImage {
  uint16_t machine = 0;           // 0x8664 for x86-64
  uint64_t coffHeaderOffset = 0;  // file offsets of the headers' parts
  uint64_t optionalHeaderOffset = 0;
  uint64_t sectionTableOffset = 0;
  uint16_t characteristics = 0;   // 0x2000: a DLL
  bool pe32Plus = false;          // 64-bit optional header
  uint32_t exportTableRva = 0;
  uint32_t exportTableSize = 0;
  uint32_t importTableRva = 0;        // data directory 1: the DLLs loaded with the image
  uint32_t delayImportTableRva = 0;   // data directory 13: the DLLs loaded on a first call into them
  uint32_t certificateTableOffset = 0;  // data directory 4, a file offset (not an address)
  uint32_t certificateTableSize = 0;  // nonzero once the image is signed
  uint32_t debugDirectorySize = 0;
  // The optional header's layout fields, at the same offsets in PE32 and PE32+; 0 when it is too short.
  uint32_t sectionAlignment = 0;
  uint32_t fileAlignment = 0;
  uint32_t sizeOfImage = 0;
  uint32_t sizeOfHeaders = 0;
  uint32_t symbolTableOffset = 0;  // the COFF header's PointerToSymbolTable, a file offset; 0: none
  uint32_t symbolCount = 0;
  std::vector<PeSection> sections;
};

constexpr uint16_t peMachineAmd64 = 0x8664;
constexpr uint16_t peCharacteristicDll = 0x2000;

// True when the file starts like a PE image ("MZ"); a raw payload block starts with "QOZ".
bool looksLikePeImage(std::span<const uint8_t> file);

// Parses the headers and the section table. Throws PeError.
PeImage parsePeImage(std::span<const uint8_t> file);

// What keeps the system's loader from mapping the image, one line each, empty when nothing does: the
// headers or a section's data running past the end of the file (a cut download), a SizeOfImage that
// is not where the sections end in memory, a certificate table that the file does not hold whole.
// Data after the last section is no fault of the image's (a signature is kept there).
std::vector<std::string> imageLayoutFaults(std::span<const uint8_t> file, const PeImage& image);

// The names in the export table, in table order. Throws PeError when the table is damaged.
std::vector<std::string> exportedNames(std::span<const uint8_t> file, const PeImage& image);

// The names of the DLLs in the import table (load-time imports; delay-loaded ones are left out, as a
// missing one fails only when called), in table order, as stored ("KERNEL32.dll"). Throws PeError
// when the table is damaged; the names together never hold more bytes than the file.
std::vector<std::string> importedModules(std::span<const uint8_t> file, const PeImage& image);

// The names of the DLLs in the delay-load import table, as importedModules gives the load-time ones.
// Throws PeError when the table is damaged.
std::vector<std::string> delayLoadedModules(std::span<const uint8_t> file, const PeImage& image);

// "32-bit x86", "ARM64", "x86-64", ... for a COFF machine type; "machine 0x1234" for one not named here.
std::string machineName(uint16_t machine);

// The image checksum as the system's image help library computes it: the file as 16-bit little-endian
// words (an odd last byte padded with zero), the optional header's CheckSum field taken as zero, added
// with the carries folded back in, plus the file's length.
uint32_t peChecksum(std::span<const uint8_t> file, const PeImage& image);

// Why the file cannot serve as an entry library (an x86-64 DLL exporting run_code), or nullopt. A DLL
// that exports run_code only under a C++ compiler's name for it (mingw's "_Z8run_code...", MSVC's
// "?run_code@@...") is told to declare it extern "C".
std::optional<std::string> checkEntryLibrary(std::span<const uint8_t> file);

}  // namespace korval
