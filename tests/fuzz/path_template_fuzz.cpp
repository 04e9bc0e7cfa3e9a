// The template scanner of paths/path_template.cpp, compiled unchanged over a stand-in platform
// (win32_shim/, template_platform.cpp), with any template, any output capacity and any of a few
// system answers and inherited environments.
//
// Checks, beside the sanitizers' (the output is a heap buffer of exactly the capacity):
//  - the output is terminated within its capacity after every expansion that returns;
//  - the result, the text and the values left in the environment are those of a plain model of the
//    scanning and appending rules below; an abort comes exactly where the model aborts;
//  - a second expansion in the environment the first one left gives the same text: this is how a
//    child finds its parent's directory.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <map>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "paths/path_template.h"
#include "template_platform.h"
#include "win32_shim/windows.h"

namespace {

// The check failing is the fault the fuzzer reports; the real abort, not the shim's.
#undef abort
void check(bool condition, const char* what) {
  if (condition) return;
  fprintf(stderr, "path_template_fuzz: %s\n", what);
  abort();
}

enum class Result { expanded, refused, aborted };

// The model: the rules as plainly as they can be written, on std::wstring.
struct Model {
  size_t capacity;
  std::map<std::string, std::wstring>& environment;
  const std::wstring& randomName;  // what the real expansion stored, for a {RANDOM} it had to make
  std::wstring out;

  struct Abort {};

  void appendValue(const std::wstring& value) {
    if (out.size() + value.size() + 1 > capacity) throw Abort();
    out += value;
  }
  void trimBackslashes() {
    while (!out.empty() && out.back() == L'\\') out.pop_back();
  }
  std::wstring variable(const char* name) {
    auto found = environment.find(name);
    return found == environment.end() ? std::wstring() : found->second;
  }
  void cached(const char* name, const std::wstring& fresh) {
    std::wstring value = variable(name);
    if (value.empty()) {
      environment[name] = fresh;
      value = fresh;
    }
    appendValue(value);
  }
  std::wstring program() {
    if (templatePlatform.programMissing) throw Abort();
    return templatePlatform.program;
  }

  bool reference(const std::wstring& name) {
    auto is = [&](const wchar_t* known) { return wcscasecmp(name.c_str(), known) == 0; };
    const TemplatePlatform& p = templatePlatform;
    if (is(L"TEMP")) {
      if (!p.tempFails && p.temp.size() + 1 <= capacity - out.size()) out += p.temp;
      trimBackslashes();
    } else if (is(L"PROGRAM")) {
      appendValue(program());
    } else if (is(L"PROGRAM_BASE") || is(L"PROGRAM_DIR")) {
      // Only the kept part needs room: a value that fits never aborts for the part it leaves out.
      std::wstring value = program();
      if (is(L"PROGRAM_BASE")) {
        if (value.size() > 3 && wcscasecmp(value.c_str() + value.size() - 4, L".exe") == 0) value.resize(value.size() - 4);
      } else if (value.rfind(L'\\') != std::wstring::npos) {
        value.resize(value.rfind(L'\\'));
      }
      appendValue(value);
    } else if (is(L"PID")) {
      // A process id: 1 to 10 digits of a 32-bit value, appended in its plain decimal form.
      std::wstring parent = variable("KORVAL_ONEFILE_PARENT");
      if (parent.empty()) parent = std::to_wstring(p.processId);
      if (parent.size() > 10) throw Abort();
      unsigned long long id = 0;
      for (wchar_t c : parent) {
        if (c < L'0' || c > L'9') throw Abort();
        id = id * 10 + static_cast<unsigned long long>(c - L'0');
      }
      if (id > 0xFFFFFFFFull) throw Abort();
      appendValue(std::to_wstring(id));
    } else if (is(L"HOME") || is(L"CACHE_DIR")) {
      bool home = is(L"HOME");
      const char* stored = home ? "KORVAL_ONEFILE_HOME" : "KORVAL_ONEFILE_CACHE_DIR";
      if (variable(stored).empty() && (home ? p.homeFails : p.cacheFails)) return false;
      cached(stored, home ? p.home : p.cache);
      trimBackslashes();
    } else if (is(L"PRODUCT")) {
      appendValue(L"Fuzz Product");
    } else if (is(L"VERSION") || is(L"FILE_VERSION") || is(L"PRODUCT_VERSION")) {
      appendValue(L"1.2.3.4");
    } else if (is(L"RANDOM")) {
      if (variable("KORVAL_ONEFILE_RANDOM").empty() && p.randomFails) return false;
      cached("KORVAL_ONEFILE_RANDOM", randomName);
    } else if (is(L"TIME_US")) {
      wchar_t text[32];
      int64_t micros = p.systemTime / 10;
      swprintf(text, 32, L"%06ld", static_cast<long>(micros % 1000000));
      cached("KORVAL_ONEFILE_TIME_US", text);
    } else if (is(L"TIME")) {
      cached("KORVAL_ONEFILE_START", std::to_wstring(p.systemTime));
    } else {
      return false;
    }
    return true;
  }

  Result expand(const std::wstring& templateText) {
    try {
      std::wstring name;
      bool inside = false;
      for (wchar_t unit : templateText) {
        if (unit == L'{') {
          inside = true;
          name.clear();
        } else if (unit == L'}') {
          if (!inside || !reference(name)) return Result::refused;
          inside = false;
        } else if (inside) {
          if (name.size() == 1023) return Result::refused;
          name.push_back(unit);
        } else {
          if (out.size() + 2 > capacity) return Result::refused;
          out.push_back(unit);
        }
      }
      return Result::expanded;
    } catch (Abort&) {
      return Result::aborted;
    }
  }
};

Result expandForReal(const std::wstring& templateText, size_t capacity, std::wstring* text) {
  std::unique_ptr<wchar_t[]> output(new wchar_t[capacity]);
  try {
    bool expanded = expandPathTemplate(output.get(), templateText.c_str(), capacity);
    size_t length = 0;
    while (length < capacity && output[length] != 0) ++length;
    check(length < capacity, "the output is not terminated within its capacity");
    text->assign(output.get(), length);
    return expanded ? Result::expanded : Result::refused;
  } catch (TemplateAbort&) {
    return Result::aborted;
  }
}

const wchar_t* const temps[] = {L"C:\\Users\\u\\AppData\\Local\\Temp\\", L"C:\\", L"\\\\server\\share\\t\\\\", nullptr};
const wchar_t* const programs[] = {L"C:\\Apps\\Tool.EXE", L"tool", L"\\tool.exe", L".EXE",
                                   L"",                    L"a.exe", L"C:\\tool.exe", nullptr};
const wchar_t* const parents[] = {nullptr, L"4242", L"", L"12a"};
const wchar_t* const randoms[] = {nullptr, L"IQHFT9HQGrI", L"..\\..\\evil", L"0123456789abcdefghijklmnopqrstuvwxyz"};
const wchar_t* const micros[] = {nullptr, L"000123", L"", L"x\\y"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  uint8_t system = data[0], inherited = data[1];
  size_t capacity = 1 + (data[2] | (data[3] << 8)) % 1200;

  TemplatePlatform& p = templatePlatform;
  p = TemplatePlatform();
  if (temps[system & 3] == nullptr) {
    p.tempFails = true;
  } else {
    p.temp = temps[system & 3];
  }
  p.homeFails = (system & 4) != 0;
  p.cacheFails = (system & 8) != 0;
  p.randomFails = (inherited & 0x80) != 0;
  p.home = L"C:\\Users\\u";
  p.cache = L"C:\\Users\\u\\AppData\\Local\\";
  if (programs[(system >> 4) & 7] == nullptr) {
    p.programMissing = true;
  } else {
    p.program = programs[(system >> 4) & 7];
  }
  p.counter = static_cast<int64_t>(size) * 0x9E3779B97F4A7C15LL;
  p.systemTime = (system & 0x80) ? 0 : 133488000000420000LL + size;
  auto preset = [&](const char* name, const wchar_t* value) {
    if (value != nullptr) p.environment[name] = value;
  };
  preset("KORVAL_ONEFILE_PARENT", parents[inherited & 3]);
  preset("KORVAL_ONEFILE_RANDOM", randoms[(inherited >> 2) & 3]);
  preset("KORVAL_ONEFILE_TIME_US", micros[(inherited >> 4) & 3]);
  if (inherited & 0x40) preset("KORVAL_ONEFILE_START", L"133000000000000000");
  applyTemplatePlatform();

  size_t at = 4;
  std::u16string units = fuzzText(data, size, &at);
  std::wstring templateText(units.begin(), units.end());

  std::map<std::string, std::wstring> modelEnvironment = p.environment;
  std::wstring text;
  Result real = expandForReal(templateText, capacity, &text);

  // A {RANDOM} that had to be made comes from the system's generator, which the model does not know;
  // it takes the stored name, which must be a proper one.
  std::wstring made;
  if (modelEnvironment.count("KORVAL_ONEFILE_RANDOM") == 0 || modelEnvironment["KORVAL_ONEFILE_RANDOM"].empty()) {
    auto stored = p.environment.find("KORVAL_ONEFILE_RANDOM");
    if (stored != p.environment.end()) {
      made = stored->second;
      check(made.size() == 11, "a made random name is not 11 characters long");
      for (wchar_t c : made) check(iswalnum(c) || c == L'-' || c == L'_', "a made random name is not URL-safe");
    }
  }
  Model model{capacity, modelEnvironment, made, {}};
  Result expected = model.expand(templateText);
  check(real == expected, "the result differs from the model's");
  if (real == Result::expanded || real == Result::refused) {
    check(text == model.out, "the text differs from the model's");
  }
  check(p.environment == modelEnvironment, "the environment left behind differs from the model's");

  if (real == Result::expanded) {
    std::wstring again;
    check(expandForReal(templateText, capacity, &again) == Result::expanded && again == text,
          "a second expansion in the same environment gives another text");
  }
  return 0;
}
