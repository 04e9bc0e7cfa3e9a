// The launcher's resource section (.rsrc), written by the tool: the version information, the icon group
// with its icons, and the application manifest, as the bytes of one section that the image builder
// places at a virtual address it chooses. A pure function of its inputs: the same fields, icon and
// manifest give the same bytes on every host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korval {

// An icon file that cannot be carried. what() is one line with the reason (no file name: the caller
// names the file).
class IconError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The texts of the version resource, UTF-8, each already checked by the caller (no control characters,
// at most 4096 UTF-16 units). An empty company or copyright is left out of the resource altogether.
struct VersionFields {
  std::string productName;
  std::string version;          // a.b.c.d, each 0-65535: FileVersion, ProductVersion and the fixed block
  std::string fileDescription;
  std::string companyName;      // empty: no CompanyName entry
  std::string legalCopyright;   // empty: no LegalCopyright entry
  std::string originalFilename;
  std::string internalName;
  std::string productVersion;   // the ProductVersion text ("1.2.3-beta"); empty: version
};

// The version resource is one block with a 16-bit byte length, and windres wraps that length silently
// past 64 KiB (a 40,000-character value gave a block claiming 14,692 bytes, which readers then cut).
// Four texts at this limit (product, description, company, copyright: 8 KiB each), the two file names
// and the fixed parts stay well inside it.
constexpr size_t maxVersionTextUnits = 4096;

// Why text cannot be one of the version resource's texts, as the end of a sentence that names the
// field ("may not hold quotes, ...", "is not valid UTF-8", "is too long for the version resource
// (4097 UTF-16 units, at most 4096)"), or nullopt. Printable text only. Quotes and backslashes are
// refused too: the product name becomes part of paths through {PRODUCT}, and launchers of earlier
// versions, whose resources a compiler read, refused them, so that a command that packs today also
// packed then.
std::optional<std::string> versionTextProblem(std::string_view text);

// Checks that ico is an icon file the resource section can carry (header, directory entries inside the
// file, each image's bytes present and starting as a PNG or a bitmap; BMP and PNG images alike,
// 256-pixel entries included). Throws IconError.
void checkIconFile(std::span<const uint8_t> ico);

// The bytes of a .rsrc section to be placed at virtual address sectionRva: the resource directory at
// offset 0, then the data. Types in ascending order: RT_ICON (3, one entry per image, IDs 1..n),
// RT_GROUP_ICON (14, ID 1), RT_VERSION (16, ID 1), RT_MANIFEST (24, ID 1); language 0x0409 for all.
// Each resource's data starts on 8 bytes of the section. The data entries hold RVAs, so the bytes are
// right only at sectionRva; the caller points the resource data directory (index 2) at sectionRva with
// the returned size, which is also the section's virtual size (its file size is rounded up by the
// caller to FileAlignment).
// Throws IconError for an icon file that checkIconFile refuses (or whose images would not fit in one
// section at sectionRva), std::invalid_argument for fields the caller should have refused: a version
// that is not a.b.c.d, text that is not UTF-8, or texts whose sum overflows the version resource's
// 16-bit length (the caller's limit of 4096 units a text keeps it well inside).
std::vector<uint8_t> buildResourceSection(const VersionFields& version, std::span<const uint8_t> ico,
                                          std::string_view manifest, uint32_t sectionRva);

}  // namespace korval
