// SPDX-License-Identifier: Apache-2.0
// A report's way in: the datagram body decoded to the document, and the
// document read into rows in one pass that also checks all of it.
#include <gtest/gtest.h>

#include "SrvDocs.h"
#include "SrvInventory.h"
#include "SrvCommon.h"
#include "VykWire.h"

namespace {

using namespace vyksrv;

// The declaration names GBK, and it is kept as it stands: BodiesDecoded expects its decoded UTF-8
// text to still begin with this same declaration.
const char kDecl[] = "<?xml version=\"1.0\" encoding=\"GBK\"?>";

// Wraps the given software and hardware markup in msg/content with a fixed changeTime; hardware
// defaults to an empty section.
std::string Report(const std::string& software, const std::string& hardware = "") {
  return std::string(kDecl) + "<msg><content><changeTime>2026-12-01 10:00:00</changeTime><hardware>" + hardware +
         "</hardware><software>" + software + "</software></content></msg>";
}

TEST(ReportRead, RowsOfADocument) {
  // Values as a conforming reader gives them: entities and character
  // references resolved, CDATA as text, comments and white space between
  // tags no value; the lists not kept are still read through.
  const std::string doc = Report(
      "<installedSoft><installSoftItem><name>a&amp;b &#x4e2d;</name><version><![CDATA[1<2]]></version>"
      "<installDate>  </installDate><!-- c --><license> GPL </license></installSoftItem>\n"
      "<installSoftItem><name>two</name></installSoftItem></installedSoft>"
      "<process><processItem><name>p</name></processItem></process>",
      "<memory><totalSize>16</totalSize></memory><NIC><NICItem><name>eth0</name><DNSServer><DNSServerItem>1.1.1.1"
      "</DNSServerItem><DNSServerItem>8.8.8.8</DNSServerItem></DNSServer></NICItem></NIC>");
  ReportRows rows;
  // One call reads every section: the kept packages and hardware lists, and the process list that
  // is checked but dropped.
  ASSERT_TRUE(ParseReportRows(doc, rows));
  EXPECT_EQ(rows.changeTime, "2026-12-01 10:00:00");
  ASSERT_TRUE(rows.hasPackages);
  ASSERT_EQ(rows.packages.size(), 2u);
  EXPECT_EQ(rows.packages[0].name, "a&b \xe4\xb8\xad");
  EXPECT_EQ(rows.packages[0].version, "1<2");
  // An installDate of only spaces reads as empty, while the license keeps its surrounding spaces,
  // because text with other characters in it is taken whole.
  EXPECT_EQ(rows.packages[0].installDate, "");
  EXPECT_EQ(rows.packages[0].license, " GPL ");
  // The second item has no version element, so its version is the empty string rather than a
  // failure.
  EXPECT_EQ(rows.packages[1].version, "");
  ASSERT_EQ(rows.sections.size(), 2u) << "memory and NIC; the process list is not kept";
  EXPECT_EQ(rows.sections[0].name, "memory");
  EXPECT_EQ(rows.sections[0].items.at(0), (ItemFields{{"totalSize", "16"}}));
  // The repeated DNSServerItem values fold into one DNSServer field, joined with ", " in document
  // order.
  EXPECT_EQ(rows.sections[1].items.at(0), (ItemFields{{"name", "eth0"}, {"DNSServer", "1.1.1.1, 8.8.8.8"}}));

  ReportRows change;
  ASSERT_TRUE(ParseReportRows(Report("<installedSoft><installSoftItem><type>delete</type><name>x</name><version>1"
                                     "</version></installSoftItem><installSoftItem><type>add</type><name>x</name>"
                                     "<version>2</version></installSoftItem></installedSoft>"),
                              change));
  ASSERT_EQ(change.packageChanges.size(), 2u);
  // Each pair's first member marks add (true) or delete (false), taken from the item's type
  // element in document order.
  EXPECT_FALSE(change.packageChanges[0].first);
  EXPECT_TRUE(change.packageChanges[1].first);
  EXPECT_EQ(change.packageChanges[1].second.version, "2");
}

TEST(ReportRead, DocumentsRefused) {
  std::string deep = "<a>";
  // With msg, content, hardware and a around them, these 100 nested d elements make 104 levels,
  // while the 90 below make 94.
  for (int i = 0; i < 100; ++i) deep += "<d>";
  for (int i = 0; i < 100; ++i) deep += "</d>";
  deep += "</a>";
  const struct {
    const char* what;
    std::string doc;
  } cases[] = {
      {"empty", ""},
      {"another root", std::string(kDecl) + "<note><content/></note>"},
      {"no content", std::string(kDecl) + "<msg><other/></msg>"},
      {"tags that do not match", Report("<installedSoft><installSoftItem></installedSoft>")},
      {"bad inside a list not kept", Report("<process><processItem></process>")},
      {"two roots", Report("") + "<msg/>"},
      {"text after the root", Report("") + "x"},
      {"an undefined entity", Report("<installedSoft><installSoftItem><name>&nbsp;</name></installSoftItem>"
                                     "</installedSoft>")},
      {"a character reference to no character", Report("<installedSoft><installSoftItem><name>&#0;</name>"
                                                       "</installSoftItem></installedSoft>")},
      {"a document type", std::string(kDecl) + "<!DOCTYPE msg [<!ENTITY e \"x\">]><msg><content/></msg>"},
      {"deeper than 100 elements", Report("", deep)},
  };
  // Every case must fail, including a fault inside the process list, which is never turned into
  // rows.
  for (const auto& c : cases) {
    ReportRows rows;
    EXPECT_FALSE(ParseReportRows(c.doc, rows)) << c.what;
  }
  ReportRows rows;
  std::string shallower = "<a>";
  for (int i = 0; i < 90; ++i) shallower += "<d>";
  for (int i = 0; i < 90; ++i) shallower += "</d>";
  EXPECT_TRUE(ParseReportRows(Report("", shallower + "</a>"), rows)) << "deep, within the bound";
}

// Sets only the encryption, compression and length fields; the cast keeps just the low 16 bits of
// len, so the bodies here stay small.
vykwire::PktHead Head(uint8_t encrypt, uint8_t compress, size_t len) {
  vykwire::PktHead h;
  h.encryptType = encrypt;
  h.compressType = compress;
  h.dataLen = static_cast<uint16_t>(len);
  return h;
}

TEST(ReportRead, BodiesDecoded) {
  vykwire::WireKeys keys;
  for (unsigned i = 0; i < 4; ++i) keys.key[i] = 0x01020304u * (i + 1);
  // GBK on the wire, UTF-8 here; the agent's NUL end and the block padding go.
  const std::string utf8 = Report("<installedSoft><installSoftItem><name>\xe4\xb8\xad\xe6\x96\x87</name>"
                                  "</installSoftItem></installedSoft>");
  std::string gbkText;
  ASSERT_TRUE(Utf8ToGbk(utf8, gbkText));
  // The first 60 bytes of utf8 are plain ASCII, so that case needs no conversion; gbkText
  // exercises the GBK-to-UTF-8 step.
  for (const std::string& text : {utf8.substr(0, 60) /* ASCII */, gbkText}) {
    std::vector<uint8_t> z, body;
    // text.size() + 1 deflates the trailing NUL as the agent sends it, and decoding must strip it.
    ASSERT_TRUE(vykwire::Compress(reinterpret_cast<const uint8_t*>(text.c_str()), text.size() + 1, z));
    ASSERT_TRUE(vykwire::TeaEncipher(z.data(), z.size(), keys.key, body));
    std::string out, why;
    // 1 << 20 is the inflated-size limit, well above these documents.
    ASSERT_TRUE(DecodeRequestBody(Head(1, 1, body.size()), body.data(), keys, 1 << 20, out, why)) << why;
    // A GBK body comes back as the UTF-8 it started from; the ASCII body comes back byte for byte.
    EXPECT_EQ(out, text == gbkText ? utf8 : text);
    // The limit text.size() - 1 is two bytes short of the inflated size (text plus its NUL), so
    // inflation stops, and the reason names inflate.
    EXPECT_FALSE(DecodeRequestBody(Head(1, 1, body.size()), body.data(), keys, text.size() - 1, out, why));
    EXPECT_NE(why.find("inflate"), std::string::npos) << why;
  }
  const struct {
    const char* what;
    std::string body;
    uint8_t encrypt, compress;
  } refused[] = {
      {"a NUL inside", std::string("<msg>\0</msg>", 12), 0, 0},
      {"not whole TEA blocks", "12345", 1, 0},
      {"not a zlib stream", "<msg/>", 0, 1},
      {"an unknown encryption", "<msg/>", 2, 0},
      {"an unknown compression", "<msg/>", 0, 2},
      {"not GBK", "<msg>\x81</msg>", 0, 0},
  };
  // Each malformed body is refused with a non-empty reason; for example, five bytes cannot form
  // whole TEA blocks, and a lone 0x81 byte starts a GBK pair that never ends.
  for (const auto& c : refused) {
    std::string out, why;
    EXPECT_FALSE(DecodeRequestBody(Head(c.encrypt, c.compress, c.body.size()),
                                   reinterpret_cast<const uint8_t*>(c.body.data()), keys, 1 << 20, out, why))
        << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

}  // namespace
