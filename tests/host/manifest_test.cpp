// The manifest check of `pack --manifest` and the switches applied to the default manifest. The
// manifest that reaches the image is read back by pefile and Wine in tests/e2e/pack/.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cli/manifest.h"

using namespace korval;

namespace {

const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
const std::string rootOpen = "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">";

std::string defaultManifest() {
  std::ifstream in(std::string(KORVAL_SOURCE_ROOT) + "/resources/launcher.manifest", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// What the loader takes: the default manifest, and the forms of XML a user's own manifest may use.
TEST(Manifest, TakesWellFormedManifestsInAnyOfXmlsForms) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"the default manifest", defaultManifest()},
      {"no declaration", rootOpen + "</assembly>"},
      {"a byte-order mark", "\xEF\xBB\xBF" + declaration + rootOpen + "</assembly>"},
      {"a prefix for the manifest namespace",
       "<asmv1:assembly xmlns:asmv1=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion='1.0'>"
       "<asmv1:description>x</asmv1:description></asmv1:assembly>"},
      {"comments, a processing instruction, CDATA, references",
       "<!-- before -->\n<?editor keep?>" + rootOpen +
           "<description><![CDATA[<not a tag> & ]]>a &lt; b &amp; &#233; &#x1F600;</description><!-- in -->"
           "<empty   attr = \"&quot;q&apos;\" /></assembly>\n<!-- after -->\n"},
      {"non-ASCII text", rootOpen + "<description>Zo\xC3\xAB \xE2\x98\x83</description></assembly>"},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    std::vector<ManifestElement> elements;
    ASSERT_NO_THROW(elements = readManifest(text));
    EXPECT_EQ(elements.front().localName, "assembly");
    EXPECT_EQ(elements.front().namespaceUri, manifestNamespace);
    EXPECT_EQ(elements.front().parent, std::string::npos);
  }
}

// What it refuses, each with the reason and the place a user needs to mend the file.
TEST(Manifest, RefusesWhatTheLoaderCannotReadWithThePlace) {
  struct Case {
    const char* what;
    std::string text;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"empty", "", "line 1, column 1: no root element"},
      {"plain text", "not xml", "line 1, column 1: text before the root element"},
      {"unclosed element", declaration + rootOpen + "\n  <trustInfo>\n</assembly>",
       "line 4, column 1: '</assembly>' closes '<trustInfo>'"},
      {"never closed", rootOpen + "<a>", "line 1, column 74: '<a>' is never closed"},
      {"crossed tags", rootOpen + "<a><b></a></b></assembly>", "'</a>' closes '<b>'"},
      {"unquoted attribute", "<assembly xmlns=urn manifestVersion=\"1.0\"/>", "expected a quoted value"},
      {"repeated attribute", "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" a=\"1\" a=\"2\"/>",
       "attribute 'a' is given twice"},
      {"unknown entity", rootOpen + "&nbsp;</assembly>", "unknown entity '&nbsp;'"},
      {"bare ampersand", rootOpen + "a & b</assembly>", "'&' that starts no reference"},
      {"a reference to a control character", rootOpen + "&#1;</assembly>", "'&#1;' is not a character XML allows"},
      {"'<' in a value", "<assembly a=\"<\"/>", "'<' in an attribute value"},
      {"a document type declaration", "<!DOCTYPE assembly>" + rootOpen + "</assembly>",
       "a document type declaration (<!DOCTYPE)"},
      {"a second root", rootOpen + "</assembly><assembly/>", "more after the root element's end"},
      {"a declaration not at the start", "\n" + declaration + rootOpen + "</assembly>",
       "line 2, column 1: an XML declaration is allowed only at the very start"},
      {"'--' in a comment", "<!-- a -- b -->" + rootOpen + "</assembly>", "'--' inside a comment"},
      {"undeclared prefix", "<x:assembly manifestVersion=\"1.0\"/>", "namespace prefix 'x' is not declared"},
      {"invalid UTF-8", rootOpen + "\xC3(</assembly>", "not valid UTF-8"},
      {"a control character", rootOpen + "\x01</assembly>", "character U+0001 is not allowed in XML"},
      {"UTF-16", std::string("\xFF\xFE<\0a\0", 6), "it is UTF-16; the launcher carries a UTF-8 manifest"},
      {"another encoding declared", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + rootOpen + "</assembly>",
       "encoding 'UTF-16'"},
      {"another root", "<application xmlns=\"urn:schemas-microsoft-com:asm.v3\"/>",
       "the root element is 'application' in namespace 'urn:schemas-microsoft-com:asm.v3', not 'assembly' in "
       "'urn:schemas-microsoft-com:asm.v1'"},
      {"the root in no namespace", "<assembly manifestVersion=\"1.0\"/>", "'assembly' in no namespace"},
      {"no manifestVersion", "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\"/>", "needs manifestVersion=\"1.0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      readManifest(c.text);
      ADD_FAILURE() << "taken";
    } catch (const ManifestError& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
      EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos) << "more than one line";
    }
  }
}

// A file that nests deeply is refused or taken without exhausting the stack.
TEST(Manifest, DeepNestingIsReadWithoutRecursion) {
  std::string deep = rootOpen;
  for (int i = 0; i < 200000; ++i) deep += "<a>";
  EXPECT_THROW(readManifest(deep + "</assembly>"), ManifestError);
  for (int i = 0; i < 200000; ++i) deep += "</a>";
  EXPECT_EQ(readManifest(deep + "</assembly>").size(), 200001u);
}

// The switches change the default manifest in place: the rest stays byte for byte, and the result is
// itself a manifest.
TEST(Manifest, SwitchesChangeTheDefaultManifestInPlace) {
  const std::string original = defaultManifest();
  EXPECT_EQ(applyManifestSwitches(original, {}), original);

  std::string admin = applyManifestSwitches(original, {.requireAdministrator = true, .utf8CodePage = false});
  std::string expected = original;
  expected.replace(expected.find("asInvoker"), 9, "requireAdministrator");
  EXPECT_EQ(admin, expected);

  std::string utf8 = applyManifestSwitches(original, {.requireAdministrator = false, .utf8CodePage = true});
  const std::string codePage =
      "      <activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>\n"
      "    </windowsSettings>";
  ASSERT_NE(utf8.find(codePage), std::string::npos) << utf8;
  expected = original;
  expected.replace(expected.find("    </windowsSettings>"), 22, codePage);
  EXPECT_EQ(utf8, expected);

  std::string both = applyManifestSwitches(original, {.requireAdministrator = true, .utf8CodePage = true});
  EXPECT_NE(both.find("level=\"requireAdministrator\""), std::string::npos);
  EXPECT_NE(both.find(codePage), std::string::npos);
  std::vector<ManifestElement> elements = readManifest(both);
  auto codePageElement = std::find_if(elements.begin(), elements.end(),
                                      [](const ManifestElement& e) { return e.localName == "activeCodePage"; });
  ASSERT_NE(codePageElement, elements.end());
  EXPECT_EQ(codePageElement->namespaceUri, "http://schemas.microsoft.com/SMI/2019/WindowsSettings");
  EXPECT_EQ(elements[codePageElement->parent].localName, "windowsSettings");
}

TEST(Manifest, TheRequestedExecutionLevelAsWritten) {
  const std::string original = defaultManifest();
  EXPECT_EQ(requestedExecutionLevel(original), "asInvoker");
  EXPECT_EQ(requestedExecutionLevel(applyManifestSwitches(original, {.requireAdministrator = true, .utf8CodePage = false})),
            "requireAdministrator");
  EXPECT_EQ(requestedExecutionLevel(rootOpen + "</assembly>"), "");
  EXPECT_THROW(requestedExecutionLevel("<nope/>"), ManifestError);
}

TEST(Manifest, SwitchesSayWhatTheManifestLacks) {
  const std::string bare = rootOpen + "</assembly>";
  EXPECT_THROW(
      {
        try {
          applyManifestSwitches(bare, {.requireAdministrator = true, .utf8CodePage = false});
        } catch (const ManifestError& error) {
          EXPECT_STREQ(error.what(), "it has no requestedExecutionLevel to change");
          throw;
        }
      },
      ManifestError);
  EXPECT_THROW(applyManifestSwitches(bare, {.requireAdministrator = false, .utf8CodePage = true}), ManifestError);
}
