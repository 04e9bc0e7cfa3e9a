// The application manifest a launcher carries (RT_MANIFEST 1): the user's own, checked before anything
// is packed, or the default one with the switches of `pack` applied. For a library entry it is the
// application's manifest, as the library runs in the launcher's own process (the child, or a warm
// persistent start); a program entry's own manifest applies to its own process.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korval {

// The manifest namespace that the loader requires of the root element <assembly>.
constexpr std::string_view manifestNamespace = "urn:schemas-microsoft-com:asm.v1";

// A manifest the loader would refuse, or one the switches cannot be applied to. what() is one line
// with the place and the reason ("line 3, column 7: '</trustInfo>' closes '<security>'"), without the
// file's name: the caller names the file.
class ManifestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An element of a checked manifest and where its parts lie in the text, for changes made in place.
struct ManifestElement {
  struct Attribute {
    std::string name;    // as written, prefix included
    size_t valueBegin;   // the value between its quotes, as written (references not replaced)
    size_t valueEnd;
  };
  std::string namespaceUri;  // resolved from the declarations in scope; empty: no namespace
  std::string localName;     // the name without its prefix
  size_t parent;             // index of the enclosing element in the list; npos for the root
  size_t endTagBegin;        // the '<' of its end tag; npos for an empty-element tag ("<x/>")
  std::vector<Attribute> attributes;
};

// Checks that text is a manifest the system's loader can read: UTF-8 (a byte-order mark allowed, an
// encoding declaration only of UTF-8), well-formed XML 1.0 with namespaces (every tag closed in order,
// attributes quoted and not repeated, references only to the five predefined entities and to
// characters, no document type declaration, which the loader does not read), its root <assembly> in
// the manifest namespace with manifestVersion="1.0". Returns the elements in document order, the root
// first. Throws ManifestError.
std::vector<ManifestElement> readManifest(std::string_view text);

// The level that the manifest's requestedExecutionLevel asks for, as written ("asInvoker",
// "highestAvailable", "requireAdministrator"), or empty when it names none. Throws ManifestError.
std::string requestedExecutionLevel(std::string_view manifest);

// What `pack` can ask of the default manifest without the user writing XML.
struct ManifestSwitches {
  bool requireAdministrator = false;  // requestedExecutionLevel requireAdministrator: a UAC prompt at start
  bool utf8CodePage = false;          // activeCodePage UTF-8: the process's ANSI code page is UTF-8
};

// manifest with the switches applied, changed in place so that the rest stays as written: the level
// of its requestedExecutionLevel, an activeCodePage element added to application/windowsSettings.
// Throws ManifestError when manifest is not one readManifest takes or lacks the element to change.
std::string applyManifestSwitches(std::string_view manifest, const ManifestSwitches& switches);

}  // namespace korval
