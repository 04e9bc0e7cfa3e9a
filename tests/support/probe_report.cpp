#include "probe_report.h"

#include "process_runner.h"

ProbeReport::ProbeReport(const std::string& out) {
  size_t at = 0;
  while (at < out.size()) {
    size_t end = out.find("\r\n", at);
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(at, end - at);
    size_t equals = line.find('=');
    // Argument lines may hold anything, line ends included; tests look at them through argumentBlock.
    if (equals != std::string::npos && line.rfind("arg[", 0) != 0) {
      values.emplace(line.substr(0, equals), line.substr(equals + 1));
    }
    at = end + 2;
  }
}

std::string ProbeReport::operator[](const std::string& key) const {
  auto found = values.find(key);
  return found == values.end() ? "(missing)" : found->second;
}

std::string argumentBlock(const std::vector<std::wstring>& arguments) {
  std::string block = "argc=" + std::to_string(arguments.size()) + "\r\n";
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string text;
    for (char c : narrow(arguments[i])) {
      if (c == '\n') text += '\r';
      text += c;
    }
    block += "arg[" + std::to_string(i) + "]=<" + text + ">\r\n";
  }
  return block;
}
