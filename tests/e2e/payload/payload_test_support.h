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

// Whole files as text, over the support's readWholeFile and writeWholeFile.
inline std::string readFile(const std::wstring& path) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return "(cannot open)";
  std::vector<uint8_t> bytes = readWholeFile(path);
  return std::string(bytes.begin(), bytes.end());
}

inline bool writeFile(const std::wstring& path, const std::string& content) {
  return writeWholeFile(path, std::vector<uint8_t>(content.begin(), content.end()));
}

// Every entry below root by its relative path: a file maps to its content, a directory (its path
// ending in a backslash) to "".
inline std::map<std::wstring, std::string> readTree(const std::wstring& root) {
  std::map<std::wstring, std::string> tree;
  visitTree(root, [&](const std::wstring& relative, const WIN32_FIND_DATAW&) {
    tree[relative] = relative.back() == L'\\' ? "" : readFile(root + L"\\" + relative);
  });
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
