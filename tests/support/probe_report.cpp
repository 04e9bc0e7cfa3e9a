#include "probe_report.h"

#include "process_runner.h"

namespace {

// The lines of out without their line ends: split at each line feed, carriage returns before it dropped.
std::vector<std::string> linesOf(const std::string& out) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

bool startsWith(const std::string& line, const std::string& start) {
  return line.compare(0, start.size(), start) == 0;
}

}  // namespace

ProbeReport::ProbeReport(const std::string& out) {
  for (const std::string& line : linesOf(out)) {
    size_t equals = line.find('=');
    if (equals == std::string::npos || startsWith(line, "arg[")) continue;
    lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    values.emplace(lines.back());
  }
}

std::string ProbeReport::operator[](const std::string& key) const {
  auto found = values.find(key);
  return found == values.end() ? "(missing)" : found->second;
}

bool ProbeReport::has(const std::string& key) const {
  return values.count(key) != 0;
}

std::vector<std::string> ProbeReport::all(const std::string& key) const {
  std::vector<std::string> found;
  for (const auto& [name, value] : lines) {
    if (name == key) found.push_back(value);
  }
  return found;
}

std::vector<ProbeReport> ProbeReport::split(const std::string& out, const std::string& firstKey) {
  std::vector<std::string> texts;
  for (const std::string& line : linesOf(out)) {
    if (startsWith(line, firstKey + "=")) texts.emplace_back();
    if (!texts.empty()) texts.back() += line + "\n";
  }
  return std::vector<ProbeReport>(texts.begin(), texts.end());
}

std::string argumentLine(size_t index, const std::wstring& argument) {
  std::string text;
  for (char c : narrow(argument)) {
    if (c == '\n') text += '\r';
    text += c;
  }
  return "arg[" + std::to_string(index) + "]=<" + text + ">\r\n";
}

std::string argumentBlock(const std::vector<std::wstring>& arguments) {
  std::string block = "argc=" + std::to_string(arguments.size()) + "\r\n";
  for (size_t i = 0; i < arguments.size(); ++i) block += argumentLine(i, arguments[i]);
  return block;
}
