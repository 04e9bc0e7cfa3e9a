#include "base/own_image.h"

#include <string.h>
#include <windows.h>

#include "base/little_endian.h"

namespace {

// The executable's headers. The module handle of the executable is its image base; the loader has
// checked its headers.
const IMAGE_NT_HEADERS* ownHeaders() {
  const uint8_t* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

}  // namespace

const uint8_t* findOwnSection(const char* name, uint32_t* size) {
  *size = 0;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
  const IMAGE_NT_HEADERS* nt = ownHeaders();
  const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
  size_t length = strlen(name);
  for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
    if (length > IMAGE_SIZEOF_SHORT_NAME) break;
    if (memcmp(section->Name, name, length) != 0) continue;
    if (length < IMAGE_SIZEOF_SHORT_NAME && section->Name[length] != 0) continue;
    *size = section->Misc.VirtualSize;
    return base + section->VirtualAddress;
  }
  return nullptr;
}

bool isConsoleLauncher() {
  return ownHeaders()->OptionalHeader.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI;
}

const wchar_t* launcherConstant(LauncherConstant key) {
  uint32_t size = 0;
  const uint8_t* record = findOwnSection(LAUNCHER_CONSTANTS_SECTION_NAME, &size);
  if (record == nullptr || size < 8 || memcmp(record, launcherConstantsMagic, 4) != 0) return L"";
  uint32_t count = loadLittleEndian32(record + 4);
  uint64_t at = 8;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 8 > size) break;
    uint32_t entryKey = loadLittleEndian32(record + at);
    uint64_t units = loadLittleEndian32(record + at + 4);
    uint64_t text = at + 8;
    uint64_t end = text + 2 * (units + 1);
    if (end > size) break;
    // A text must end in its zero unit, or a reader would run past it.
    if (record[end - 2] != 0 || record[end - 1] != 0) break;
    if (entryKey == key) return reinterpret_cast<const wchar_t*>(record + text);
    at = (end + 3) & ~uint64_t{3};
  }
  return L"";
}
