// A program's own icon, as Explorer shows it: its first icon group (named groups before numbered ones,
// numbers ascending, the first language of each), turned back into an .ico file that the launcher's
// resource section can carry. Reads a file image in memory; never trusts an offset in it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korval {

// The .ico bytes of the program's first icon group, or nullopt when it has none. Throws PeError when
// the resource directory or the icons it names lie outside the file.
std::optional<std::vector<uint8_t>> programIcon(std::span<const uint8_t> file);

}  // namespace korval
