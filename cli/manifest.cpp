/*
 * Reads an application manifest as a strict subset of XML 1.0 in UTF-8, and edits it by byte
 * offsets into the original text. ManifestReader first checks the encoding and every character. It
 * then reads the declaration, the blanks, comments and processing instructions around one root
 * element, and the elements inside it, keeping for each element its namespace and local name, its
 * parent's index, each attribute's value range and where its end tag begins; character data is
 * only checked and skipped. requestedExecutionLevel and applyManifestSwitches find elements in
 * that flat list by local name and take or replace text at the recorded offsets.
 */
#include "cli/manifest.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <tuple>
#include <utility>

namespace korval {

namespace {

// The xml prefix is bound to this namespace without any declaration; resolve returns it for every
// xml:name.
constexpr std::string_view xmlNamespace = "http://www.w3.org/XML/1998/namespace";
// The namespace that the inserted activeCodePage element declares for itself.
constexpr std::string_view windowsSettings2019 = "http://schemas.microsoft.com/SMI/2019/WindowsSettings";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// XML 1.0's Char: tab, line feed, carriage return and everything from the blank up, without the
// surrogates (which UTF-8 cannot carry anyway) and U+FFFE and U+FFFF.
bool isXmlChar(uint32_t code) {
  // Below the blank only tab, line feed and carriage return pass: a form feed, 0x0C, is refused.
  if (code < 0x20) return code == 0x09 || code == 0x0A || code == 0x0D;
  if (code >= 0xD800 && code <= 0xDFFF) return false;
  // The upper bound matters for character references, whose digits can name any 32-bit value.
  return code != 0xFFFE && code != 0xFFFF && code <= 0x10FFFF;
}

// Names: ASCII by XML's own table; every character past ASCII is taken as a name character, which
// accepts a few names XML would not (none that a manifest holds) and refuses none that it would.
bool isNameStart(unsigned char c) {
  // Any byte from 0x80 up passes, so each byte of a multi-byte character counts as a name
  // character.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool isNameChar(unsigned char c) {
  return isNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The code point at text[at] and its length, or nullopt for bytes that are not UTF-8 (overlong forms
// and surrogates included).
std::optional<std::pair<uint32_t, size_t>> decodeUtf8(std::string_view text, size_t at) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return std::pair<uint32_t, size_t>{lead, 1};
  // A lead byte of 0x80 to 0xBF is a continuation byte and gets length 0, which is refused.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  // A lead above 0xF4 would start a code above U+10FFFF; a sequence cut off by the end of the text
  // is refused too.
  if (length == 0 || lead > 0xF4 || at + length > text.size()) return std::nullopt;
  // Keeps the lead's payload bits, 0x1F, 0x0F or 0x07 for lengths 2, 3 or 4: C3 A9 gives 0x03 << 6
  // | 0x29 = 0xE9.
  uint32_t code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = code << 6 | (next & 0x3F);
  }
  // The smallest code each length may carry, so C0 80, an overlong zero, decodes to 0, falls below
  // 0x80 and is refused.
  constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return std::pair<uint32_t, size_t>{code, length};
}

// Text of the file quoted in a message: on one line, and not the whole of a long value.
std::string shown(std::string_view text) {
  // Control bytes become blanks so that the message stays on one line; the cut is made at byte 60.
  std::string out(text.substr(0, 60));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return text.size() > 60 ? out + "..." : out;
}

// An element whose start tag has been read and whose end tag has not.
struct OpenElement {
  size_t index;                                 // in the list of elements
  std::string_view qualifiedName;               // as written, for the end tag
  size_t tagBegin;                              // its '<', for "not closed"
  // A whole copy of the enclosing element's scope plus this tag's declarations, so popping the
  // element ends them.
  std::map<std::string, std::string> prefixes;  // the namespace declarations in scope
};

// Reads one text once: at_ is the cursor that every reading method moves, and elements_ collects
// the elements in document order, each parent before its children, with offsets that mean
// something only against this same text.
class ManifestReader {
 public:
  explicit ManifestReader(std::string_view text) : text_(text) {}

  std::vector<ManifestElement> read() {
    // Byte order marks of UTF-16, in either byte order, are caught before the UTF-8 check, which
    // would refuse them with a vaguer message.
    if (text_.starts_with("\xFF\xFE") || text_.starts_with("\xFE\xFF")) {
      throw ManifestError("it is UTF-16; the launcher carries a UTF-8 manifest (save it as UTF-8)");
    }
    checkCharacters();
    // A UTF-8 byte order mark is skipped; checkCharacters has already passed it as U+FEFF.
    if (text_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    // A blank must follow, so a name that merely begins with xml, as xml-stylesheet, is read as a
    // processing instruction instead.
    if (text_.substr(at_).starts_with("<?xml") && at_ + 5 < text_.size() && isSpace(text_[at_ + 5])) {
      readDeclaration();
    }
    readMisc();
    if (text_.substr(at_).starts_with("<!DOCTYPE")) {
      fail(at_, "a document type declaration (<!DOCTYPE) has no place in a manifest; the loader refuses it");
    }
    if (at_ >= text_.size()) fail(at_, "no root element");
    if (text_[at_] != '<') fail(at_, "text before the root element");
    readElements();
    readMisc();
    if (at_ < text_.size()) fail(at_, "more after the root element's end");
    // The root's entry is always the first in elements_, since readElements starts by reading its
    // start tag.
    checkRoot();
    return std::move(elements_);
  }

 private:
  [[noreturn]] void fail(size_t at, const std::string& why) const {
    at = std::min(at, text_.size());
    size_t line = 1 + static_cast<size_t>(std::count(text_.begin(), text_.begin() + static_cast<ptrdiff_t>(at), '\n'));
    size_t lineStart = text_.rfind('\n', at == 0 ? std::string_view::npos : at - 1);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    // The column in characters, as an editor shows it.
    size_t column = 1;
    for (size_t i = lineStart; i < at; ++i) column += (static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80;
    throw ManifestError("line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + why);
  }

  // Every character a Char of XML, in UTF-8: what the rest of the reader then takes byte by byte.
  void checkCharacters() const {
    // Steps by each character's length, so an error names the first byte of the offending
    // character.
    for (size_t i = 0; i < text_.size();) {
      auto decoded = decodeUtf8(text_, i);
      if (!decoded) fail(i, "not valid UTF-8");
      if (!isXmlChar(decoded->first)) {
        char code[16];
        std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(decoded->first));
        fail(i, std::string("character ") + code + " is not allowed in XML");
      }
      i += decoded->second;
    }
  }

  bool startsWith(std::string_view prefix) const { return text_.substr(at_).starts_with(prefix); }

  void skipSpace() {
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
  }

  // Returns a view into text_ and leaves at_ just after the name; an empty name is refused.
  std::string_view readName(const char* what) {
    size_t begin = at_;
    if (at_ >= text_.size() || !isNameStart(static_cast<unsigned char>(text_[at_]))) {
      fail(at_, std::string("expected ") + what);
    }
    while (at_ < text_.size() && isNameChar(static_cast<unsigned char>(text_[at_]))) ++at_;
    return text_.substr(begin, at_ - begin);
  }

  void expect(char c, const char* what) {
    if (at_ >= text_.size() || text_[at_] != c) fail(at_, std::string("expected ") + what);
    ++at_;
  }

  // "&lt;", "&#60;", "&#x3C;" at at_; anything else is refused.
  void readReference() {
    size_t begin = at_++;
    // The ';' must come within 32 bytes of the '&', so a stray '&' far from any ';' fails here.
    size_t end = text_.find(';', at_);
    if (end == std::string_view::npos || end - at_ > 32) fail(begin, "'&' that starts no reference (write &amp;)");
    std::string_view body = text_.substr(at_, end - at_);
    if (body.starts_with('#')) {
      // Only a lowercase x marks hexadecimal: "&#X3C;" takes X as a decimal digit and fails.
      bool hex = body.size() > 1 && body[1] == 'x';
      std::string_view digits = body.substr(hex ? 2 : 1);
      uint32_t code = 0;
      // At most eight digits keep code within 32 bits; a bad digit adds 0 and marks the reference
      // invalid.
      bool valid = !digits.empty() && digits.size() <= 8;
      for (char c : digits) {
        int digit = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                   : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) valid = false;
        code = code * (hex ? 16 : 10) + static_cast<uint32_t>(std::max(digit, 0));
      }
      if (!valid || !isXmlChar(code)) fail(begin, "'&" + shown(body) + ";' is not a character XML allows");
    } else if (body != "lt" && body != "gt" && body != "amp" && body != "apos" && body != "quot") {
      fail(begin, "unknown entity '&" + shown(body) + ";' (XML has &lt; &gt; &amp; &apos; &quot;)");
    }
    // The reference is checked, not expanded: attribute ranges and the values compared later keep
    // the text as written.
    at_ = end + 1;
  }

  // A quoted attribute value; at_ on its quote. Returns where its text lies.
  std::pair<size_t, size_t> readAttributeValue() {
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) fail(at_, "expected a quoted value");
    char quote = text_[at_++];
    size_t begin = at_;
    while (true) {
      if (at_ >= text_.size()) fail(begin - 1, "the value's quote is never closed");
      char c = text_[at_];
      if (c == quote) break;
      if (c == '<') fail(at_, "'<' in an attribute value (write &lt;)");
      if (c == '&') {
        readReference();
      } else {
        ++at_;
      }
    }
    // The range excludes both quotes; at_ moves past the closing one.
    return {begin, at_++};
  }

  std::string_view valueText(std::pair<size_t, size_t> value) const {
    return text_.substr(value.first, value.second - value.first);
  }

  // <?xml version="1.0" encoding="UTF-8" standalone="yes"?>: version first, the other two optional and
  // in that order.
  void readDeclaration() {
    size_t begin = at_;
    at_ += 5;
    constexpr std::string_view names[] = {"version", "encoding", "standalone"};
    size_t next = 0;
    while (true) {
      // Taken before skipping, so each pseudo-attribute must follow a blank:
      // version="1.0"encoding="UTF-8" fails.
      bool spaced = at_ < text_.size() && isSpace(text_[at_]);
      skipSpace();
      if (startsWith("?>")) break;
      if (!spaced) fail(at_, "expected a blank or '?>' in the XML declaration");
      size_t nameAt = at_;
      std::string_view name = readName("a name in the XML declaration");
      size_t place = next;
      while (place < 3 && name != names[place]) ++place;
      // The search starts at next, so names come in order and none twice; next == 0 demands
      // version first, so a leading encoding fails.
      if (place == 3 || (next == 0 && place != 0)) {
        fail(nameAt, "'" + shown(name) + "' is out of place in the XML declaration");
      }
      next = place + 1;
      skipSpace();
      expect('=', "'=' in the XML declaration");
      skipSpace();
      size_t valueAt = at_;
      std::string_view value = valueText(readAttributeValue());
      // "1." and at least one more character: 1.0 and 1.1 pass, 1. and 2.0 fail.
      if (place == 0 && !(value.starts_with("1.") && value.size() > 2)) {
        fail(valueAt, "XML version '" + shown(value) + "'");
      }
      if (place == 1) {
        std::string upper(value);
        // ASCII upper case only, so utf-8 and Utf-8 pass too.
        for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        if (upper != "UTF-8") {
          fail(valueAt, "encoding '" + shown(value) + "'; the launcher carries a UTF-8 manifest (save it as UTF-8)");
        }
      }
      if (place == 2 && value != "yes" && value != "no") fail(valueAt, "standalone is 'yes' or 'no'");
    }
    // next stays 0 only when ?> follows the "<?xml " at once.
    if (next == 0) fail(begin, "the XML declaration has no version");
    at_ += 2;
  }

  void readComment() {
    size_t begin = at_;
    // The first -- after <!-- must be the comment's end, as XML allows no -- inside: "<!-- a -- b
    // -->" fails at the first.
    size_t end = text_.find("--", at_ + 4);
    if (end == std::string_view::npos) fail(begin, "the comment is never closed");
    if (end + 2 >= text_.size() || text_[end + 2] != '>') fail(end, "'--' inside a comment");
    at_ = end + 3;
  }

  void readProcessingInstruction() {
    size_t begin = at_;
    at_ += 2;
    std::string_view target = readName("a processing instruction's name");
    std::string lower(target);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // The name xml is refused here in any letter case; only read() at the very start takes a
    // declaration.
    if (lower == "xml") fail(begin, "an XML declaration is allowed only at the very start");
    size_t end = text_.find("?>", at_);
    if (end == std::string_view::npos) fail(begin, "the processing instruction is never closed");
    at_ = end + 2;
  }

  // Blanks, comments and processing instructions, before and after the root element.
  void readMisc() {
    while (true) {
      skipSpace();
      if (startsWith("<!--")) {
        readComment();
      } else if (startsWith("<?")) {
        readProcessingInstruction();
      } else {
        return;
      }
    }
  }

  // The namespace of a qualified name, from the declarations in scope: an element without a prefix
  // is in the default namespace, an attribute without one in none.
  std::string resolve(std::string_view qualified, const std::map<std::string, std::string>& prefixes, bool element,
                      size_t at, std::string_view* local) {
    size_t colon = qualified.find(':');
    if (colon == std::string_view::npos) {
      *local = qualified;
      if (!element) return "";
      auto found = prefixes.find("");
      return found == prefixes.end() ? "" : found->second;
    }
    std::string_view prefix = qualified.substr(0, colon);
    *local = qualified.substr(colon + 1);
    if (prefix.empty() || local->empty() || local->find(':') != std::string_view::npos) {
      fail(at, "'" + shown(qualified) + "' is not a name with namespaces");
    }
    if (prefix == "xml") return std::string(xmlNamespace);
    auto found = prefixes.find(std::string(prefix));
    if (found == prefixes.end()) fail(at, "namespace prefix '" + shown(prefix) + "' is not declared");
    return found->second;
  }

  // A start tag at at_ ('<' of it): the element's entry, and whether it is empty ("<x/>").
  bool readStartTag(std::vector<OpenElement>& open) {
    size_t begin = at_++;
    std::string_view name = readName("an element's name");
    // A copy, so the declarations on this tag reach it and its content but not its siblings.
    std::map<std::string, std::string> prefixes = open.empty() ? std::map<std::string, std::string>{} : open.back().prefixes;
    struct Written {
      std::string_view name;
      size_t at;
      std::pair<size_t, size_t> value;
    };
    std::vector<Written> attributes;
    bool empty = false;
    while (true) {
      // As in the declaration, each attribute needs a blank before it: <a x='1'y='2'> fails.
      bool spaced = at_ < text_.size() && isSpace(text_[at_]);
      skipSpace();
      if (at_ >= text_.size()) fail(begin, "the tag '<" + shown(name) + "' is never closed");
      if (startsWith("/>")) {
        empty = true;
        at_ += 2;
        break;
      }
      if (text_[at_] == '>') {
        ++at_;
        break;
      }
      if (!spaced) {
        std::string_view last = attributes.empty() ? name : attributes.back().name;
        fail(at_, "expected a blank, '>' or '/>' after '" + shown(last) + "'");
      }
      size_t nameAt = at_;
      std::string_view attribute = readName("an attribute's name");
      // Duplicates are found by the name as written.
      for (const Written& seen : attributes) {
        if (seen.name == attribute) fail(nameAt, "attribute '" + shown(attribute) + "' is given twice");
      }
      skipSpace();
      expect('=', "'=' after the attribute's name");
      skipSpace();
      std::pair<size_t, size_t> value = readAttributeValue();
      attributes.push_back({attribute, nameAt, value});
      // Namespace declarations take effect for the element itself and everything inside it.
      if (attribute == "xmlns") {
        // An empty xmlns puts unprefixed elements in no namespace, since resolve returns "" in
        // both cases.
        prefixes[""] = std::string(valueText(value));
      } else if (attribute.starts_with("xmlns:")) {
        std::string prefix(attribute.substr(6));
        if (valueText(value).empty()) fail(nameAt, "namespace prefix '" + prefix + "' declared empty");
        prefixes[prefix] = std::string(valueText(value));
      }
    }

    ManifestElement element;
    std::string_view local;
    // Resolved only after all attributes, so the tag's own xmlns applies to its name wherever it
    // stands in the tag; begin + 1 is the name's first byte.
    element.namespaceUri = resolve(name, prefixes, true, begin + 1, &local);
    element.localName = std::string(local);
    element.parent = open.empty() ? std::string::npos : open.back().index;
    element.endTagBegin = std::string::npos;
    for (const Written& attribute : attributes) {
      if (attribute.name != "xmlns" && !attribute.name.starts_with("xmlns:")) {
        std::string_view ignored;
        // Resolved only so that an undeclared prefix fails; namespace declarations themselves are
        // left out.
        resolve(attribute.name, prefixes, false, attribute.at, &ignored);
      }
      element.attributes.push_back({std::string(attribute.name), attribute.value.first, attribute.value.second});
    }
    elements_.push_back(std::move(element));
    // An empty element is never opened, so its endTagBegin stays npos; applyManifestSwitches
    // refuses such a windowsSettings.
    if (!empty) open.push_back({elements_.size() - 1, name, begin, std::move(prefixes)});
    return empty;
  }

  // The root element and everything inside it, without recursion: a hostile file may nest deeply.
  void readElements() {
    // The open elements, innermost last; if the input ends with any left, the failure points at
    // the innermost one's '<'.
    std::vector<OpenElement> open;
    // read() left at_ on a '<'; a root written as <assembly/> leaves open empty and the loop never
    // runs.
    readStartTag(open);
    while (!open.empty()) {
      if (at_ >= text_.size()) {
        fail(open.back().tagBegin, "'<" + shown(open.back().qualifiedName) + ">' is never closed");
      }
      if (startsWith("</")) {
        size_t begin = at_;
        at_ += 2;
        std::string_view name = readName("an end tag's name");
        skipSpace();
        expect('>', "'>' to end the end tag");
        // Matched by the qualified name as written, not by namespace.
        if (name != open.back().qualifiedName) {
          fail(begin, "'</" + shown(name) + ">' closes '<" + shown(open.back().qualifiedName) + ">'");
        }
        // The '<' of </, which is where applyManifestSwitches inserts.
        elements_[open.back().index].endTagBegin = begin;
        open.pop_back();
      } else if (startsWith("<!--")) {
        readComment();
      } else if (startsWith("<![CDATA[")) {
        // CDATA content is skipped unread; 9 is the length of <![CDATA[.
        size_t end = text_.find("]]>", at_ + 9);
        if (end == std::string_view::npos) fail(at_, "the CDATA section is never closed");
        at_ = end + 3;
      } else if (startsWith("<!")) {
        fail(at_, "a declaration has no place inside an element");
      } else if (startsWith("<?")) {
        readProcessingInstruction();
      } else if (text_[at_] == '<') {
        readStartTag(open);
      } else if (text_[at_] == '&') {
        readReference();
      } else {
        // Character data is skipped a byte at a time; its only rule here is no ]]>.
        if (startsWith("]]>")) fail(at_, "']]>' outside a CDATA section");
        ++at_;
      }
    }
  }

  void checkRoot() const {
    const ManifestElement& root = elements_.front();
    if (root.localName != "assembly" || root.namespaceUri != manifestNamespace) {
      std::string found = root.namespaceUri.empty() ? "in no namespace" : "in namespace '" + shown(root.namespaceUri) + "'";
      throw ManifestError("the root element is '" + shown(root.localName) + "' " + found + ", not 'assembly' in '" +
                          std::string(manifestNamespace) + "'");
    }
    for (const ManifestElement::Attribute& attribute : root.attributes) {
      if (attribute.name == "manifestVersion") {
        // Compared as written, references unexpanded, and only the first manifestVersion attribute
        // decides.
        if (text_.substr(attribute.valueBegin, attribute.valueEnd - attribute.valueBegin) == "1.0") return;
        break;
      }
    }
    throw ManifestError("the root element 'assembly' needs manifestVersion=\"1.0\"");
  }

  std::string_view text_;
  size_t at_ = 0;
  std::vector<ManifestElement> elements_;
};

// The first element of that local name (and parent's local name, when given), or npos.
size_t findElement(const std::vector<ManifestElement>& elements, std::string_view name, std::string_view parent = {}) {
  for (size_t i = 0; i < elements.size(); ++i) {
    if (elements[i].localName != name) continue;
    if (!parent.empty() && (elements[i].parent == std::string::npos || elements[elements[i].parent].localName != parent)) {
      continue;
    }
    return i;
  }
  return std::string::npos;
}

}  // namespace

std::vector<ManifestElement> readManifest(std::string_view text) {
  return ManifestReader(text).read();
}

// Reparses the text; the first requestedExecutionLevel in document order decides, and its level
// comes back as written, or empty when the element or the attribute is absent.
std::string requestedExecutionLevel(std::string_view manifest) {
  std::vector<ManifestElement> elements = readManifest(manifest);
  size_t level = findElement(elements, "requestedExecutionLevel");
  if (level == std::string::npos) return "";
  for (const ManifestElement::Attribute& attribute : elements[level].attributes) {
    if (attribute.name == "level") {
      return std::string(manifest.substr(attribute.valueBegin, attribute.valueEnd - attribute.valueBegin));
    }
  }
  return "";
}

std::string applyManifestSwitches(std::string_view manifest, const ManifestSwitches& switches) {
  std::vector<ManifestElement> elements = readManifest(manifest);
  // Edits as (offset, length replaced, new text), applied from the end so that earlier offsets hold.
  std::vector<std::tuple<size_t, size_t, std::string>> edits;
  if (switches.requireAdministrator) {
    size_t level = findElement(elements, "requestedExecutionLevel");
    if (level == std::string::npos) throw ManifestError("it has no requestedExecutionLevel to change");
    auto attribute = std::find_if(elements[level].attributes.begin(), elements[level].attributes.end(),
                                  [](const ManifestElement::Attribute& a) { return a.name == "level"; });
    if (attribute == elements[level].attributes.end()) throw ManifestError("its requestedExecutionLevel has no level");
    // Replaces only the text between the quotes, keeping the quote characters and the other
    // attributes.
    edits.emplace_back(attribute->valueBegin, attribute->valueEnd - attribute->valueBegin, "requireAdministrator");
  }
  if (switches.utf8CodePage) {
    size_t settings = findElement(elements, "windowsSettings", "application");
    // An empty <windowsSettings/> has no end tag to insert before.
    if (settings == std::string::npos || elements[settings].endTagBegin == std::string::npos) {
      throw ManifestError("it has no application/windowsSettings element to add the code page to");
    }
    // Indented one step further than the end tag it goes before, on a line of its own.
    size_t end = elements[settings].endTagBegin;
    size_t lineStart = manifest.rfind('\n', end);
    lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
    std::string_view indent = manifest.substr(lineStart, end - lineStart);
    // For example, before "    </windowsSettings>" goes "  <activeCodePage ...>\n    ", so the new
    // element stands at six blanks and the end tag keeps its four.
    bool ownLine = std::all_of(indent.begin(), indent.end(), isSpace);
    std::string element = "<activeCodePage xmlns=\"" + std::string(windowsSettings2019) + "\">UTF-8</activeCodePage>";
    // When other text precedes the end tag on its line, the element goes straight before the end
    // tag.
    edits.emplace_back(end, 0, ownLine ? "  " + element + "\n" + std::string(indent) : element);
  }
  // Descending offsets: the two edits never overlap, and replacing the later one first leaves the
  // earlier offset valid.
  std::sort(edits.begin(), edits.end(), [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
  std::string result(manifest);
  for (const auto& [at, length, text] : edits) result.replace(at, length, text);
  // What was changed must itself read as a manifest.
  readManifest(result);
  return result;
}

}  // namespace korval
