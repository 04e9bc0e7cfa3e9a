// Reading the report of the tests' entry library, the probe (tests/e2e/apps/probe.cpp).
#pragma once

#include <map>
#include <string>
#include <vector>

// The probe's report: "key=value" lines (environment lines as "env NAME"), arguments apart.
struct ProbeReport {
  std::map<std::string, std::string> values;

  explicit ProbeReport(const std::string& out);

  std::string operator[](const std::string& key) const;
};

// The start of the probe's report for these arguments, as its text-mode output writes it.
std::string argumentBlock(const std::vector<std::wstring>& arguments);
