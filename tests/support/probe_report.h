// Reading the reports that the tests' programs print: the probe (tests/e2e/apps/probe.cpp, the entry
// library of the test launchers) and the tests' own scenarios write "key=value" lines, which come
// through text-mode output ending in CR LF (or CR CR LF, passed on by a second program).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

struct ProbeReport {
  std::map<std::string, std::string> values;                // the first value of each key
  std::vector<std::pair<std::string, std::string>> lines;  // every "key=value" line, in order

  // Lines without '=' are left out, and so are the probe's argument lines "arg[i]=<text>": an argument
  // may hold anything, line ends included; tests look at them through argumentBlock and argumentLine.
  explicit ProbeReport(const std::string& out);

  // The first value of key, or "(missing)".
  std::string operator[](const std::string& key) const;
  bool has(const std::string& key) const;
  // Every value of key, in order.
  std::vector<std::string> all(const std::string& key) const;

  // Splits out into one report per program, each beginning at a line with firstKey (text before the
  // first such line is left out): for a program that passes on another's report after its own.
  static std::vector<ProbeReport> split(const std::string& out, const std::string& firstKey);
};

// The probe's line for argument index, as its text-mode output writes it: "arg[i]=<text>" and CR LF,
// with each line feed inside the argument written as CR LF too.
std::string argumentLine(size_t index, const std::wstring& argument);

// The start of the probe's report for these arguments: "argc=N" and each argument's line.
std::string argumentBlock(const std::vector<std::wstring>& arguments);
