// Files and directories as the Windows-side tests look at them.
#pragma once

#include <stdint.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

// Names directly inside directory ("." and ".." left out); directories end in '\'.
std::vector<std::wstring> listDirectory(const std::wstring& directory);

// Calls visit for every entry below directory, depth first, each directory before what it holds, with
// its name relative to directory (a directory's ends in '\') and what the system found of it.
void visitTree(const std::wstring& directory,
               const std::function<void(const std::wstring& relative, const WIN32_FIND_DATAW& found)>& visit);

// Deletes a tree, read-only files included; true when it is gone.
bool removeTree(const std::wstring& path);

bool writeWholeFile(const std::wstring& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readWholeFile(const std::wstring& path);
// A file's text, also while a program that writes it still has it open (a probe's report, whose
// handle a program that the probe starts inherits); "" when it cannot be opened.
std::string readTextInUse(const std::wstring& path);
