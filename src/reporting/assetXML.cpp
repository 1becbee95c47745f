/*
 * Builds the asset report documents as one growing string, and reads installed software back out
 * of such a document. toXML writes the system, hardware and software groups of a whole inventory.
 * diffXML writes only the software group: installed packages appear as add/delete entries, the
 * process, service, connection and route lists appear in full, and the result is an empty string
 * when no package changed. scanNoChangeXML writes those four lists alone. Every value passes
 * through AppendEscaped on its way into xml; most system and hardware sections also concatenate
 * chosen raw fields into m_digestSrc, which AppendDigest turns into a Base64 MD5 element and
 * empties before the next section. Each builder clears and returns the same member string, so a
 * result must be copied before the next call on that encoder.
 */
#include "assetXML.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <new>
#include <string_view>

#include "TavroUtility.h"
#include "VykAgentUtil.h"
#include "VykGlobalData.h"

namespace {

// Escaping rules of ShiftStringForXmlFine, applied while appending so that a
// document of thousands of values needs no temporary string per value.
// 0: copied; 1: a space; 2..6: an entity; 7: a byte >= 0x80, checked as UTF-8.
struct EscapeTable {
  // Indexed by byte value; the class decides both whether the byte is copied and, through kEntity,
  // what replaces it.
  unsigned char cls[256];
  // Starts all zero, so every byte not set below (printable ASCII other than the five markup
  // characters) is copied unchanged; being constexpr, the table is fixed before the program runs.
  constexpr EscapeTable() : cls() {
    // Control bytes, tab and line breaks included, become a space.
    for (int c = 0; c < 0x20; ++c) cls[c] = 1;
    cls[static_cast<unsigned char>('&')] = 2;
    cls[static_cast<unsigned char>('<')] = 3;
    cls[static_cast<unsigned char>('>')] = 4;
    cls[static_cast<unsigned char>('"')] = 5;
    cls[static_cast<unsigned char>('\'')] = 6;
    // Every byte from 0x80 up goes through the UTF-8 check in AppendEscaped rather than a fixed
    // replacement.
    for (int c = 0x80; c < 0x100; ++c) cls[c] = 7;
  }
};
constexpr EscapeTable kEscape;
// Indexed by class: entry 0 is never used because class 0 bytes are copied, and entry 7 is the '?'
// written for a byte or character that fails the UTF-8 check.
constexpr std::string_view kEntity[] = {"", " ", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "?"};

// Values come from files, tools and other users' program names: each byte
// that is no part of well-formed UTF-8, and U+FFFE / U+FFFF (no XML
// characters), are written as "?", so every document parses and converts to
// GBK.
void AppendEscaped(std::string& out, const char* p, size_t n) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(p);
  // Start of the pending run of bytes copied unchanged; the run is flushed only when a byte needs
  // replacing, and once more at the end.
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = kEscape.cls[s[i]];
    if (c == 0) continue;
    // UTF8SeqLen gives the length and code point of a well-formed sequence, or 0; a valid sequence
    // is skipped whole and stays in the run.
    if (c == 7) {
      unsigned int cp = 0;
      size_t len = UTF8SeqLen(s + i, n - i, &cp);
      if (len != 0 && cp != 0xFFFE && cp != 0xFFFF) {
        i += len - 1;
        continue;
      }
      if (len > 1) {  // U+FFFE or U+FFFF: one '?' for the character
        out.append(p + run, i - run);
        out.append(kEntity[c]);
        i += len - 1;
        run = i + 1;
        continue;
      }
    }
    // Example: "a<b" copies "a", appends "&lt;", and the run restarts at "b". A lone lead byte, as
    // in "A" followed by 0xC3 at the end, gets length 0 and becomes "A?". Only that one byte is
    // replaced, so the byte after it is checked again on its own.
    out.append(p + run, i - run);
    out.append(kEntity[c]);
    run = i + 1;
  }
  // Flushes the tail; for a value with nothing to escape, this is the only append, copying the
  // whole value at once.
  out.append(p + run, n - run);
}

// Bytes of a Base64 field, for inputs up to 512 bytes a fixed 1024-byte
// buffer, beyond that 2 * len + 1 bytes from the heap. Appends nothing when
// that allocation fails (the field is then sent empty).
void AppendBase64(std::string& out, const char* bytes, size_t len) {
  // Inputs of up to 512 bytes use the stack buffer; larger ones get a heap buffer of twice the
  // length plus one.
  char small[1024];
  char* buf = small;
  std::unique_ptr<char[]> big;
  if (len > 512) {
    // A size of 0 marks a length whose doubled size would pass INT_MAX, the range of the int
    // length handed to utl_base64_encode; no allocation is tried and the field stays empty.
    size_t size = len <= static_cast<size_t>(INT_MAX) / 2 ? 2 * len + 1 : 0;
    if (size != 0) big.reset(new (std::nothrow) char[size]);
    if (!big) {
      printf("CAssetXML::base64Encode failed to alloc memory len = %zu\n", size ? size : 2 * len + 1);
      return;
    }
    buf = big.get();
  }
  // Terminated before encoding, so the buffer reads as an empty string if the encoder writes
  // nothing into it.
  buf[0] = '\0';
  utl_base64_encode(reinterpret_cast<const unsigned char*>(bytes), buf, static_cast<int>(len));
  // The Base64 alphabet holds nothing to escape; escaped anyway like every value.
  AppendEscaped(out, buf, strlen(buf));
}

// "<Digest>" + escaped Base64 of the MD5 of the bytes + "</Digest>".
void AppendDigestElement(std::string& out, const char* bytes, size_t len) {
  // MD5 gives 16 bytes, and standard Base64 of 16 bytes is 24 characters, so the text and its
  // terminator fit the zeroed 32-byte buffer.
  unsigned char digest[16];
  MD5Calc(digest, reinterpret_cast<const unsigned char*>(bytes), len);
  char text[32] = {0};
  utl_base64_encode(digest, text, sizeof digest);
  out.append("<Digest>");
  AppendEscaped(out, text, strlen(text));
  out.append("</Digest>");
}

// One "%s" argument of an item template: a value escaped as it is, or the
// Base64 text of a value.
struct Val {
  // Being implicit, it lets a braced list of strings convert element by element; only the address
  // is kept, so each string must live until AppendItem returns.
  Val(const std::string& s) : str(&s) {}
  const std::string* str;
  bool base64 = false;
};
Val B64(const std::string& s) {
  Val v(s);
  v.base64 = true;
  return v;
}

// Appends `tmpl` with each "%s" replaced by the next value.
void AppendItem(std::string& out, std::string_view tmpl, std::initializer_list<Val> vals) {
  // Values are used in order, one per "%s"; a placeholder with no value left becomes empty, and
  // extra values are ignored. Example: "<a>%s</a><b>%s</b>" with {x} yields "<a>x</a><b></b>",
  // with x escaped.
  auto val = vals.begin();
  size_t pos = 0;
  for (;;) {
    size_t mark = tmpl.find("%s", pos);
    if (mark == std::string_view::npos) break;
    out.append(tmpl.substr(pos, mark - pos));
    if (val != vals.end()) {
      const std::string& s = *val->str;
      if (val->base64)
        AppendBase64(out, s.data(), s.size());
      else
        AppendEscaped(out, s.data(), s.size());
      ++val;
    }
    // Skips the two placeholder characters; the text after the last placeholder is appended below.
    pos = mark + 2;
  }
  out.append(tmpl.substr(pos));
}

// Digest input: fields are concatenated without separators, so "ab" then "c" gives the same digest
// as "a" then "bc".
void AppendRaw(std::string& src, std::initializer_list<const std::string*> vals) {
  for (const std::string* v : vals) src.append(*v);
}

// One DNSItem per server, in list order, with no wrapping element; the items sit inside the
// caller's IPItem or IPv6Item.
void AppendDNS(std::string& out, const std::vector<std::string>& servers) {
  for (const std::string& dns : servers)
    AppendItem(out, "<DNSItem><DNSServer>%s</DNSServer></DNSItem>", {dns});
}

// Prints the signature and the reason to standard output; nothing goes into the document.
void LeftOut(const char* signature, const char* what) { printf("%s%s\n", signature, what); }

// Package item of a whole report; the difference item below adds a leading type element holding
// "add" or "delete".
constexpr std::string_view kSoftItem =
    "<installSoftItem><name>%s</name><version>%s</version><installDate>%s</installDate>"
    "<license>%s</license></installSoftItem>";
constexpr std::string_view kDiffSoftItem =
    "<installSoftItem><type>%s</type><name>%s</name><version>%s</version>"
    "<installDate>%s</installDate><license>%s</license></installSoftItem>";

// A generous guess of the document size, so `xml` grows at most once or twice.
size_t EstimateSize(const CAssetInfo& a) {
  // Example: 100 packages and 200 processes, with every other list empty, reserve 4096 + 160*100 +
  // 640*200 = 148096 bytes. The estimate affects only capacity, never content.
  return 4096 + 200 * (a.m_oLogicalDisks.size() + a.m_oIPAddrs.size() + a.m_IPv6Addrs.size() +
                       a.m_oDiskPartitions.size() + a.m_oDisks.size() + a.m_oNICs.size() +
                       a.m_oCDROMs.size() + a.m_oRoutes.size()) +
         400 * a.m_oCPUs.size() + 160 * a.m_oInstalledSoftWares.size() +
         640 * a.m_oProcesses.size() + 400 * a.m_oServices.size() +
         320 * a.m_oConnections.size();
}

}  // namespace

// The same text as the digest elements inside a document, returned as a separate string.
std::string CAssetXML::md5XMLItem(const char* bytes, size_t len) {
  std::string out;
  AppendDigestElement(out, bytes, len);
  return out;
}

std::string CAssetXML::base64Encode(const char* bytes, size_t len) {
  std::string out;
  AppendBase64(out, bytes, len);
  return out;
}

// Clearing here keeps one section's fields out of the next section's digest; sections that feed no
// fields (host name, IPv6, shares, the software group) call neither AppendRaw nor this.
void CAssetXML::AppendDigest() {
  AppendDigestElement(xml, m_digestSrc.data(), m_digestSrc.size());
  m_digestSrc.clear();
}

void CAssetXML::SetXMLHeader() {
  // Uses assign rather than append, so the header always starts a fresh document. The declaration
  // names GBK while values are appended as UTF-8; the report cycle converts the text before
  // sending.
  xml.assign("<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content>");
  xml.append("<changeTime>").append(GetSysCurrentTime()).append("</changeTime>");
  std::string user;
  CVykGlobalData::get_tavro_user(user);
  // The user element appears only when a name is known.
  if (!user.empty()) AppendItem(xml, "<TavroUserName>%s</TavroUserName>", {user});
}

void CAssetXML::SetXMLTail() { xml.append("</content></msg>"); }

std::string& CAssetXML::toXML(const CAssetInfo& asset) {
  xml.clear();
  // Reserved once up front, so the many small appends that follow seldom reallocate.
  xml.reserve(EstimateSize(asset));
  SetXMLHeader();
  SetSystem(asset);
  SetHardWare(asset);
  SetSoftware(asset);
  SetXMLTail();
  return xml;
}

std::string& CAssetXML::diffXML(const CAssetInfo& oldAsset, const CAssetInfo& newAsset) {
  xml.clear();
  xml.reserve(EstimateSize(newAsset));
  SetXMLHeader();
  // The header is already written; clearing it makes "no package changed" an empty string, which
  // the report cycle takes as nothing to queue.
  if (DiffSoftware(oldAsset, newAsset) == 0) {
    xml.clear();
    return xml;
  }
  SetXMLTail();
  return xml;
}

// Unlike diffXML, this never comes out empty; the report cycle sends it to answer a scan when no
// queued report exists, carrying the current volatile lists.
std::string& CAssetXML::scanNoChangeXML(const CAssetInfo& asset) {
  xml.clear();
  xml.reserve(EstimateSize(asset));
  SetXMLHeader();
  xml.append("<software>");
  ScanNoChangeSoftwareInfo(asset);
  xml.append("</software>");
  SetXMLTail();
  return xml;
}

// The order of these calls is the order of the sections in the document.
void CAssetXML::SetSystem(const CAssetInfo& a) {
  xml.append("<system>");
  AddLogicalDiskInfo(a.m_oLogicalDisks);
  AddSystemInfo(a.m_oMiscInfo);
  AddHostName(a.m_oMiscInfo);
  AddIPInfo(a.m_oIPAddrs);
  AddIPv6Info(a.m_IPv6Addrs);
  AddOSInfo(a.m_oOsInfo);
  AddScreenSaverInfo(a.m_oScreenSaverInfo);
  AddDiskPartitionInfo(a.m_oDiskPartitions);
  AddSharedDirInfo(a.m_oShareDirs);
  xml.append("</system>");
}

void CAssetXML::SetHardWare(const CAssetInfo& a) {
  xml.append("<hardware>");
  AddCPUInfo(a.m_oCPUs);
  AddMemoryInfo(a.m_oMemory);
  AddMainBoardInfo(a.m_oMainboard);
  AddMonitorInfo(a.m_oMonitors);
  AddDiskInfo(a.m_oDisks);
  AddNICInfo(a.m_oNICs);
  AddCDRomInfo(a.m_oCDROMs);
  AddBIOSInfo(a.m_oBIOS);
  xml.append("</hardware>");
}

void CAssetXML::SetSoftware(const CAssetInfo& a) {
  xml.append("<software>");
  AddSotfwareInfo(a.m_oInstalledSoftWares);
  AddProcessInfo(a.m_oProcesses);
  AddServiceInfo(a.m_oServices);
  AddNetusageInfo(a.m_oConnections);
  AddRouteInfo(a.m_oRoutes);
  xml.append("</software>");
}

// ---- system group ----

int CAssetXML::AddLogicalDiskInfo(const std::vector<CLogicalDiskInfo>& disks) {
  // An empty list writes no element at all, unlike partitions, CPUs, disks, NICs and CD-ROMs,
  // which always write their wrapper and a digest.
  if (disks.empty()) return 0;
  xml.append("<logicalDisk>");
  for (const CLogicalDiskInfo& d : disks) {
    AppendItem(xml,
               "<logicalDiskItem><name>%s</name><description>%s</description><fileSystem>%s</fileSystem>"
               "<volumeSN>%s</volumeSN><size>%s</size><freeSpace>%s</freeSpace></logicalDiskItem>",
               {d.name, d.description, d.fileSystem, d.volumSN, d.size, d.freeSpace});
    // The digest leaves out size: a change of freeSpace alters it, but a change of size alone does
    // not.
    AppendRaw(m_digestSrc, {&d.name, &d.description, &d.fileSystem, &d.volumSN, &d.freeSpace});
  }
  AppendDigest();
  xml.append("</logicalDisk>");
  return 0;
}

int CAssetXML::AddSystemInfo(const CMiscellaneousInfo& misc) {
  xml.append("<sysInfo>");
  AppendItem(xml, "<OSUserName>%s</OSUserName>", {misc.UIowner});
  AppendRaw(m_digestSrc, {&misc.UIowner});
  AppendDigest();
  xml.append("</sysInfo>");
  return 0;
}

int CAssetXML::AddHostName(const CMiscellaneousInfo& misc) {
  AppendItem(xml, "<computerName>%s</computerName>", {misc.hostname});
  return 0;
}

int CAssetXML::AddIPInfo(const std::vector<CIPAddrInfo>& addrs) {
  if (addrs.empty()) return 0;
  xml.append("<IP>");
  for (const CIPAddrInfo& ip : addrs) {
    AppendItem(xml,
               "<IPItem><index>%s</index><IPAddress>%s</IPAddress><DHCPEnabled>%s</DHCPEnabled>"
               "<IPGateway>%s</IPGateway><MAC>%s</MAC><IPSubnet>%s</IPSubnet><DHCPServer>%s</DHCPServer>",
               {ip.index, ip.addr, ip.dynamic, ip.gateway, ip.mac, ip.subnet, ip.DHCPServer});
    AppendDNS(xml, ip.DNSServers);
    xml.append("</IPItem>");
    // DNS servers and the DHCP server appear in the element but are not part of the digest.
    AppendRaw(m_digestSrc, {&ip.index, &ip.addr, &ip.dynamic, &ip.gateway, &ip.mac, &ip.subnet});
  }
  AppendDigest();
  xml.append("</IP>");
  return 0;
}

int CAssetXML::AddIPv6Info(const std::vector<CIPv6AddrInfo>& addrs) {
  if (addrs.empty()) return 0;
  xml.append("<IPv6>");
  for (const CIPv6AddrInfo& ip : addrs) {
    AppendItem(xml,
               "<IPv6Item><index>%s</index><IPv6Gateway>%s</IPv6Gateway><MAC>%s</MAC><IPv6Address>"
               "<IPv6AddressItem><address>%s</address><prefix>%s</prefix></IPv6AddressItem></IPv6Address>",
               {ip.index, ip.gateway, ip.mac, ip.addr, ip.prefix});
    AppendDNS(xml, ip.DNSServers);
    xml.append("</IPv6Item>");
  }
  xml.append("</IPv6>");
  return 0;
}

int CAssetXML::AddOSInfo(const COSInfo& os) {
  xml.append("<OSInfo>");
  AppendItem(xml,
             "<Name>%s</Name><Version>%s</Version><ServicePack>%s</ServicePack><installDate>%s</installDate>"
             "<OSLanguage>%s</OSLanguage><OSProductKey>%s</OSProductKey>",
             {os.name, os.version, os.patch, os.installDate, os.language, os.serialNum});
  AppendRaw(m_digestSrc, {&os.name, &os.version, &os.patch, &os.installDate, &os.language, &os.serialNum});
  AppendDigest();
  xml.append("</OSInfo>");
  return 0;
}

int CAssetXML::AddScreenSaverInfo(const CScreenSaverInfo& saver) {
  xml.append("<screenSaver>");
  AppendRaw(m_digestSrc, {&saver.active});
  // Only the exact text "true" counts as active. Any other value, empty included, is written as
  // false, and needLogin and the timeout are then left out of both the element and the digest.
  if (saver.active == "true") {
    AppendItem(xml, "<isActive>%s</isActive><isProtected>%s</isProtected><timeout>%s</timeout>",
               {saver.active, saver.needLogin, saver.idelTime});
    AppendRaw(m_digestSrc, {&saver.needLogin, &saver.idelTime});
  } else {
    xml.append("<isActive>false</isActive>");
  }
  AppendDigest();
  xml.append("</screenSaver>");
  return 0;
}

int CAssetXML::AddDiskPartitionInfo(const std::vector<CDiskPartitionInfo>& parts) {
  xml.append("<partition>");
  for (const CDiskPartitionInfo& p : parts) {
    AppendItem(xml,
               "<partitionItem><diskIndex>%s</diskIndex><index>%s</index><type>%s</type>"
               "<bootPartition>%s</bootPartition><size>%s</size></partitionItem>",
               {p.dindex, p.pindex, p.type, p.bootable, p.size});
    AppendRaw(m_digestSrc, {&p.dindex, &p.pindex, &p.type, &p.bootable, &p.size});
  }
  AppendDigest();
  xml.append("</partition>");
  return 0;
}

// A share's access-control entries have no element of their own and are not sent.
int CAssetXML::AddSharedDirInfo(const std::vector<CShareDirectoryInfo>& shares) {
  if (shares.empty()) return 0;
  xml.append("<share>");
  for (const CShareDirectoryInfo& s : shares)
    AppendItem(xml, "<shareItem><index>%s</index><name>%s</name><path>%s</path><type>%s</type></shareItem>",
               {s.index, s.name, s.path, s.type});
  xml.append("</share>");
  return 0;
}

// ---- hardware group ----

int CAssetXML::AddCPUInfo(const std::vector<CCPUInfo>& cpus) {
  xml.append("<CPU>");
  for (const CCPUInfo& c : cpus) {
    AppendItem(xml,
               "<CPUItem><processorID>%s</processorID><name>%s</name><deviceID>%s</deviceID>"
               "<caption>%s</caption><currentClockSpeed>%s</currentClockSpeed><extClock>%s</extClock>"
               "<maxClockSpeed>%s</maxClockSpeed></CPUItem>",
               {c.index, c.name, c.devIndex, c.caption, c.clock, c.extClock, c.maxClock});
    // Only the processor ID and name feed the digest; the device ID, caption and clock values do
    // not.
    AppendRaw(m_digestSrc, {&c.index, &c.name});
  }
  AppendDigest();
  xml.append("</CPU>");
  return 0;
}

// The server reads the memory section's digest as the total size itself.
int CAssetXML::AddMemoryInfo(const CMemoryInfo& memory) {
  xml.append("<memory>");
  AppendItem(xml, "<size>%s</size><freeSize>%s</freeSize>", {memory.totalSize, memory.freeSize});
  // Escaped all the same (a number reads unchanged): the document must parse.
  xml.append("<Digest>");
  AppendEscaped(xml, memory.totalSize.data(), memory.totalSize.size());
  xml.append("</Digest>");
  xml.append("</memory>");
  return 0;
}

int CAssetXML::AddMainBoardInfo(const CMainboardInfo& board) {
  // A board without a vendor is left out whole, element and digest alike; BIOS is treated the same
  // way, keyed on its caption.
  if (board.vendor.empty()) {
    LeftOut("int CAssetXML::AddMainBoardInfo(const CMainboardInfo&)", " no main board information.");
    return 0;
  }
  xml.append("<baseBoard>");
  AppendItem(xml, "<manufacturer>%s</manufacturer><product>%s</product><baseBoardSN>%s</baseBoardSN>",
             {board.vendor, board.product, board.serialNum});
  AppendRaw(m_digestSrc, {&board.vendor, &board.product, &board.serialNum});
  AppendDigest();
  xml.append("</baseBoard>");
  return 0;
}

int CAssetXML::AddMonitorInfo(const std::vector<CMonitorInfo>& monitors) {
  if (monitors.empty()) return 0;
  xml.append("<Monitor>");
  for (const CMonitorInfo& m : monitors) {
    AppendItem(xml,
               "<MonitorItem><manufacturer>%s</manufacturer><product>%s</product>"
               "<moditorSN>%s</moditorSN></MonitorItem>",
               {m.vendor, m.type, m.pnpDevID});
    AppendRaw(m_digestSrc, {&m.vendor, &m.type, &m.pnpDevID});
  }
  AppendDigest();
  xml.append("</Monitor>");
  return 0;
}

int CAssetXML::AddDiskInfo(const std::vector<CDiskInfo>& disks) {
  xml.append("<hardDisk>");
  for (const CDiskInfo& d : disks) {
    AppendItem(xml,
               "<hardDiskItem><index>%s</index><interfaceType>%s</interfaceType><PNPDeviceID>%s</PNPDeviceID>"
               "<model>%s</model><diskDriveID>%s</diskDriveID><partitions>%s</partitions><size>%s</size>"
               "<hardDiskSN>%s</hardDiskSN></hardDiskItem>",
               {d.index, d.interface, d.pnpDevID, d.model, d.devID, d.partitonNum, d.size, d.SN});
    // The digest uses the interface, PNP ID and serial number only; index, model, drive ID,
    // partitions and size are not included.
    AppendRaw(m_digestSrc, {&d.interface, &d.pnpDevID, &d.SN});
  }
  AppendDigest();
  xml.append("</hardDisk>");
  return 0;
}

int CAssetXML::AddNICInfo(const std::vector<CNICInfo>& nics) {
  xml.append("<NIC>");
  for (const CNICInfo& n : nics) {
    AppendItem(xml,
               "<NICItem><index>%s</index><name>%s</name><PNPDeviceID>%s</PNPDeviceID><IPGateway>%s</IPGateway>"
               "<DHCPEnabled>%s</DHCPEnabled><IP>%s</IP><MAC>%s</MAC></NICItem>",
               {n.index, n.name, n.pnpDevID, n.gateway, n.dynamic, n.ipAddr, n.MAC});
    AppendRaw(m_digestSrc, {&n.pnpDevID});
  }
  AppendDigest();
  xml.append("</NIC>");
  return 0;
}

int CAssetXML::AddCDRomInfo(const std::vector<CCDROMInfo>& cdroms) {
  xml.append("<CDROM>");
  for (const CCDROMInfo& c : cdroms) {
    AppendItem(xml,
               "<CDROMItem><name>%s</name><type>%s</type><PNPDeviceID>%s</PNPDeviceID>"
               "<drive>%s</drive></CDROMItem>",
               {c.name, c.media, c.pnpDevID, c.driveLetter});
    AppendRaw(m_digestSrc, {&c.pnpDevID});
  }
  AppendDigest();
  xml.append("</CDROM>");
  return 0;
}

int CAssetXML::AddBIOSInfo(const CBIOSInfo& bios) {
  if (bios.caption.empty()) {
    LeftOut("int CAssetXML::AddBIOSInfo(const CBIOSInfo&)", " no bios information.");
    return 0;
  }
  xml.append("<BIOS>");
  AppendItem(xml,
             "<caption>%s</caption><manufacturer>%s</manufacturer><releaseDate>%s</releaseDate>"
             "<version>%s</version><biosSN>%s</biosSN>",
             {bios.caption, bios.vendor, bios.date, bios.version, bios.serialNum});
  AppendRaw(m_digestSrc, {&bios.caption, &bios.vendor, &bios.date, &bios.version, &bios.serialNum});
  AppendDigest();
  xml.append("</BIOS>");
  return 0;
}

// ---- software group (no digests) ----

int CAssetXML::AddSotfwareInfo(const std::vector<CSoftwareInfo>& softwares) {
  // Returns -1 for an empty list, where routes return 0; the builders in this file carry on either
  // way.
  if (softwares.empty()) {
    LeftOut("int CAssetXML::AddSotfwareInfo(const std::vector<CSoftwareInfo, std::allocator<CSoftwareInfo> >&)",
            " no software information.");
    return -1;
  }
  xml.append("<installedSoft>");
  for (const CSoftwareInfo& s : softwares)
    AppendItem(xml, kSoftItem, {s.name, s.version, s.installDate, s.license});
  xml.append("</installedSoft>");
  return 0;
}

int CAssetXML::AddProcessInfo(const std::vector<CProcessInfo>& processes) {
  if (processes.empty()) {
    LeftOut("int CAssetXML::AddProcessInfo(const std::vector<CProcessInfo, std::allocator<CProcessInfo> >&)",
            " no process information.");
    return -1;
  }
  xml.append("<process>");
  // The path goes out as Base64, so any byte of it survives; the other fields are escaped text.
  for (const CProcessInfo& p : processes)
    AppendItem(xml,
               "<processItem><name>%s</name><creationTime>%s</creationTime><PID>%s</PID>"
               "<PrivateWorkingSet>%s</PrivateWorkingSet><VirtualWorkingSet>%s</VirtualWorkingSet>"
               "<ReadTransferCount>%s</ReadTransferCount><ReadOperationCount>%s</ReadOperationCount>"
               "<WriteTransferCount>%s</WriteTransferCount><WriteOperationCount>%s</WriteOperationCount>"
               "<ThreadCount>%s</ThreadCount><HandleCount>%s</HandleCount><CPUTime>%s</CPUTime>"
               "<Priority>%s</Priority><path>%s</path><manufacturer>%s</manufacturer>"
               "<processUser>%s</processUser><FileCreateTime>%s</FileCreateTime>"
               "<LastModified>%s</LastModified><command>%s</command></processItem>",
               {p.name, p.creationTime, p.pid, p.physicalMem, p.virtualMem, p.readBytes, p.readCount,
                p.writeBytes, p.writeCount, p.threadCount, p.fdCount, p.cpuTime, p.priority, B64(p.path),
                p.vendor, p.ownUser, p.imageCreateTime, p.imageModifyTime, p.cmd});
  xml.append("</process>");
  return 0;
}

int CAssetXML::AddServiceInfo(const std::vector<CServiceInfo>& services) {
  if (services.empty()) {
    LeftOut("int CAssetXML::AddServiceInfo(const std::vector<CServiceInfo, std::allocator<CServiceInfo> >&)",
            " no service information.");
    return -1;
  }
  xml.append("<service>");
  for (const CServiceInfo& s : services)
    AppendItem(xml,
               "<serviceItem><name>%s</name><displayName>%s</displayName><startMode>%s</startMode>"
               "<state>%s</state><description>%s</description><path>%s</path>"
               "<manufacturer>%s</manufacturer><creationTime>%s</creationTime>"
               "<LastModified>%s</LastModified></serviceItem>",
               {s.name, s.disName, s.startMode, s.state, s.description, B64(s.path), s.vendor, s.createTime,
                s.modifyTime});
  xml.append("</service>");
  return 0;
}

int CAssetXML::AddNetusageInfo(const std::vector<CConnectInfo>& connections) {
  if (connections.empty()) {
    LeftOut("int CAssetXML::AddNetusageInfo(const std::vector<CConnectInfo, std::allocator<CConnectInfo> >&)",
            " no connection information.");
    return -1;
  }
  xml.append("<activeConnection>");
  for (const CConnectInfo& c : connections)
    AppendItem(xml,
               "<activeConnectionItem><process>%s</process><PID>%s</PID><localIP>%s</localIP>"
               "<localPort>%s</localPort><remoteIP>%s</remoteIP><remotePort>%s</remotePort>"
               "<state>%s</state><protocol>%s</protocol><path>%s</path></activeConnectionItem>",
               {c.procName, c.pid, c.srcAddr, c.srcPort, c.dstAddr, c.dstPort, c.state, c.protocol,
                B64(c.procPath)});
  xml.append("</activeConnection>");
  return 0;
}

int CAssetXML::AddRouteInfo(const std::vector<CRouteInfo>& routes) {
  if (routes.empty()) return 0;
  xml.append("<routeList>");
  for (const CRouteInfo& r : routes)
    AppendItem(xml,
               "<routeItem><name>%s</name><targetIP>%s</targetIP><IPSubnet>%s</IPSubnet>"
               "<IPGateway>%s</IPGateway><Metric>%s</Metric><MAC>%s</MAC></routeItem>",
               {r.ifname, r.dst, r.mask, r.nexthop, r.metric, r.mac});
  xml.append("</routeList>");
  return 0;
}

// ---- difference and no-change documents ----

int CAssetXML::DiffSoftware(const CAssetInfo& oldAsset, const CAssetInfo& newAsset) {
  // When no package changed, this returns before closing the element, and diffXML then clears the
  // whole string.
  xml.append("<software>");
  if (DiffSotfwareInfo(oldAsset.m_oInstalledSoftWares, newAsset.m_oInstalledSoftWares) == 0) return 0;
  DiffProcessInfo(newAsset.m_oProcesses);
  DiffServiceInfo(newAsset.m_oServices);
  DiffNetusageInfo(newAsset.m_oConnections);
  DiffRouteInfo(newAsset.m_oRoutes);
  xml.append("</software>");
  return 1;
}

// A package is the same when an old entry of that name has the very same
// version; install date and licence do not count. Old entries are matched at
// most once, so duplicates balance out as a multiset.
int CAssetXML::DiffSotfwareInfo(const std::vector<CSoftwareInfo>& oldList,
                                const std::vector<CSoftwareInfo>& newList) {
  // Ordered bytewise like std::string; equal names keep old-list order.
  std::multimap<std::string_view, const CSoftwareInfo*> olds;
  // Keys are views into oldList's names and stay valid only for this call.
  for (const CSoftwareInfo& s : oldList) olds.emplace(s.name, &s);

  std::vector<const CSoftwareInfo*> added;
  // Example: old {A 1, A 2, B 1}, new {A 2, A 2, C 1}. The first A 2 takes old A 2; the second
  // finds only A 1 left and is added; C is added. A 1 and B 1 remain in the map and are written as
  // deletions.
  for (const CSoftwareInfo& s : newList) {
    auto range = olds.equal_range(s.name);
    auto it = range.first;
    while (it != range.second && it->second->version != s.version) ++it;
    if (it != range.second)
      olds.erase(it);
    else
      added.push_back(&s);
  }
  // Identical lists, in any order, produce no software section at all.
  if (olds.empty() && added.empty()) return 0;

  // Val holds these by pointer; being static, they outlive every call.
  static const std::string kDelete("delete");
  static const std::string kAdd("add");
  xml.append("<installedSoft>");
  // Deletions come first, in the map's name order; additions follow in the new list's order.
  for (const auto& entry : olds) {
    const CSoftwareInfo& s = *entry.second;
    AppendItem(xml, kDiffSoftItem, {kDelete, s.name, s.version, s.installDate, s.license});
  }
  for (const CSoftwareInfo* s : added)
    AppendItem(xml, kDiffSoftItem, {kAdd, s->name, s->version, s->installDate, s->license});
  xml.append("</installedSoft>");
  return 1;
}

// The difference document repeats the current process, service, connection and route lists whole;
// they are not compared with the old ones.
int CAssetXML::DiffProcessInfo(const std::vector<CProcessInfo>& newList) { return AddProcessInfo(newList); }
int CAssetXML::DiffServiceInfo(const std::vector<CServiceInfo>& newList) { return AddServiceInfo(newList); }
int CAssetXML::DiffNetusageInfo(const std::vector<CConnectInfo>& newList) { return AddNetusageInfo(newList); }
int CAssetXML::DiffRouteInfo(const std::vector<CRouteInfo>& newList) { return AddRouteInfo(newList); }

int CAssetXML::ScanNoChangeSoftwareInfo(const CAssetInfo& asset) {
  AddProcessInfo(asset.m_oProcesses);
  AddServiceInfo(asset.m_oServices);
  AddNetusageInfo(asset.m_oConnections);
  AddRouteInfo(asset.m_oRoutes);
  return 0;
}

// ---- reader ----

CAssetInfo& CAssetXMLParser::fromXML(std::string text) {
  // On a load failure the member asset is returned unchanged. On success, packages are appended to
  // it, so a second call adds to the first call's entries.
  if (!LoadXml(text.c_str())) {
    printf("%s: failed to load xml.\n", "CAssetInfo& CAssetXMLParser::fromXML(std::string)");
    return asset;
  }
  softwareFromXML(asset);
  return asset;
}

CAssetInfo& CAssetXMLParser::fromXMLFile(std::string path) {
  if (!LoadXmlFromFile(path.c_str())) {
    printf("%s: failed to load xml file %s\n", "CAssetInfo& CAssetXMLParser::fromXMLFile(std::string)",
           path.c_str());
    return asset;
  }
  softwareFromXML(asset);
  return asset;
}

int CAssetXMLParser::softwareFromXML(CAssetInfo& info) {
  softwareInfoFromXML(info.m_oInstalledSoftWares);
  processInfoFromXML(info.m_oProcesses);
  serviceInfoFromXML(info.m_oServices);
  netusageInfoFromXML(info.m_oConnections);
  return 0;
}

int CAssetXMLParser::softwareInfoFromXML(std::vector<CSoftwareInfo>& softwares) {
  // Walks msg, content, software and installedSoft; a missing level leaves e null, and the later
  // lookups are skipped.
  tinyxml2::XMLElement* e = m_doc.FirstChildElement("msg");
  for (const char* name : {"content", "software", "installedSoft"})
    if (e != nullptr) e = e->FirstChildElement(name);
  if (e == nullptr) {
    m_curElem = nullptr;
    return 0;
  }
  // m_curElem is set to each item in turn before its four GetNodeValue calls, and is null when the
  // loop ends.
  for (m_curElem = e->FirstChildElement("installSoftItem"); m_curElem != nullptr;
       m_curElem = m_curElem->NextSiblingElement("installSoftItem")) {
    CSoftwareInfo s;
    GetNodeValue("name", s.name, 0);
    GetNodeValue("version", s.version, 0);
    GetNodeValue("installDate", s.installDate, 0);
    GetNodeValue("license", s.license, 0);
    softwares.push_back(std::move(s));
  }
  return 0;
}

// These return 0 and leave their lists untouched, so a parsed asset carries only installed
// software.
int CAssetXMLParser::processInfoFromXML(std::vector<CProcessInfo>&) { return 0; }
int CAssetXMLParser::serviceInfoFromXML(std::vector<CServiceInfo>&) { return 0; }
int CAssetXMLParser::netusageInfoFromXML(std::vector<CConnectInfo>&) { return 0; }
