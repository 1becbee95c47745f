// SPDX-License-Identifier: Apache-2.0
// The signed customization file TavroCustom.xml.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include <tinyxml2.h>

#include "TavroUtility.h"

namespace {

const char* const kTag = "VykaUtil";
// The root element's name and the only version attribute value accepted; the version also opens
// the signed text.
const char* const kRoot = "TavroCustom";
const char* const kVersion = "1";

// The six signed fields as their element text, in signing order.
struct CustomText {
  std::string areaKey, productName, ip, port, usbDefault;
};

// One "name=value" line per field after the version line. CheckValues refuses control characters
// in the product name, and the other fields are numbers or a dotted address, so no value can add a
// line. Example start: "version=1\nulAreaKey=3\n".
std::string Canonical(const CustomText& t) {
  return std::string("version=") + kVersion + "\nulAreaKey=" + t.areaKey + "\nstrProductName=" + t.productName +
         "\nstrIP=" + t.ip + "\nstrPort=" + t.port + "\ndwUsbDefault=" + t.usbDefault + "\n";
}

// HMAC-SHA256 of the canonical text as 64 lower-case hex digits; "" when the
// signing key is not configured.
std::string Sign(const CustomText& t) {
  // Without this key, both verifying and writing fail with CUS_ERR_KEY.
  std::string key = utl_GetSharedSetting("CUSTOM_SIGN_KEY");
  if (key.empty()) return std::string();
  std::string data = Canonical(t);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac, &macLen) == nullptr)
    return std::string();
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  // Hex-encodes macLen bytes, 32 for SHA-256, giving 64 lower-case digits.
  for (unsigned int i = 0; i < macLen; ++i) {
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 0x0F];
  }
  return hex;
}

bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long* out) {
  // The first character must be a digit, because strtoul would otherwise accept leading blanks, a
  // '+' or a '-' (which wraps to a huge value); leading zeros pass, so "007" reads as 7.
  if (text.empty() || text[0] < '0' || text[0] > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(text.c_str(), &end, 10);
  // Trailing text, overflow or a value above max fails: "300" with max 255 is refused.
  if (*end != '\0' || errno == ERANGE || v > max) return false;
  *out = v;
  return true;
}

// Only bytes below 0x20 and DEL count, so UTF-8 letters (0x80 and up) are allowed.
bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Checks the values and converts them; errText names the bad field.
int CheckValues(const CustomText& t, CommonCustomInfo* common, VYKOptionsInfo* opts, std::string* errText) {
  unsigned long area = 0, port = 0, usb = 0;
  struct in_addr addr;
  const char* bad = nullptr;
  // Fields are checked in this order, and only the first bad one is reported.
  if (!ParseUnsigned(t.areaKey, 255, &area)) bad = "ulAreaKey must be a number from 0 to 255";
  else if (HasControl(t.productName)) bad = "strProductName may not hold control characters";
  else if (inet_pton(AF_INET, t.ip.c_str(), &addr) != 1) bad = "strIP must be a dotted IPv4 address";
  else if (!ParseUnsigned(t.port, 65535, &port) || port == 0) bad = "strPort must be a number from 1 to 65535";
  // The agent keeps it in a 16-bit word, where a larger number would wrap
  // (65536 would read as "off").
  else if (!ParseUnsigned(t.usbDefault, 65535, &usb)) bad = "dwUsbDefault must be a number from 0 to 65535";
  if (bad != nullptr) {
    if (errText) *errText = bad;
    return CUS_ERR_FIELD;
  }
  // The outputs are written only when every field has passed; either may be null to validate
  // alone, as WriteCustom does.
  if (common) {
    common->ulAreaKey = static_cast<BYTE>(area);
    common->strProductName = t.productName;
  }
  if (opts) {
    opts->strIP = t.ip;
    opts->strPort = t.port;
    opts->dwUsbDefault = usb;
  }
  return CUS_OK;
}

bool ChildText(const tinyxml2::XMLElement* parent, const char* name, std::string* out) {
  // A missing parent (an absent section) counts as a missing child; an empty element yields "" and
  // true.
  const tinyxml2::XMLElement* e = parent ? parent->FirstChildElement(name) : nullptr;
  if (e == nullptr) return false;
  const char* text = e->GetText();
  std::string s = text ? text : "";
  // Trims blanks at both ends, so "<strPort> 80\n</strPort>" reads as "80"; an all-blank element
  // gives "".
  size_t b = s.find_first_not_of(" \t\r\n");
  size_t en = s.find_last_not_of(" \t\r\n");
  *out = b == std::string::npos ? std::string() : s.substr(b, en - b + 1);
  return true;
}

// Numeric fields are printed in plain decimal, so the text signed on writing is what a later read
// finds in the elements.
CustomText FromRecords(const CommonCustomInfo& common, const VYKOptionsInfo& opts) {
  CustomText t;
  t.areaKey = std::to_string(static_cast<unsigned>(common.ulAreaKey));
  t.productName = common.strProductName;
  t.ip = opts.strIP;
  t.port = opts.strPort;
  t.usbDefault = std::to_string(opts.dwUsbDefault);
  return t;
}

// Loaded records. Each load gets a new common record that is never freed, so
// a pointer handed out by utl_LoadComnCusInfo stays valid.
std::mutex s_cusLock;
// std::list never moves its elements on push_back, which keeps pointers to earlier records valid.
std::list<CommonCustomInfo> s_commons;
VYKOptionsInfo s_opts;
bool s_loaded = false;

std::string InstallCustomPath() { return std::string(utl_GetInstallDir()) + "/TavroCustom.xml"; }

}  // namespace

namespace {

int ReadCustom(const char* path, bool verify, CommonCustomInfo* common, VYKOptionsInfo* opts, std::string& err) {
  if (path == nullptr || *path == '\0') {
    err = "no customization file given";
    return CUS_ERR_OPEN;
  }
  tinyxml2::XMLDocument doc;
  tinyxml2::XMLError xe = doc.LoadFile(path);
  // A missing or unreadable file maps to CUS_ERR_OPEN; any other parse failure is CUS_ERR_XML.
  if (xe == tinyxml2::XML_ERROR_FILE_NOT_FOUND || xe == tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED ||
      xe == tinyxml2::XML_ERROR_FILE_READ_ERROR) {
    err = std::string("cannot read ") + path + ", " + strerror(errno);
    return CUS_ERR_OPEN;
  }
  if (xe != tinyxml2::XML_SUCCESS) {
    err = std::string(path) + " is not well-formed XML: " + (doc.ErrorStr() ? doc.ErrorStr() : "");
    return CUS_ERR_XML;
  }
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr || strcmp(root->Name(), kRoot) != 0) {
    err = std::string(path) + ": the root element is not " + kRoot;
    return CUS_ERR_XML;
  }
  const char* version = root->Attribute("version");
  if (version == nullptr || strcmp(version, kVersion) != 0) {
    err = std::string(path) + ": unsupported version " + (version ? version : "(none)");
    return CUS_ERR_XML;
  }
  const tinyxml2::XMLElement* c = root->FirstChildElement("CommonCustomInfo");
  const tinyxml2::XMLElement* v = root->FirstChildElement("VYKOptionsInfo");
  CustomText t;
  const char* missing = nullptr;
  // Each element is looked up once, and the first missing one in this order is reported.
  if (!ChildText(c, "ulAreaKey", &t.areaKey)) missing = "CommonCustomInfo/ulAreaKey";
  else if (!ChildText(c, "strProductName", &t.productName)) missing = "CommonCustomInfo/strProductName";
  else if (!ChildText(v, "strIP", &t.ip)) missing = "VYKOptionsInfo/strIP";
  else if (!ChildText(v, "strPort", &t.port)) missing = "VYKOptionsInfo/strPort";
  else if (!ChildText(v, "dwUsbDefault", &t.usbDefault)) missing = "VYKOptionsInfo/dwUsbDefault";
  if (missing != nullptr) {
    err = std::string(path) + ": element " + missing + " missing";
    return CUS_ERR_FIELD;
  }
  CommonCustomInfo cc;
  VYKOptionsInfo oo;
  // Values are checked before the signature, so an unsigned file with a bad value reports the bad
  // value.
  int rc = CheckValues(t, &cc, &oo, &err);
  if (rc != CUS_OK) {
    err = std::string(path) + ": " + err;
    return rc;
  }
  if (verify) {
    std::string sig;
    if (!ChildText(root, "Signature", &sig)) {
      err = std::string(path) + " is not signed";
      return CUS_ERR_NO_SIGN;
    }
    // The signature is recomputed over the trimmed element text, not over reconverted numbers, so
    // a signed "007" must stay "007".
    std::string expected = Sign(t);
    if (expected.empty()) {
      err = "CUSTOM_SIGN_KEY is missing from the shared settings";
      return CUS_ERR_KEY;
    }
    // Lower-casing accepts the signature in either case; the length check comes first because
    // CRYPTO_memcmp needs equal sizes.
    for (char& ch : sig) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    if (sig.size() != expected.size() || CRYPTO_memcmp(sig.data(), expected.data(), sig.size()) != 0) {
      err = std::string(path) + ": signature mismatch, the file is damaged or was edited by hand "
                                "(re-sign it with vyk-custom)";
      return CUS_ERR_SIGN;
    }
  }
  // The caller's records change only on full success.
  if (common) *common = cc;
  if (opts) *opts = oo;
  return CUS_OK;
}

int WriteCustom(const char* path, const CommonCustomInfo& common, const VYKOptionsInfo& opts, std::string& err) {
  if (path == nullptr || *path == '\0') {
    err = "no customization file given";
    return CUS_ERR_WRITE;
  }
  CustomText t = FromRecords(common, opts);
  // Validation only: the null outputs keep CheckValues from converting anything.
  int rc = CheckValues(t, nullptr, nullptr, &err);
  if (rc != CUS_OK) return rc;
  std::string sig = Sign(t);
  if (sig.empty()) {
    err = "CUSTOM_SIGN_KEY is missing from the shared settings";
    return CUS_ERR_KEY;
  }

  tinyxml2::XMLDocument doc;
  doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\""));
  tinyxml2::XMLElement* root = doc.NewElement(kRoot);
  root->SetAttribute("version", kVersion);
  doc.InsertEndChild(root);
  tinyxml2::XMLElement* c = root->InsertNewChildElement("CommonCustomInfo");
  c->InsertNewChildElement("ulAreaKey")->SetText(t.areaKey.c_str());
  c->InsertNewChildElement("strProductName")->SetText(t.productName.c_str());
  tinyxml2::XMLElement* v = root->InsertNewChildElement("VYKOptionsInfo");
  v->InsertNewChildElement("strIP")->SetText(t.ip.c_str());
  v->InsertNewChildElement("strPort")->SetText(t.port.c_str());
  v->InsertNewChildElement("dwUsbDefault")->SetText(t.usbDefault.c_str());
  tinyxml2::XMLElement* s = root->InsertNewChildElement("Signature");
  s->SetAttribute("alg", "HMAC-SHA256");
  s->SetText(sig.c_str());
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  // CStrSize counts the trailing NUL, hence the minus one.
  std::string text(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));

  // A crash half-way must leave the old file, never a half-written one.
  std::string tmp = std::string(path) + ".XXXXXX";
  // The temporary file lives beside the target, so rename replaces the target atomically on the
  // same file system; mkstemp fills in the six X characters.
  int fd = mkstemp(&tmp[0]);
  if (fd < 0) {
    err = std::string("cannot create a file beside ") + path + ", " + strerror(errno);
    return CUS_ERR_WRITE;
  }
  // mkstemp creates the file as 0600, so it is widened to 0644 before any content is written.
  bool ok = fchmod(fd, 0644) == 0;
  for (size_t off = 0; ok && off < text.size();) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure so the loop cannot spin; EINTR retries without
    // advancing.
    ok = n > 0;
    if (ok) off += static_cast<size_t>(n);
  }
  // fsync runs before rename, so the new name never points at data not yet on disk.
  ok = ok && fsync(fd) == 0;
  // errno is saved before close, whose outcome may change it; close runs even when ok is already
  // false.
  int saved = errno;
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    // Any failure removes the temporary file and leaves the old file in place.
    unlink(tmp.c_str());
    err = std::string("cannot write ") + path + ", " + strerror(saved);
    return CUS_ERR_WRITE;
  }
  return CUS_OK;
}

}  // namespace

int utl_ReadCustomFile(const char* path, bool verify, CommonCustomInfo* common, VYKOptionsInfo* opts,
                       std::string* errText) {
  std::string err;
  int rc = ReadCustom(path, verify, common, opts, err);
  if (errText) *errText = err;
  return rc;
}

int utl_WriteCustomFile(const char* path, const CommonCustomInfo& common, const VYKOptionsInfo& opts,
                        std::string* errText) {
  std::string err;
  int rc = WriteCustom(path, common, opts, err);
  if (errText) *errText = err;
  return rc;
}

// Reads the installed file with signature checking. On success it appends a fresh common record
// and replaces the options, so pointers from earlier loads remain valid. Returns 1 or 0, with the
// CUS code in *err.
int utl_InitVerifyAndLoad(int* err) {
  std::string path = InstallCustomPath();
  CommonCustomInfo common;
  VYKOptionsInfo opts;
  std::string errText;
  int rc = utl_ReadCustomFile(path.c_str(), true, &common, &opts, &errText);
  if (err) *err = rc;
  if (rc != CUS_OK) {
    tavro::log(kTag, 1, "utl_InitVerifyAndLoad: %s.", errText.c_str());
    return 0;
  }
  // The lock is taken only after the file has been read, so file I/O never holds it.
  std::lock_guard<std::mutex> guard(s_cusLock);
  s_commons.push_back(common);
  s_opts = opts;
  s_loaded = true;
  tavro::log(kTag, 4, "utl_InitVerifyAndLoad: %s verified, server %s:%s.", path.c_str(), opts.strIP.c_str(),
             opts.strPort.c_str());
  return 1;
}

namespace {

bool EnsureLoaded() {
  {
    std::lock_guard<std::mutex> guard(s_cusLock);
    if (s_loaded) return true;
  }
  // The lock is dropped before loading because utl_InitVerifyAndLoad takes it and std::mutex is
  // not recursive; two threads may therefore both load, each appending a record.
  int err = 0;
  return utl_InitVerifyAndLoad(&err) != 0;
}

}  // namespace

int utl_LoadComnCusInfo(CommonCustomInfo** info) {
  if (info == nullptr || !EnsureLoaded()) return 0;
  // Points at the newest record, which stays valid for the life of the process because records are
  // never removed.
  std::lock_guard<std::mutex> guard(s_cusLock);
  *info = &s_commons.back();
  return 1;
}

// Copies the options, so later loads do not change the caller's copy.
int utl_LoadVYKCusInfo(VYKOptionsInfo* info) {
  if (info == nullptr || !EnsureLoaded()) return 0;
  std::lock_guard<std::mutex> guard(s_cusLock);
  *info = s_opts;
  return 1;
}
