// Files and directories as the Windows-side tests look at them.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// Names directly inside directory ("." and ".." left out); directories end in '\'.
std::vector<std::wstring> listDirectory(const std::wstring& directory);

// Deletes a tree, read-only files included; true when it is gone.
bool removeTree(const std::wstring& path);

bool writeWholeFile(const std::wstring& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readWholeFile(const std::wstring& path);
