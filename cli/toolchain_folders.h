// Where the mingw-w64 compilers installed on this machine keep their runtime DLLs, so that pack can
// say where a missing libstdc++-6.dll lies and which --dll-path finds it. Only for the message: pack
// never takes a DLL from a folder the user did not name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korval {

// The runtime folders of the installed mingw-w64 compilers for x86-64 that exist, in a fixed order.
// Debian: each /usr/lib/gcc/x86_64-w64-mingw32/<version> (the -posix and -win32 flavours are folders of
// their own, "12-posix" and "12-win32", each with its own libstdc++-6.dll and libgcc_s_seh-1.dll), then
// /usr/x86_64-w64-mingw32/lib and bin (libwinpthread-1.dll, shared by both). Windows: each folder on
// PATH that holds g++.exe or x86_64-w64-mingw32-g++.exe, whose DLLs lie beside the compiler.
std::vector<std::filesystem::path> installedToolchainFolders();

// What to tell about a DLL that the application needs and that pack found nowhere, given the folders
// of installedToolchainFolders() that hold it: that folder and the exact --dll-path that adds it, or,
// when compilers of several kinds hold it, each of them; either way that it must be the compiler that
// built the program or library (entryKind: "program" or "library"), whose runtime must match. Starts
// with "; ", to follow the line's reason. Empty when holding is empty.
std::string toolchainHint(const std::vector<std::filesystem::path>& holding, std::string_view entryKind);

// The path as an argument a shell takes back unchanged: as it is when it holds only letters, digits
// and / . _ - + : \ , else in single quotes.
std::string shellArgument(const std::filesystem::path& path);

}  // namespace korval
