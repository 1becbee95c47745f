// SPDX-License-Identifier: Apache-2.0
// The device policy file, its check values bound to the client id, and the
// white lists, against a scratch root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "DevTestUtil.h"

namespace {

// Tests that a device policy saved on this machine reads back unchanged, and that damaged or
// foreign files fall back as expected. Each test writes the policy file under the scratch root
// through ServerPolicy, inspects its key=value lines with ParseLines and the helpers here, then
// calls ReadBack. The mask check is the MD5, as 32 lowercase hex digits from Md5Hex, of the client
// id followed by the stored mask line, zero-padded to 1025 bytes, so a file read under another
// client id fails its check. Each white list carries its own length and MD5 check, so one bad list
// does not spoil the mask or the other lists. The last tests cover the rules for adding, sorting
// and matching white list items and the hex check text conversion.
std::string Md5Hex(const std::string& data) {
  unsigned char d[16];
  MD5Calc(d, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// Joins the keys in file order, each followed by a comma, so one string comparison checks both
// which keys were written and their order; an empty list gives an empty string.
std::string Keys(const std::vector<std::pair<std::string, std::string>>& lines) {
  std::string keys;
  for (const auto& kv : lines) keys += kv.first + ",";
  return keys;
}

// Starts from an empty string because GetWhiteUsblist appends to its output and puts ';' first
// when the output already holds text.
std::string WhiteText(EUsbDevType type) {
  std::string out;
  g_devManager.GetWhiteUsblist(out, type);
  return out;
}

// Adds file patching and read-back to DevTest; tests share the globals g_devManager, g_szClientId
// and g_szAssetNo, so cases set the ones they rely on before saving.
class DevPolicy : public DevTest {
 public:
  // Rewrites one key's value of the stored file.
  void Patch(const std::string& key, const std::string& value) {
    std::string text;
    // Keeps every key and its order and swaps only the value of key; a key absent from the file is
    // not added, and an empty value leaves the key with nothing after "=".
    for (const auto& kv : ParseLines(Read(kPolicyIni)))
      text += kv.first + "=" + (kv.first == key ? value : kv.second) + "\t\n";
    WriteFile(Rooted(kPolicyIni), text);
  }

 protected:
  // Resets first so white list items added by the save or an earlier read do not linger, leaving
  // memory to hold only what the file yields; msg, when given, receives the note text read back.
  VykDevicePolicyInfo ReadBack(std::string* msg = nullptr) {
    g_devManager.Reset();
    VykDevicePolicyInfo policy;
    std::string m;
    ReadDevicePolicy(policy, m);
    if (msg) *msg = m;
    return policy;
  }
};

TEST_F(DevPolicy, SavedFileReadsBackTheSameOnThisMachine) {
  const DWORD mask = DEV_BIT_REPORT_DEV_INFO | DEV_BIT_DISABLE_USB_STORAGE | DEV_BIT_DISABLE_USB_OTHER |
                     DEV_BIT_DISABLE_BLUETOOTH | DEV_BIT_MON_USB;
  reportUsbEvents = true;
  VykDevicePolicyInfo saved =
      ServerPolicy(mask, {"090c 1000", "0781 5567", "090c 1000"}, {"046d c52b"}, {}, "USB storage is off");
  // The texts follow the lists, sorted without duplicates.
  EXPECT_EQ(saved.strWhiteStorage, "0781 5567;090c 1000");
  EXPECT_EQ(saved.strWhiteOther, "046d c52b");
  EXPECT_EQ(saved.strWhitePhone, "");

  std::string file = Read(kPolicyIni);
  auto lines = ParseLines(file);
  ASSERT_FALSE(lines.empty()) << file;
  // The phone list is empty, so none of its lines are written; only the storage and other lists
  // appear, each as text, length and check.
  EXPECT_EQ(Keys(lines),
            "DeviceMonPolicy,DeviceMonCheck,WhiteUsb,WhiteUsbLength,WhiteUsbCheck,WhiteUsbOther,"
            "WhiteUsbOtherLength,WhiteUsbOtherCheck,DeviceMonDisableMsg,ReportUsbEvents,");
  std::map<std::string, std::string> kv(lines.begin(), lines.end());
  // Binds the encrypted mask to this client id: client id, then the DeviceMonPolicy value, padded
  // with zero bytes to 1025 bytes before hashing.
  std::string block = std::string(g_szClientId) + kv["DeviceMonPolicy"];
  block.resize(1025, '\0');
  EXPECT_EQ(kv["DeviceMonCheck"], Md5Hex(block));
  EXPECT_EQ(kv["WhiteUsb"], "0781 5567;090c 1000");
  // 19 is the byte length of the text: two items of 9 characters plus one ';'.
  EXPECT_EQ(kv["WhiteUsbLength"], "19");
  EXPECT_EQ(kv["WhiteUsbCheck"], Md5Hex("0781 5567;090c 1000"));
  EXPECT_EQ(kv["WhiteUsbOtherCheck"], Md5Hex("046d c52b"));
  EXPECT_EQ(kv["DeviceMonDisableMsg"], "USB storage is off");
  EXPECT_EQ(kv["ReportUsbEvents"], "1");
  char plain[64] = {0};
  int len = sizeof(plain);
  // The stored mask is ciphertext; decrypting it yields the mask as decimal text, and len comes
  // back as that text's length.
  ASSERT_EQ(utl_decrpt(plain, &len, kv["DeviceMonPolicy"].c_str()), 0);
  EXPECT_EQ(std::string(plain, len), std::to_string(mask));
  EXPECT_EQ(FileMode(Rooted(kPolicyIni)), 0644u);

  std::string msg;
  VykDevicePolicyInfo read = ReadBack(&msg);
  EXPECT_EQ(read.dwDeviceDisable, mask);
  EXPECT_EQ(msg, "USB storage is off");
  EXPECT_EQ(read.strWhiteStorage, "0781 5567;090c 1000");
  EXPECT_EQ(read.strWhiteOther, "046d c52b");
  EXPECT_EQ(read.bReportUsbEvents, 1);
  // Each item goes to the front: memory holds the reverse of the file order.
  EXPECT_EQ(WhiteText(E_USB_STOR), "090c 1000;0781 5567");
  EXPECT_EQ(WhiteText(E_USB_OTHER), "046d c52b");
  EXPECT_TRUE(Logged("readDP: Get Dev Policy:" + std::to_string(mask)));
  // The storage bit clears bMonEnabled whatever the monitor bit says.
  EXPECT_EQ(g_vykPolicy.Get().usbPolicy.bMonEnabled, 0);

  // A server that does not ask, or a file of an older agent: off.
  reportUsbEvents = false;
  ServerPolicy(mask, {});
  EXPECT_EQ(Read(kPolicyIni).find("ReportUsbEvents"), std::string::npos);
  EXPECT_EQ(ReadBack().bReportUsbEvents, 0);
  reportUsbEvents = true;
  ServerPolicy(mask, {});
  // Only "1" turns the flag on; another value, here "yes", reads as off.
  Patch("ReportUsbEvents", "yes");
  EXPECT_EQ(ReadBack().bReportUsbEvents, 0);
}

TEST_F(DevPolicy, ClearStorageBitWritesNoStorageListAndKeepsMonitorBit) {
  const DWORD mask = DEV_BIT_REPORT_DEV_INFO | DEV_BIT_MON_USB | DEV_BIT_MON_USB_SP;
  ServerPolicy(mask, {});
  // Without the storage bit no WhiteUsb lines are written at all; only the mask, its check and the
  // note remain.
  EXPECT_EQ(Keys(ParseLines(Read(kPolicyIni))), "DeviceMonPolicy,DeviceMonCheck,DeviceMonDisableMsg,");
  EXPECT_EQ(ReadBack().dwDeviceDisable, mask);
  VykUsbPolicyInfo usb = g_vykPolicy.Get().usbPolicy;
  // These fields hold the raw bit values rather than 1, so they are compared with the bits cast to
  // BOOL.
  EXPECT_EQ(usb.bMonEnabled, static_cast<BOOL>(DEV_BIT_MON_USB));
  EXPECT_EQ(usb.bMonStoragePlug, static_cast<BOOL>(DEV_BIT_MON_USB_SP));
}

// Each case saves a valid phone-blocking policy, damages it, then reads it back. Without an asset
// number the mask falls back to DEV_BIT_REPORT_DEV_INFO alone; with one registered it falls back
// to the report bit plus storage blocking.
TEST_F(DevPolicy, MaskThatFailsFallsBackToTheDefault) {
  struct Case {
    const char* what;
    std::function<void(DevPolicy*)> damage;
    bool assetNo;
    DWORD expect;
    const char* note;  // "" = no note line expected
  };
  const DWORD stor = DEV_BIT_REPORT_DEV_INFO | DEV_BIT_DISABLE_USB_STORAGE;
  const Case cases[] = {
      {"another client id", [](DevPolicy*) { std::strcpy(g_szClientId, "FEDCBA9876543210FEDCBA9876543210"); },
       false, DEV_BIT_REPORT_DEV_INFO, "readDP: Check Policy Failed"},
      {"another client id, registered", [](DevPolicy*) { std::strcpy(g_szClientId, "FEDCBA9876543210FEDCBA9876543210"); },
       true, stor, "readDP: Check Policy Failed"},
      {"no mask line", [](DevPolicy* t) { t->Patch("DeviceMonPolicy", ""); }, true, stor,
       "readDP: Get Policy Failed"},
      {"check of 31 digits", [](DevPolicy* t) { t->Patch("DeviceMonCheck", std::string(31, 'a')); }, false,
       DEV_BIT_REPORT_DEV_INFO, "readDP: Check Policy Failed"},
      {"check of 33 digits", [](DevPolicy* t) { t->Patch("DeviceMonCheck", std::string(33, 'a')); }, false,
       DEV_BIT_REPORT_DEV_INFO, "readDP: Check Policy Failed"},
      {"check of 48 non-hex", [](DevPolicy* t) { t->Patch("DeviceMonCheck", std::string(48, 'z')); }, false,
       DEV_BIT_REPORT_DEV_INFO, "readDP: Check Policy Failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::strcpy(g_szClientId, "0123456789ABCDEF0123456789ABCDEF");
    g_szAssetNo.Clear();
    ServerPolicy(DEV_BIT_DISABLE_USB_PHONE | DEV_BIT_MON_USB, {});
    c.damage(this);
    if (c.assetNo) g_szAssetNo.Set("A-0042");
    // A fresh log per case, named by the case index, so the note looked for can come only from
    // this case's read.
    utl_CreateLog((scratch.dir.path() + "/log-" + std::to_string(&c - cases)).c_str(), 5);
    EXPECT_EQ(ReadBack().dwDeviceDisable, c.expect);
    std::string log = ReadFile(scratch.dir.path() + "/log-" + std::to_string(&c - cases) + "/" +
                               program_invocation_short_name + ".log");
    EXPECT_NE(log.find(c.note), std::string::npos) << log;
  }
  // The check in capitals is still the same 16 bytes.
  std::strcpy(g_szClientId, "0123456789ABCDEF0123456789ABCDEF");
  ServerPolicy(DEV_BIT_DISABLE_USB_PHONE, {});
  // Index 1 is DeviceMonCheck, the second line written.
  std::string check = ParseLines(Read(kPolicyIni))[1].second;
  for (char& ch : check) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
  // The hex parse accepts capitals, so the check still matches and the saved mask is used.
  Patch("DeviceMonCheck", check);
  EXPECT_EQ(ReadBack().dwDeviceDisable, static_cast<DWORD>(DEV_BIT_DISABLE_USB_PHONE));
}

TEST_F(DevPolicy, MissingFileChangesNothing) {
  VykDevicePolicyInfo policy;
  policy.dwDeviceDisable = 0x4242;
  policy.strWhiteStorage = "kept";
  std::string msg = "kept too";
  // No file was ever written, so the read returns false and leaves the policy and msg as they
  // were.
  EXPECT_FALSE(ReadDevicePolicy(policy, msg));
  EXPECT_EQ(policy.dwDeviceDisable, 0x4242u);
  EXPECT_EQ(policy.strWhiteStorage, "kept");
  EXPECT_EQ(msg, "kept too");
}

TEST_F(DevPolicy, WhiteListThatFailsItsCheckStaysEmptyWithItsText) {
  const DWORD mask = DEV_BIT_DISABLE_USB_STORAGE | DEV_BIT_DISABLE_USB_OTHER;
  struct Case {
    const char* what;
    const char* key;
    std::string value;
  } cases[] = {
      {"one byte of the list changed", "WhiteUsb", "0781 5568;090c 1000"},
      {"check of 31 digits", "WhiteUsbCheck", Md5Hex("0781 5567;090c 1000").substr(1)},
      {"check missing", "WhiteUsbCheck", ""},
      {"length 0", "WhiteUsbLength", "0"},
  };
  // Each case breaks only the storage list's text, check or length; the other list has its own
  // check and must still load.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerPolicy(mask, {"0781 5567", "090c 1000"}, {"046d c52b"});
    Patch(c.key, c.value);
    VykDevicePolicyInfo read = ReadBack();
    EXPECT_EQ(read.dwDeviceDisable, mask);
    EXPECT_EQ(WhiteText(E_USB_STOR), "");
    // No text without its list: the same list from the server must count
    // as a change, or white-listed sticks would stay blocked.
    EXPECT_EQ(read.strWhiteStorage, "");
    EXPECT_EQ(read.strWhiteOther, "046d c52b");
    EXPECT_EQ(WhiteText(E_USB_OTHER), "046d c52b");
  }
  // The logged note names the list whose check failed.
  EXPECT_TRUE(Logged("[LoadWhiteList]E_USB_STOR md5_check error"));
}

TEST_F(DevPolicy, WarningTextStaysOnItsLineAndIsCutOnReadAt520) {
  // Newline, carriage return and tab in the note each become a space, so the text stays on one
  // line and cannot start a key line such as WhiteUsb=.
  ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {}, {}, {}, "line one\nWhiteUsb=ffff ffff\r\tend");
  auto lines = ParseLines(Read(kPolicyIni));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), std::make_pair(std::string("DeviceMonDisableMsg"),
                                         std::string("line one WhiteUsb=ffff ffff  end")));
  // The WhiteUsb text inside the note did not become a storage list.
  EXPECT_EQ(ReadBack().strWhiteStorage, "");
  EXPECT_EQ(WhiteText(E_USB_STOR), "");

  ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {}, {}, {}, std::string(600, 'x'));
  std::string msg;
  // A 600-character note is read back cut to 520 characters, and the cut is logged.
  ReadBack(&msg);
  EXPECT_EQ(msg, std::string(520, 'x'));
  EXPECT_TRUE(Logged("cut to 520"));
}

TEST_F(DevPolicy, UnwritableFileStillFillsTheTexts) {
  // Removing the directory makes the file create fail; the texts are still filled from the lists
  // in memory and the save returns false.
  std::filesystem::remove_all(Rooted("/etc/Vyk"));
  g_devManager.AddWhiteUsbStorage("0781", "5567");
  VykDevicePolicyInfo policy;
  policy.dwDeviceDisable = DEV_BIT_DISABLE_USB_STORAGE;
  EXPECT_FALSE(SaveDevicePolicy(policy, "m"));
  EXPECT_EQ(policy.strWhiteStorage, "0781 5567");
  EXPECT_TRUE(Logged("[SaveDevicePolicy] create file failed"));
}

TEST_F(DevPolicy, FileIsReplacedNotWrittenThroughALink) {
  std::string target = scratch.dir.file("elsewhere");
  WriteFile(target, "untouched");
  // A link at the policy path is replaced by a regular file of mode 0644, and the link target
  // keeps its content.
  ASSERT_EQ(symlink(target.c_str(), Rooted(kPolicyIni).c_str()), 0);
  ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {"0781 5567"});
  EXPECT_EQ(ReadFile(target), "untouched");
  struct stat st;
  ASSERT_EQ(lstat(Rooted(kPolicyIni).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(DevPolicy, CipherFailureLeavesOutTheMaskLines) {
  ScratchDir empty;
  setenv("VYK_INSTALL_DIR", empty.path().c_str(), 1);  // no TEXT_CIPHER_KEY
  // With no cipher key found the encryption fails, so the mask and check lines are left out while
  // the list and note lines are still written.
  ServerPolicy(DEV_BIT_DISABLE_USB_STORAGE, {"0781 5567"});
  EXPECT_TRUE(Logged("saveDP: encrypt-DevPolicy failed with InnErr "));
  EXPECT_EQ(Keys(ParseLines(Read(kPolicyIni))), "WhiteUsb,WhiteUsbLength,WhiteUsbCheck,DeviceMonDisableMsg,");
  // With an asset number set, the missing mask falls back to report plus storage blocking, as in
  // the fallback cases.
  g_szAssetNo.Set("A-1");
  VykDevicePolicyInfo read = ReadBack();
  EXPECT_EQ(read.dwDeviceDisable, static_cast<DWORD>(DEV_BIT_REPORT_DEV_INFO | DEV_BIT_DISABLE_USB_STORAGE));
  EXPECT_TRUE(Logged("readDP: Get Policy Failed"));
  // The storage list has its own check and still loads.
  EXPECT_EQ(WhiteText(E_USB_STOR), "0781 5567");
}

TEST_F(DevPolicy, WhiteListIdsAreOneToFourHexDigits) {
  const struct {
    const char* vid;
    const char* pid;
    bool added;
  } cases[] = {
      {"0781", "5567", true}, {"90C", "a", true},   {"", "5567", false},   {"0781", "", false},
      {" 781", "5567", false}, {"07;1", "5567", false}, {"0781", "5=67", false}, {"07810", "5567", false},
      {"xyz1", "5567", false},
  };
  // One to four hex digits, in either case, are accepted; empty ids, a space, ';', '=', five
  // digits or non-hex are refused and leave the list empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vid) + ":" + c.pid);
    g_devManager.ClearWhiteUsbPolicy(E_USB_OTHER);
    EXPECT_EQ(g_devManager.AddWhiteUsbItem(c.vid, c.pid, E_USB_OTHER), c.added ? TRUE : FALSE);
    EXPECT_EQ(WhiteText(E_USB_OTHER), c.added ? std::string(c.vid) + " " + c.pid : "");
  }
  EXPECT_TRUE(Logged("[AddWhiteUsbItem]refused vid/pid<07;1:5567>"));

  const struct {
    const char* text;
    bool added;
  } one[] = {{"0781 5567", true}, {"0781", false}, {"0781 ", false}, {"0781 55 67", false}, {" 5567", false}};
  for (const auto& c : one) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(g_devManager.AddWhiteUsbItem(c.text, E_USB_PHONE), c.added ? TRUE : FALSE);
  }
  EXPECT_FALSE(g_devManager.AddWhiteUsbItem(nullptr, E_USB_PHONE));
  EXPECT_FALSE(g_devManager.AddWhiteUsbItem("0781", nullptr, E_USB_PHONE));
  // Null arguments and a type outside the enum are refused and leave the phone list alone, which
  // keeps only the item added above.
  EXPECT_FALSE(g_devManager.AddWhiteUsbItem("0781", "5567", static_cast<EUsbDevType>(7)));
  EXPECT_EQ(WhiteText(E_USB_PHONE), "0781 5567");
}

TEST_F(DevPolicy, UniqueSortsAndKeepsEntriesThatDifferInCase) {
  for (const char* vid : {"090c", "0781", "090C", "090c"}) g_devManager.AddWhiteUsbStorage(vid, "1000");
  // The exact duplicate of "090c" is dropped, while "090C" stays as its own entry and sorts before
  // the lowercase form in byte order.
  g_devManager.UniqueWhiteUsbID(E_USB_STOR);
  EXPECT_EQ(WhiteText(E_USB_STOR), "0781 1000;090C 1000;090c 1000");
  // The output is appended to, with ";" when it holds text already.
  std::string out = "x";
  g_devManager.GetWhiteUsblist(out, E_USB_STOR);
  EXPECT_EQ(out, "x;0781 1000;090C 1000;090c 1000");
  out = "y";
  // An unknown type leaves the output unchanged.
  g_devManager.GetWhiteUsblist(out, static_cast<EUsbDevType>(5));
  EXPECT_EQ(out, "y");
}

TEST_F(DevPolicy, WhiteListMatchIgnoresLetterCase) {
  g_devManager.AddWhiteUsbStorage("090C", "10AB");
  _SDeviceInfo dev;
  dev.strVid = "090c";
  dev.strPid = "10ab";
  // The second argument selects the list; only 1 finds the item added through AddWhiteUsbStorage,
  // and the comparison ignores letter case.
  EXPECT_TRUE(g_devManager.IsInWhiteUsbItem(dev, 1));
  EXPECT_FALSE(g_devManager.IsInWhiteUsbItem(dev, 2));
  EXPECT_FALSE(g_devManager.IsInWhiteUsbItem(dev, 0));
  dev.strPid = "10ac";
  EXPECT_FALSE(g_devManager.IsInWhiteUsbItem(dev, 1));
}

// Sixteen bytes become 32 lowercase hex digits plus a terminator. The reverse parse accepts only
// exactly 32 hex digits, so empty, 31 or 33 digits, a space, a non-hex letter and null all fail.
TEST(CheckText, ExactlyThirtyTwoHexDigits) {
  unsigned char bytes[16];
  const unsigned char in[16] = {0x00, 0x01, 0xab, 0xff, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7f, 0x80};
  char text[33];
  convertUnCharToStr(text, in, 16);
  EXPECT_STREQ(text, "0001abff100000000000000000007f80");
  ASSERT_TRUE(convertStrToUnChar(text, bytes));
  EXPECT_EQ(memcmp(bytes, in, 16), 0);
  for (const char* bad : {"", "0001abff100000000000000000007f8", "0001abff100000000000000000007f800",
                          "0001abff10000000000000000000 f80", "g001abff100000000000000000007f80"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(convertStrToUnChar(bad, bytes));
  }
  EXPECT_FALSE(convertStrToUnChar(nullptr, bytes));
}

}  // namespace
