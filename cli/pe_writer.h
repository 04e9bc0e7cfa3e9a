// Writing sections into a finished PE32+ image: the tool's own writer, so that packing needs no linker.
// New sections go behind the existing ones and nothing existing moves: sections stay contiguous in the
// file and in memory, nothing follows the last one, and every header field the new sections touch is
// fixed (section count and table, SizeOfImage, SizeOfInitializedData, a data directory, CheckSum).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "cli/pe_image.h"

namespace korval {

struct NewSection {
  std::string name;                    // at most 8 bytes
  std::span<const uint8_t> content;    // the section's bytes, unless build is set
  // Builds the bytes once the section's virtual address is known (a resource section holds addresses).
  std::function<std::vector<uint8_t>(uint32_t virtualAddress)> build;
  // The section's data starts at a multiple of this in the file (a power of two, at least the image's
  // FileAlignment; 0: FileAlignment). The previous new section grows over the gap, in the file and in
  // memory, so that no byte of the file lies outside a section.
  uint32_t fileAlignment = 0;
  int dataDirectory = -1;              // the data directory entry that describes this section, if any
  uint32_t characteristics = 0x40000040;  // initialized data, readable
};

// Images up to this size can be written; a loader refuses larger ones.
constexpr uint64_t maxImageBytes = 0x80000000ull;

// The image with the sections appended, its subsystem set when subsystem is not 0. Throws PeError with
// a one-line reason when the image is not PE32+, is signed (its certificate table would no longer
// end the file), carries a symbol table or other data behind its last section, already has a section
// of a new one's name or an entry in a data directory a new section claims, has no room in its headers
// for the new section headers, or would exceed maxImageBytes.
std::vector<uint8_t> appendSections(std::span<const uint8_t> image, const std::vector<NewSection>& sections,
                                    uint16_t subsystem = 0);

// Field offsets inside a PE32+ optional header.
constexpr uint32_t peOptionalSizeOfInitializedData = 8;
constexpr uint32_t peOptionalSizeOfImage = 56;
constexpr uint32_t peOptionalCheckSum = 64;
constexpr uint32_t peOptionalSubsystem = 68;
constexpr uint32_t peOptionalDirectoryCount = 108;
constexpr uint32_t peOptionalDirectories = 112;
constexpr int peDirectoryResources = 2;

}  // namespace korval
