/*
 * Tests for CAssetXML's full, diff and no-change encoders and for CAssetXMLParser's snapshot
 * reader, run over hand-built CAssetInfo records and checked against the exact XML text, section
 * by section. Expected digests and Base64 fields come straight from OpenSSL, so they share no code
 * with the encoder. The change time varies between runs, so its form is checked and then pinned
 * before a whole document is compared. Encoders print a line to stdout for each section they leave
 * out, so every call runs under CaptureStdout, which either checks those lines or discards them.
 * Documents holding hostile text also go through xmllint in both their UTF-8 and GBK forms, to
 * show they parse and read back the same.
 */
#include "assetXML.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "VykAgentUtil.h"
#include "VykGlobalData.h"

namespace {

// The digest element expected for empty input; the Base64 test checks md5XMLItem("", 0) against
// it.
const std::string kEmptyDigest = "<Digest>1B2M2Y8AsgTpgAmY7PhCfg==</Digest>";

// Independent of the agent's own MD5/Base64 glue.
std::string DigestOf(const std::string& raw) {
  // An MD5 result is 16 bytes; EVP_MAX_MD_SIZE covers any digest EVP can produce.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(raw.data(), raw.size(), md, &mdLen, EVP_md5(), nullptr);
  // EncodeBlock writes 4 characters for every 3 input bytes plus a NUL, so 16 bytes need 24
  // characters and 25 bytes of buffer, well within 64.
  unsigned char b64[64];
  EVP_EncodeBlock(b64, md, static_cast<int>(mdLen));
  return "<Digest>" + std::string(reinterpret_cast<char*>(b64)) + "</Digest>";
}

// Sized by the same 4-per-3 rule plus one byte for EncodeBlock's NUL. For "/sbin" (5 bytes): 4 *
// ((5 + 2) / 3) + 1 = 9 bytes, and EncodeBlock returns 8, which the resize keeps.
std::string Base64Of(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The encoding time varies: check its form and pin it.
std::string PinTime(const std::string& doc) {
  // Matches a "YYYY-MM-DD HH:MM:SS" change time. Only the first match is replaced, so any later
  // text that looks like a time stays as it is.
  static const std::regex kTime("<changeTime>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</changeTime>");
  // On failure, only the first 120 characters of the document are shown, which is where the change
  // time sits.
  EXPECT_TRUE(std::regex_search(doc, kTime)) << doc.substr(0, 120);
  return std::regex_replace(doc, kTime, "<changeTime>2024-03-05 08:09:10</changeTime>",
                            std::regex_constants::format_first_only);
}

// Returns the first "<name>...</name>" span, both tags included. The end offset adds name.size() +
// 3 for "</" and ">", so "IP" ends 5 characters after the closing tag starts. A missing tag gives
// a marker string, which then fails the comparison readably.
std::string Section(const std::string& doc, const std::string& name) {
  size_t b = doc.find("<" + name + ">");
  size_t e = doc.find("</" + name + ">", b);
  if (b == std::string::npos || e == std::string::npos) return "(missing " + name + ")";
  return doc.substr(b, e + name.size() + 3 - b);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Date and licence default to empty, which is how most cases leave them.
CSoftwareInfo Pkg(const std::string& name, const std::string& version, const std::string& date = "",
                  const std::string& license = "") {
  return CSoftwareInfo{name, version, date, license};
}

// What a plain XML parser (libxml2, through xmllint) reads from `doc`: its
// canonical form (UTF-8, character references resolved, no declaration), or
// "refused: " + the parser's complaint.
std::string Canonical(const std::string& doc) {
  // Each call gets its own scratch directory and removes it before returning, so repeated calls in
  // one test don't collide.
  char dir[] = "/tmp/vyk-xml-XXXXXX";
  if (mkdtemp(dir) == nullptr) return "refused: no scratch directory";
  const std::string file = std::string(dir) + "/doc.xml";
  std::ofstream(file, std::ios::binary) << doc;
  std::string out;
  // stderr is merged into the output, so a refusal carries xmllint's message. The file path has no
  // quotes in it, because mkdtemp only fills the XXXXXX with letters and digits.
  FILE* p = popen(("xmllint --c14n '" + file + "' 2>&1").c_str(), "r");
  // Stays -1 when popen fails, so a missing xmllint shows up as a refusal, not as success.
  int status = -1;
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    status = pclose(p);
  }
  unlink(file.c_str());
  rmdir(dir);
  // A zero exit status from pclose means xmllint parsed the file; anything else is reported with
  // the captured text.
  return status == 0 ? out : "refused: " + out;
}

// The agent's document as the UTF-8 text it is (its declaration names GBK,
// the encoding it gets when it leaves).
std::string AsDeclaredUtf8(std::string doc) {
  // Only the first occurrence, the one in the declaration, is relabelled; the bytes themselves are
  // left unchanged.
  const std::string gbk = "encoding=\"GBK\"";
  size_t at = doc.find(gbk);
  if (at != std::string::npos) doc.replace(at, gbk.size(), "encoding=\"UTF-8\"");
  return doc;
}

// Every "<tag>...</tag>" of the document, in order.
std::vector<std::string> Items(const std::string& doc, const std::string& tag) {
  std::vector<std::string> items;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  // Each search restarts one past the previous opening tag, so every item is found in document
  // order. An item with no closing tag ends the scan.
  for (size_t b = doc.find(open); b != std::string::npos; b = doc.find(open, b + 1)) {
    size_t e = doc.find(close, b);
    if (e == std::string::npos) break;
    items.push_back(doc.substr(b, e + close.size() - b));
  }
  return items;
}

class AssetXMLTest : public ::testing::Test {
 protected:
  // The front-end user name is process-wide state that toXML writes into the document; clearing it
  // before and after every test keeps one test's value out of the others.
  void SetUp() override { CVykGlobalData::set_tavro_user(""); }
  void TearDown() override { CVykGlobalData::set_tavro_user(""); }
};

// A record with nothing filled in must match the checked-in fixture byte for byte once the time is
// pinned. The six sections that have no data each print one line, in this order.
TEST_F(AssetXMLTest, EmptyRecordMatchesCheckedInDocumentAndPrintsLeftOutSections) {
  CAssetXML x;
  testing::internal::CaptureStdout();
  std::string doc = x.toXML(CAssetInfo());
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(PinTime(doc), ReadFile(VYK_FIXTURE_DIR "/reporting/empty_record.xml"));
  EXPECT_EQ(out,
            "int CAssetXML::AddMainBoardInfo(const CMainboardInfo&) no main board information.\n"
            "int CAssetXML::AddBIOSInfo(const CBIOSInfo&) no bios information.\n"
            "int CAssetXML::AddSotfwareInfo(const std::vector<CSoftwareInfo, std::allocator<CSoftwareInfo> >&)"
            " no software information.\n"
            "int CAssetXML::AddProcessInfo(const std::vector<CProcessInfo, std::allocator<CProcessInfo> >&)"
            " no process information.\n"
            "int CAssetXML::AddServiceInfo(const std::vector<CServiceInfo, std::allocator<CServiceInfo> >&)"
            " no service information.\n"
            "int CAssetXML::AddNetusageInfo(const std::vector<CConnectInfo, std::allocator<CConnectInfo> >&)"
            " no connection information.\n");
}

// The user name sits between changeTime and <system>, with its angle brackets escaped.
TEST_F(AssetXMLTest, FrontEndUserNameFollowsTheTimeEscaped) {
  CVykGlobalData::set_tavro_user("li<wei>");
  CAssetXML x;
  testing::internal::CaptureStdout();
  std::string doc = PinTime(x.toXML(CAssetInfo()));
  testing::internal::GetCapturedStdout();
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><changeTime>2024-03-05 08:09:10</changeTime>"
      "<TavroUserName>li&lt;wei&gt;</TavroUserName><system>";
  EXPECT_EQ(doc.substr(0, head.size()), head);
}

// Each case fills one part of a record and names the exact text of its section.
TEST_F(AssetXMLTest, SectionsFollowTheirTemplates) {
  // what labels the failure, fill sets one part of an empty record, section names the tag that
  // Section cuts out, and expected is that section's exact text.
  struct Case {
    const char* what;
    std::function<void(CAssetInfo&)> fill;
    std::string section;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"logical disk digest skips size",
       [](CAssetInfo& a) { a.m_oLogicalDisks = {{"/dev/sda1", "Mount Point:/;Mount Options:rw", "ext4", "v", "9", "f"}}; },
       "logicalDisk",
       "<logicalDisk><logicalDiskItem><name>/dev/sda1</name><description>Mount Point:/;Mount Options:rw</description>"
       "<fileSystem>ext4</fileSystem><volumeSN>v</volumeSN><size>9</size><freeSpace>f</freeSpace></logicalDiskItem>" +
           DigestOf("/dev/sda1Mount Point:/;Mount Options:rwext4vf") + "</logicalDisk>"},
      {"IP with one DNSItem per server",
       [](CAssetInfo& a) {
         CIPAddrInfo ip{"1", "10.0.0.2", "d", "g", "m", "255.0.0.0", "s", {"8.8.8.8", "1.1.1.1"}};
         a.m_oIPAddrs = {ip};
       },
       "IP",
       "<IP><IPItem><index>1</index><IPAddress>10.0.0.2</IPAddress><DHCPEnabled>d</DHCPEnabled><IPGateway>g</IPGateway>"
       "<MAC>m</MAC><IPSubnet>255.0.0.0</IPSubnet><DHCPServer>s</DHCPServer>"
       "<DNSItem><DNSServer>8.8.8.8</DNSServer></DNSItem><DNSItem><DNSServer>1.1.1.1</DNSServer></DNSItem></IPItem>" +
           DigestOf("110.0.0.2dgm255.0.0.0") + "</IP>"},
      {"IPv6 carries one address item and no digest",
       [](CAssetInfo& a) {
         // Gateway and MAC stay empty and are still written as empty elements.
         CIPv6AddrInfo ip;
         ip.index = "1";
         ip.addr = "fe80::1";
         ip.prefix = "64";
         a.m_IPv6Addrs = {ip};
       },
       "IPv6",
       "<IPv6><IPv6Item><index>1</index><IPv6Gateway></IPv6Gateway><MAC></MAC><IPv6Address><IPv6AddressItem>"
       "<address>fe80::1</address><prefix>64</prefix></IPv6AddressItem></IPv6Address></IPv6Item></IPv6>"},
      {"screen saver on: three elements, all three hashed",
       [](CAssetInfo& a) { a.m_oScreenSaverInfo = {"true", "false", "300"}; },
       "screenSaver",
       "<screenSaver><isActive>true</isActive><isProtected>false</isProtected><timeout>300</timeout>" +
           DigestOf("truefalse300") + "</screenSaver>"},
      {"screen saver True is not true: written false, only the raw value hashed",
       [](CAssetInfo& a) { a.m_oScreenSaverInfo = {"True", "true", "300"}; },
       "screenSaver", "<screenSaver><isActive>false</isActive>" + DigestOf("True") + "</screenSaver>"},
      {"memory digest is the total size itself, not hashed (escaped: the document must parse)",
       [](CAssetInfo& a) { a.m_oMemory = {"8<16", "42"}; },
       "memory", "<memory><size>8&lt;16</size><freeSize>42</freeSize><Digest>8&lt;16</Digest></memory>"},
      {"CPU digest: index and name only",
       [](CAssetInfo& a) {
         // The clock speed is written but left out of the digest, which hashes only "0Xeon".
         CCPUInfo c;
         c.index = "0";
         c.name = "Xeon";
         c.clock = "2400";
         a.m_oCPUs = {c};
       },
       "CPU",
       "<CPU><CPUItem><processorID>0</processorID><name>Xeon</name><deviceID></deviceID><caption></caption>"
       "<currentClockSpeed>2400</currentClockSpeed><extClock></extClock><maxClockSpeed></maxClockSpeed></CPUItem>" +
           DigestOf("0Xeon") + "</CPU>"},
      {"hard disk digest: interface, device id, serial",
       [](CAssetInfo& a) { a.m_oDisks = {{"1", "ata", "p", "WD", "8", "", "100", "SN1", ""}}; },
       "hardDisk",
       "<hardDisk><hardDiskItem><index>1</index><interfaceType>ata</interfaceType><PNPDeviceID>p</PNPDeviceID>"
       "<model>WD</model><diskDriveID>8</diskDriveID><partitions></partitions><size>100</size>"
       "<hardDiskSN>SN1</hardDiskSN></hardDiskItem>" +
           DigestOf("atapSN1") + "</hardDisk>"},
      {"BIOS written when it has a caption",
       [](CAssetInfo& a) { a.m_oBIOS = {"PC", "ACME", "2024-01-02T00:00:00", "1.0", "S"}; },
       "BIOS",
       "<BIOS><caption>PC</caption><manufacturer>ACME</manufacturer><releaseDate>2024-01-02T00:00:00</releaseDate>"
       "<version>1.0</version><biosSN>S</biosSN>" +
           DigestOf("PCACME2024-01-02T00:00:001.0S") + "</BIOS>"},
      {"route list",
       [](CAssetInfo& a) { a.m_oRoutes = {{"0.0.0.0", "0.0.0.0", "10.0.0.1", "100", "2", "eth0", "aa"}}; },
       "routeList",
       "<routeList><routeItem><name>eth0</name><targetIP>0.0.0.0</targetIP><IPSubnet>0.0.0.0</IPSubnet>"
       "<IPGateway>10.0.0.1</IPGateway><Metric>100</Metric><MAC>aa</MAC></routeItem></routeList>"},
      {"connection path in Base64",
       [](CAssetInfo& a) { a.m_oConnections = {{"127.0.0.1", "22", "0.0.0.0", "0", "tcp", "LISTEN", "7", "sshd", "/usr/sbin"}}; },
       "activeConnection",
       "<activeConnection><activeConnectionItem><process>sshd</process><PID>7</PID><localIP>127.0.0.1</localIP>"
       "<localPort>22</localPort><remoteIP>0.0.0.0</remoteIP><remotePort>0</remotePort><state>LISTEN</state>"
       "<protocol>tcp</protocol><path>" +
           Base64Of("/usr/sbin") + "</path></activeConnectionItem></activeConnection>"},
  };
  // Each case starts from a fresh record and a fresh encoder, so one case's data can't leak into
  // the next section.
  for (const Case& c : cases) {
    CAssetInfo a;
    c.fill(a);
    CAssetXML x;
    testing::internal::CaptureStdout();
    std::string doc = x.toXML(a);
    // The "no ... information" lines for the other empty sections are discarded here.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Section(doc, c.section), c.expected) << c.what;
  }
}

// Values written into the document are escaped, and tab and newline become spaces ("v\n" is
// written as "v "). The digest still hashes the unescaped text, tab and newline included.
TEST_F(AssetXMLTest, ValuesAreEscapedWhileDigestsHashTheRawText) {
  CAssetInfo a;
  a.m_oOsInfo.name = "A&B <x>";
  a.m_oOsInfo.version = "it's \"q\"\tv\n";
  CAssetXML x;
  testing::internal::CaptureStdout();
  std::string doc = x.toXML(a);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Section(doc, "OSInfo"),
            "<OSInfo><Name>A&amp;B &lt;x&gt;</Name><Version>it&apos;s &quot;q&quot; v </Version><ServicePack>"
            "</ServicePack><installDate></installDate><OSLanguage></OSLanguage><OSProductKey></OSProductKey>" +
                DigestOf("A&B <x>it's \"q\"\tv\n") + "</OSInfo>");

  // Every ASCII byte escapes exactly as the agent's ShiftStringForXmlFine
  // does; lone bytes 0x80-0xFF are no UTF-8 and each becomes '?'.
  std::string all;
  // Covers every byte value from 1 to 255, so the first 127 characters are the ASCII range and the
  // remaining 128 are the high bytes.
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  a.m_oMiscInfo.hostname = all;
  testing::internal::CaptureStdout();
  std::string doc2 = x.toXML(a);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Section(doc2, "computerName"),
            "<computerName>" + ShiftStringForXmlFine(all.substr(0, 127)) + std::string(128, '?') + "</computerName>");
}

// Program names, package fields and mount options are other users' text: a
// document must parse whatever they hold, as UTF-8 and in its GBK form.
TEST_F(AssetXMLTest, OtherUsersTextNeverBreaksTheDocumentInUtf8OrGbk) {
  // The base record has one disk, two packages (one with a non-ASCII name), one process and one
  // service. Each case adds one more item to a copy of it.
  CAssetInfo base;
  base.m_oLogicalDisks = {{"/dev/sda1", "Mount Point:/;Mount Options:rw", "ext4", "", "", ""}};
  base.m_oInstalledSoftWares = {Pkg("vim", "9.0", "2024-01-01T00:00:00", "GPL"), Pkg("中文包", "1&2")};
  base.m_oProcesses.resize(1);
  base.m_oProcesses[0].name = "sshd";
  base.m_oProcesses[0].pid = "812";
  base.m_oProcesses[0].path = "/usr/sbin";
  base.m_oServices.resize(1);
  base.m_oServices[0].name = "cron";
  // Four UTF-8 bytes for a character outside the BMP, which GBK can only carry as a character
  // reference.
  const std::string boom = "\xF0\x9F\x92\xA5";  // U+1F4A5, no GBK form

  const struct {
    const char* what;
    std::function<void(CAssetInfo&)> add;
    std::string item;     // the new item's text in the UTF-8 document
    std::string gbkText;  // what GBK cannot hold, as the GBK form writes it
  } cases[] = {
      {"program name with the bytes FF FE",
       [](CAssetInfo& a) {
         // Copies the base process, so only the name differs.
         a.m_oProcesses.push_back(a.m_oProcesses[0]);
         a.m_oProcesses.back().name = "sleep\xFF\xFE";
       },
       "<name>sleep?\?</name>", ""},
      {"program named with an emoji",
       [&](CAssetInfo& a) {
         a.m_oProcesses.push_back(a.m_oProcesses[0]);
         a.m_oProcesses.back().name = boom + ".bin";
       },
       "<name>" + boom + ".bin</name>", "<name>&#x1F4A5;.bin</name>"},
      {"package licence with characters GBK lacks",
       [&](CAssetInfo& a) { a.m_oInstalledSoftWares.push_back(Pkg("x", "1", "", "한 ✓ ß " + boom)); },
       "<license>한 ✓ ß " + boom + "</license>", "<license>&#xD55C; &#x2713; &#xDF; &#x1F4A5;</license>"},
      {"mount option with invalid bytes (overlong, surrogate, cut short)",
       [](CAssetInfo& a) {
         // Each byte of an invalid sequence becomes '?': the overlong pair gives two, the
         // surrogate three, and the cut-off sequence two.
         a.m_oLogicalDisks.push_back(
             {"/dev/sdb1", "Mount Point:/mnt/x;Mount Options:rw,\xC0\xAF,\xED\xA0\x80,\xE4\xB8", "vfat", "", "", ""});
       },
       "<description>Mount Point:/mnt/x;Mount Options:rw,?\?,?\?\?,?\?</description>", ""},
      {"service description with control bytes and U+FFFF (no XML characters)",
       [](CAssetInfo& a) {
         a.m_oServices.push_back(a.m_oServices[0]);
         // The literal is split so that the hex escapes don't swallow the letters that follow them
         // ("\x01b" would be one escape). 0x01 and 0x1F become spaces, 0x7F is kept, and the
         // three-byte U+FFFF becomes a single '?'.
         a.m_oServices.back().description = std::string("a\x01" "b\x1F\x7F\xEF\xBF\xBF" "c");
       },
       "<description>a b \x7F?" "c</description>", ""},
  };

  CAssetXML x;
  testing::internal::CaptureStdout();
  // The baseline document; the loop checks that its items survive unchanged next to each added
  // item.
  const std::string doc0 = x.toXML(base);
  testing::internal::GetCapturedStdout();
  for (const auto& c : cases) {
    // Failures inside the loop name the case they came from.
    SCOPED_TRACE(c.what);
    CAssetInfo a = base;
    c.add(a);
    testing::internal::CaptureStdout();
    const std::string doc = x.toXML(a);
    testing::internal::GetCapturedStdout();
    // The new item must appear in the UTF-8 document exactly as expected.
    EXPECT_NE(doc.find(c.item), std::string::npos) << doc;

    // With the declaration relabelled to UTF-8, xmllint must accept the document as it is.
    const std::string utf8 = Canonical(AsDeclaredUtf8(doc));
    // rfind(..., 0) is a starts-with test for the "refused" prefix.
    EXPECT_EQ(utf8.rfind("refused", 0), std::string::npos) << utf8;
    char* gbk = nullptr;
    int gbkLen = 0;
    // The conversion hands back a buffer that is released with delete[] once it has been copied.
    ASSERT_EQ(UTF8ToGBKXml(doc.data(), static_cast<int>(doc.size()), gbk, gbkLen), 0);
    const std::string gbkDoc(gbk, static_cast<size_t>(gbkLen));
    delete[] gbk;
    // Cases with an empty gbkText have nothing GBK lacks, so only the parse checks apply to them.
    if (!c.gbkText.empty()) {
      EXPECT_NE(gbkDoc.find(c.gbkText), std::string::npos) << gbkDoc;
    }
    // The GBK form reads back as the very same text.
    EXPECT_EQ(Canonical(gbkDoc), utf8);

    // Every other item is written as it was without the new one.
    for (const char* tag : {"logicalDiskItem", "installSoftItem", "processItem", "serviceItem"})
      for (const std::string& item : Items(doc0, tag)) EXPECT_NE(doc.find(item), std::string::npos) << item;
  }

  // The digest hashes the values as the record holds them, bad bytes and all,
  // so it stays the same from one collection to the next.
  CAssetInfo a = base;
  // cases[3] is the mount-option case with invalid bytes.
  cases[3].add(a);
  testing::internal::CaptureStdout();
  const std::string doc = x.toXML(a);
  testing::internal::GetCapturedStdout();
  std::string raw;
  // Rebuilds the digest input from the raw record: name, description and fileSystem of each disk.
  // The volume serial and free space are part of the digest too, as the template case shows, but
  // they are empty here.
  for (const CLogicalDiskInfo& d : a.m_oLogicalDisks) raw += d.name + d.description + d.fileSystem;
  // Section cuts the whole logicalDisk section, so the digest is the last element before its
  // closing tag.
  const std::string disks = Section(doc, "logicalDisk");
  const std::string tail = DigestOf(raw) + "</logicalDisk>";
  // Guards the substr below, which would throw if the section were shorter than the expected tail.
  ASSERT_GT(disks.size(), tail.size());
  EXPECT_EQ(disks.substr(disks.size() - tail.size()), tail);
}

TEST_F(AssetXMLTest, Base64PathsUseTheLargerBufferBeyond512Bytes) {
  // Lengths on either side of 512 bytes must encode the same as OpenSSL does.
  for (size_t len : {size_t{1}, size_t{512}, size_t{513}, size_t{600}}) {
    std::string path(len, 'p');
    path[0] = '/';
    EXPECT_EQ(CAssetXML::base64Encode(path.data(), path.size()), Base64Of(path)) << len;
  }
  CAssetInfo a;
  CProcessInfo p;
  p.name = "x";
  p.path = std::string(600, 'd');
  a.m_oProcesses = {p};
  CAssetXML x;
  testing::internal::CaptureStdout();
  std::string doc = x.toXML(a);
  testing::internal::GetCapturedStdout();
  // With one process and no connections or services, the first <path> in the document is the
  // process's.
  std::string field = Section(doc, "path");
  // 600 bytes encode to 800 Base64 characters, and the <path> and </path> tags add 6 + 7 = 13.
  EXPECT_EQ(field.size(), 800u + 13u);
  EXPECT_EQ(field, "<path>" + Base64Of(p.path) + "</path>");
  EXPECT_EQ(CAssetXML::md5XMLItem("", 0), kEmptyDigest);
}

// Packages are matched by name and version with counts kept. One "a 1" on each side pairs up, so
// the extra old one is deleted; "b 2" is deleted and "b 3" added; "c 1" is added. Deletes are
// written before adds, and process items follow in full.
TEST_F(AssetXMLTest, DiffComparesInstalledSoftwareAsMultiset) {
  CAssetInfo oldA;
  oldA.m_oInstalledSoftWares = {Pkg("a", "1"), Pkg("a", "1", "2024-01-01T00:00:00"), Pkg("b", "2", "", "GPL")};
  CAssetInfo newA;
  newA.m_oInstalledSoftWares = {Pkg("a", "1"), Pkg("b", "3"), Pkg("c", "1", "2024-02-02T10:00:00", "MIT")};
  CProcessInfo p;
  p.name = "init";
  p.path = "/sbin";
  newA.m_oProcesses = {p};

  CAssetXML x;
  testing::internal::CaptureStdout();
  std::string doc = PinTime(x.diffXML(oldA, newA));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><changeTime>2024-03-05 08:09:10</changeTime>"
            "<software><installedSoft>"
            "<installSoftItem><type>delete</type><name>a</name><version>1</version>"
            "<installDate>2024-01-01T00:00:00</installDate><license></license></installSoftItem>"
            "<installSoftItem><type>delete</type><name>b</name><version>2</version><installDate></installDate>"
            "<license>GPL</license></installSoftItem>"
            "<installSoftItem><type>add</type><name>b</name><version>3</version><installDate></installDate>"
            "<license></license></installSoftItem>"
            "<installSoftItem><type>add</type><name>c</name><version>1</version>"
            "<installDate>2024-02-02T10:00:00</installDate><license>MIT</license></installSoftItem>"
            "</installedSoft>"
            "<process><processItem><name>init</name><creationTime></creationTime><PID></PID>"
            "<PrivateWorkingSet></PrivateWorkingSet><VirtualWorkingSet></VirtualWorkingSet>"
            "<ReadTransferCount></ReadTransferCount><ReadOperationCount></ReadOperationCount>"
            "<WriteTransferCount></WriteTransferCount><WriteOperationCount></WriteOperationCount>"
            "<ThreadCount></ThreadCount><HandleCount></HandleCount><CPUTime></CPUTime><Priority></Priority>"
            "<path>" + Base64Of("/sbin") + "</path><manufacturer></manufacturer><processUser></processUser>"
            "<FileCreateTime></FileCreateTime><LastModified></LastModified><command></command></processItem>"
            "</process></software></content></msg>");
  // Services and connections are the only empty lists that report in a diff.
  EXPECT_EQ(out,
            "int CAssetXML::AddServiceInfo(const std::vector<CServiceInfo, std::allocator<CServiceInfo> >&)"
            " no service information.\n"
            "int CAssetXML::AddNetusageInfo(const std::vector<CConnectInfo, std::allocator<CConnectInfo> >&)"
            " no connection information.\n");
}

// Deletes come out sorted by name compared as unsigned bytes, so the é name (0xC3) sorts after
// "zz". The two "z" entries keep their old-list order, 2 before 1.
TEST_F(AssetXMLTest, DeletesFollowNameOrderOfUnsignedBytes) {
  CAssetInfo oldA;
  oldA.m_oInstalledSoftWares = {Pkg("\xC3\xA9t\xC3\xA9", "1"), Pkg("zz", "1"), Pkg("z", "2"), Pkg("z", "1")};
  CAssetInfo newA;
  newA.m_oInstalledSoftWares = {Pkg("keep", "1")};
  CAssetXML x;
  testing::internal::CaptureStdout();
  const std::string doc = x.diffXML(oldA, newA);
  testing::internal::GetCapturedStdout();
  std::vector<std::string> order;
  // For each item this collects the text after <type>, the name, and the first character of the
  // version.
  for (size_t at = doc.find("<type>"); at != std::string::npos; at = doc.find("<type>", at + 1)) {
    // 6 is the length of "<name>", and 9 (below) is the length of "<version>".
    size_t name = doc.find("<name>", at) + 6;
    order.push_back(doc.substr(at + 6, doc.find('<', at + 6) - at - 6) + " " +
                    doc.substr(name, doc.find('<', name) - name) + " " +
                    doc.substr(doc.find("<version>", at) + 9, 1));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"delete z 2", "delete z 1", "delete zz 1", "delete \xC3\xA9t\xC3\xA9 1",
                                             "add keep 1"}));
}

// Reordering, or changing only a date or licence, is not a difference. A record that differs only
// in processes or routes gives an empty diff too, and so do two empty records.
TEST_F(AssetXMLTest, DiffIsEmptyWhenOnlyOrderDatesOrVolatileListsDiffer) {
  CAssetInfo oldA;
  oldA.m_oInstalledSoftWares = {Pkg("z", "9"), Pkg("a", "1"), Pkg("a", "2")};
  CAssetInfo reordered;
  reordered.m_oInstalledSoftWares = {Pkg("a", "2", "2025-01-01T00:00:00", "new licence"), Pkg("z", "9"),
                                     Pkg("a", "1")};
  CAssetInfo processesOnly = oldA;
  CProcessInfo p;
  p.name = "new";
  processesOnly.m_oProcesses = {p};
  processesOnly.m_oRoutes.resize(1);

  CAssetXML x;
  EXPECT_EQ(x.diffXML(oldA, reordered), "");
  EXPECT_EQ(x.diffXML(oldA, processesOnly), "");
  EXPECT_EQ(x.diffXML(CAssetInfo(), CAssetInfo()), "");
  // A package counted twice on one side only is a difference.
  CAssetInfo twice = oldA;
  // The extra copy of "z 9" must appear as an add, since packages are counted, not just checked
  // for presence.
  twice.m_oInstalledSoftWares.push_back(Pkg("z", "9"));
  testing::internal::CaptureStdout();
  EXPECT_NE(x.diffXML(oldA, twice).find("<type>add</type><name>z</name><version>9</version>"), std::string::npos);
  testing::internal::GetCapturedStdout();
}

// Only services and routes are written here; the installed package and the BIOS caption are left
// out.
TEST_F(AssetXMLTest, NoChangeDocumentCarriesOnlyTheVolatileLists) {
  CAssetInfo a;
  a.m_oInstalledSoftWares = {Pkg("a", "1")};
  a.m_oBIOS.caption = "PC";
  a.m_oServices = {{"ssh", "ssh", "Auto", "running", "d", "/usr/sbin/sshd", "Open Source", "t", "t"}};
  a.m_oRoutes.resize(1);
  CAssetXML x;
  testing::internal::CaptureStdout();
  std::string doc = PinTime(x.scanNoChangeXML(a));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><changeTime>2024-03-05 08:09:10</changeTime>"
            "<software><service><serviceItem><name>ssh</name><displayName>ssh</displayName>"
            "<startMode>Auto</startMode><state>running</state><description>d</description><path>" +
                Base64Of("/usr/sbin/sshd") +
                "</path><manufacturer>Open Source</manufacturer><creationTime>t</creationTime>"
                "<LastModified>t</LastModified></serviceItem></service>"
                "<routeList><routeItem><name></name><targetIP></targetIP><IPSubnet></IPSubnet><IPGateway></IPGateway>"
                "<Metric></Metric><MAC></MAC></routeItem></routeList></software></content></msg>");
}

// Escaped names, versions, dates and licences read back to their original text, in their original
// order. Processes and the BIOS are not read back, even though the document holds them.
TEST_F(AssetXMLTest, SnapshotReadsBackTheInstalledSoftwareOnly) {
  CAssetInfo a;
  a.m_oInstalledSoftWares = {Pkg("lib<c>", "2.36 & 'x'", "2024-01-01T00:00:00", "\"GPL\""), Pkg("zlib", "1.2", "", ""),
                             Pkg("a", "1")};
  a.m_oProcesses.resize(2);
  a.m_oBIOS.caption = "PC";
  CAssetXML x;
  testing::internal::CaptureStdout();
  std::string doc = x.toXML(a);
  testing::internal::GetCapturedStdout();

  CAssetXMLParser parser;
  CAssetInfo& back = parser.fromXML(doc);
  ASSERT_EQ(back.m_oInstalledSoftWares.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back.m_oInstalledSoftWares[i].name, a.m_oInstalledSoftWares[i].name);
    EXPECT_EQ(back.m_oInstalledSoftWares[i].version, a.m_oInstalledSoftWares[i].version);
    EXPECT_EQ(back.m_oInstalledSoftWares[i].installDate, a.m_oInstalledSoftWares[i].installDate);
    EXPECT_EQ(back.m_oInstalledSoftWares[i].license, a.m_oInstalledSoftWares[i].license);
  }
  EXPECT_TRUE(back.m_oProcesses.empty());
  EXPECT_TRUE(back.m_oBIOS.caption.empty());
}

TEST_F(AssetXMLTest, SnapshotFileWithMissingChildrenOrBrokenText) {
  char dir[] = "/tmp/vyk-xml-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/snap.xml";
  // The file leaves out the licence in the first item, swaps the order of children in the second,
  // and puts an unrelated <other/> element between the two.
  FILE* f = fopen(path.c_str(), "w");
  fputs("<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><software><installedSoft>"
        "<installSoftItem><name>bash</name><version>5.2</version><installDate></installDate></installSoftItem>"
        "<other/><installSoftItem><version>1</version><name>x</name><license>L</license></installSoftItem>"
        "</installedSoft></software></content></msg>",
        f);
  fclose(f);

  CAssetXMLParser parser;
  const auto& list = parser.fromXMLFile(path).m_oInstalledSoftWares;
  // <other/> is skipped, so only the two installSoftItem entries come back.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "bash");
  EXPECT_EQ(list[0].version, "5.2");
  // Children that are missing read back as empty strings.
  EXPECT_EQ(list[0].license, "");
  EXPECT_EQ(list[1].name, "x");
  EXPECT_EQ(list[1].installDate, "");
  EXPECT_EQ(list[1].license, "L");

  CAssetXMLParser broken;
  testing::internal::CaptureStdout();
  // Unparseable text and a missing file both give an empty list and print the messages checked
  // below.
  EXPECT_TRUE(broken.fromXML("<msg><content>").m_oInstalledSoftWares.empty());
  EXPECT_TRUE(broken.fromXMLFile(std::string(dir) + "/absent.xml").m_oInstalledSoftWares.empty());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "CAssetInfo& CAssetXMLParser::fromXML(std::string): failed to load xml.\n"
            "CAssetInfo& CAssetXMLParser::fromXMLFile(std::string): failed to load xml file " + std::string(dir) +
                "/absent.xml\n");
  CAssetXMLParser noSoftware;
  // A document with no installedSoft element reads as no packages, without an error line.
  EXPECT_TRUE(noSoftware.fromXML("<msg><content><software/></content></msg>").m_oInstalledSoftWares.empty());
  remove(path.c_str());
  rmdir(dir);
}

}  // namespace
