// Record names on the host: the conversions between the tool's UTF-8 and the block's UTF-16, the
// name rule with the tool's wording, and the case folding of Windows file systems.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korval {

// UTF-8 to UTF-16; nullopt for bytes that are not UTF-8 (Linux names may be any bytes).
std::optional<std::u16string> utf8ToUtf16(std::string_view text);
// Appends one code point (below 0x110000) as UTF-8.
void appendUtf8(std::string& out, uint32_t code);
// The code point that starts at text[at] (at < text.size()): a surrogate pair's, or an unpaired
// surrogate as it is (0xD800 to 0xDFFF). Returns how many units it took, 1 or 2. The one UTF-16
// decoder of the tool.
size_t decodeUtf16(std::u16string_view text, size_t at, uint32_t& code);
inline bool isSurrogate(uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }
// UTF-16 to UTF-8 for messages and for extraction; nullopt for unpaired surrogates.
std::optional<std::string> utf16ToUtf8(std::u16string_view text);
// The same with every unpaired surrogate, which no Windows path can hold, as U+FFFD.
std::string utf16ToUtf8Replacing(std::u16string_view text);

// "a\b" as it was stored, readable in a UTF-8 terminal; unpaired surrogates as \uXXXX.
std::string displayName(std::u16string_view name);

// Why one path component cannot be a name in a block, or nullopt when it can: the launcher's own rule
// (payload/record_name.h) in the tool's words.
std::optional<std::string> checkNameComponent(std::u16string_view component);

// Why a whole backslash-separated name cannot be stored, or nullopt. Checks every component.
std::optional<std::string> checkRecordName(std::u16string_view name);

// The name as a Windows file system compares it: every UTF-16 unit through Unicode's simple uppercase
// mapping (the table NTFS keeps), so that "caf\u00e9" and "CAF\u00c9" fold alike while "\u00df" and
// "ss" stay apart. Two names with the same folding are one file on Windows.
std::u16string foldWindowsCase(std::u16string_view name);

}  // namespace korval
