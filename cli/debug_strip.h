// A DLL that pack collects from a --dll-path folder, without what the loader never uses of it: the
// DWARF sections that mingw-w64's GCC leaves in its runtime DLLs (".debug_info" and the like, named
// through the COFF string table as "/4", "/19", ...) and the COFF symbol table with its string table
// after them. Debian's libstdc++-6.dll is 23.7 MB with them and about 2 MB without; a launcher carries
// it compressed and every start writes it out whole. The application's own files are never changed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korval {

// The image without its trailing debug sections and symbol table, or nullopt when it is to be kept as
// it is: not a PE32+ image, signed (a certificate table, which a change would break and which must end
// the file), nothing of that kind to drop, or what there is does not lie at the end (a debug section
// before a section that stays, a data directory pointing into one, other data behind the sections
// that stay). Otherwise the section table ends with the last section that stays and its freed entries
// are zeros; NumberOfSections, PointerToSymbolTable and NumberOfSymbols, SizeOfImage (where the
// remaining sections end in memory) and CheckSum are set to match; the file ends where the last
// remaining section's data ends.
std::optional<std::vector<uint8_t>> withoutDebugSections(std::span<const uint8_t> file);

}  // namespace korval
