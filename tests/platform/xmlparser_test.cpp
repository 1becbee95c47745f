/*
 * Tests CBasedTXmlParser, which loads a document from a string or a file and reads the text of
 * children of a current element, cutting to a byte limit on UTF-8 character boundaries; it also
 * tests utl_XmlFormat, which flattens text for the log. The parser leaves the choice of current
 * element to subclasses through m_doc and m_curElem, so the order is LoadXml or LoadXmlFromFile,
 * then Select, then GetNodeValue. Failed loads and missing elements give false, or 0 with an empty
 * value.
 */
#include "BasedTXmlParser.h"

#include <string>

#include <gtest/gtest.h>

#include "PlatformTestUtil.h"
#include "TavroUtility.h"

namespace {

// The derived readers pick the current element; this one takes <msg><content>.
class ContentParser : public CBasedTXmlParser {
 public:
  // The handle chain yields null at the first missing step instead of failing, so Select returns
  // false for a document without <msg> or <content>.
  bool Select() {
    tinyxml2::XMLHandle h(&m_doc);
    m_curElem = h.FirstChildElement("msg").FirstChildElement("content").ToElement();
    return m_curElem != nullptr;
  }
};

TEST(BasedTXmlParser, NodeValuesWithCuts) {
  ContentParser p;
  std::string v = "stale";
  // Before any load there is no current element. The call returns 0 and clears the stale output.
  EXPECT_EQ(p.GetNodeValue("owner", v), 0);  // no document, no current element
  EXPECT_EQ(v, "");
  ASSERT_TRUE(p.LoadXml("<msg><content><owner>张三abc</owner><empty/><num>42</num></content></msg>"));
  ASSERT_TRUE(p.Select());

  // Limits are counted in bytes, and 0 means no limit; the return value is the byte length kept.
  // "张三abc" is 3+3+3 = 9 bytes, so a limit of 4 keeps only "张" (3 bytes) and a limit of 2 keeps
  // nothing.
  struct {
    const char* name;
    size_t limit;
    const char* value;
  } cases[] = {
      {"owner", 0, "张三abc"},
      {"owner", 9, "张三abc"},   // exactly the whole text
      {"owner", 4, "张"},        // never half a character
      {"owner", 2, ""},          // the first character does not fit
      {"num", 1, "4"},
      {"empty", 0, ""},
      {"absent", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.GetNodeValue(c.name, v, c.limit), static_cast<int>(strlen(c.value))) << c.name << c.limit;
    EXPECT_EQ(v, c.value) << c.name << " " << c.limit;
  }
}

TEST(BasedTXmlParser, BadDocumentsAreRefused) {
  ScratchDir dir;
  ContentParser p;
  // An unclosed element makes the load fail, and so does a null string.
  EXPECT_FALSE(p.LoadXml("<msg><content>"));
  EXPECT_FALSE(p.LoadXml(nullptr));
  EXPECT_FALSE(p.LoadXmlFromFile(dir.file("absent.xml").c_str()));
  WriteFile(dir.file("ok.xml"), "<?xml version=\"1.0\"?>\n<msg><content><a>1</a></content></msg>\n");
  ASSERT_TRUE(p.LoadXmlFromFile(dir.file("ok.xml").c_str()));
  ASSERT_TRUE(p.Select());
  std::string v;
  p.GetNodeValue("a", v);
  EXPECT_EQ(v, "1");
}

// Newlines are removed even from text that is not XML; in the last case the single newline becomes
// a single space.
TEST(XmlFormat, OneLineForTheLog) {
  EXPECT_EQ(utl_XmlFormat("<msg>\n  <a>1</a>\n</msg>\n").find('\n'), std::string::npos);
  EXPECT_NE(utl_XmlFormat("<msg>\n  <a>1</a>\n</msg>\n").find("<a>1</a>"), std::string::npos);
  EXPECT_EQ(utl_XmlFormat("not <xml\nat all"), "not <xml at all");
}

}  // namespace
