// Helpers of the payload tests: reading and writing whole files, reading a whole file tree back. Their
// temporary folders are tests/support/scratch_temp.h's.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "process_runner.h"
#include "scratch_temp.h"
#include "test_files.h"

namespace payload_test {

inline std::string readFile(const std::wstring& path) {
  std::string content;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "(cannot open)";
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) content.append(buffer, got);
  CloseHandle(file);
  return content;
}

inline bool writeFile(const std::wstring& path, const std::string& content) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  BOOL ok = WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == content.size();
}

// Every entry below root by its relative path: a file maps to its content, a directory (its path
// ending in a backslash) to "".
inline std::map<std::wstring, std::string> readTree(const std::wstring& root, const std::wstring& prefix = L"") {
  std::map<std::wstring, std::string> tree;
  for (const std::wstring& name : listDirectory(root)) {
    if (name.back() == L'\\') {
      tree[prefix + name] = "";
      tree.merge(readTree(root + L"\\" + name.substr(0, name.size() - 1), prefix + name));
    } else {
      tree[prefix + name] = readFile(root + L"\\" + name);
    }
  }
  return tree;
}

// Expects the same entries below both trees (by relative path, directories included) and the same
// bytes in every file.
inline void expectSameTree(const std::map<std::wstring, std::string>& expected,
                           const std::map<std::wstring, std::string>& unpacked) {
  std::vector<std::string> expectedNames, unpackedNames;
  for (const auto& [name, content] : expected) expectedNames.push_back(narrow(name));
  for (const auto& [name, content] : unpacked) unpackedNames.push_back(narrow(name));
  EXPECT_EQ(unpackedNames, expectedNames);
  for (const auto& [name, content] : expected) {
    auto found = unpacked.find(name);
    if (found == unpacked.end()) continue;
    EXPECT_EQ(found->second.size(), content.size()) << narrow(name);
    EXPECT_TRUE(found->second == content) << narrow(name) << " differs";
  }
}

}  // namespace payload_test
