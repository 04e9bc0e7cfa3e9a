// The run's environment variables (paths/run_variables.h) against the entry library's contract in the
// shipped header, which tells applications the ones they may rely on and no other.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "paths/run_variables.h"

TEST(RunVariables, TheEntryHeaderNamesExactlyTheDocumentedOnes) {
  std::ifstream file(std::string(KORVAL_SOURCE_ROOT) + "/include/korval/onefile_entry.h");
  ASSERT_TRUE(file) << "include/korval/onefile_entry.h";
  std::stringstream text;
  text << file.rdbuf();
  for (const RunVariableRow& row : runVariables) {
    bool named = text.str().find(row.name) != std::string::npos;
    EXPECT_EQ(named, row.application == ForApplication::documented) << row.name;
  }
}
