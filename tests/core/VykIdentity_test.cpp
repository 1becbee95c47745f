// SPDX-License-Identifier: Apache-2.0
// Client id, asset number, server entry, host id and the settings file,
// against a scratch root and installation tree.
#include <gtest/gtest.h>
#include <grp.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include "CoreTestUtil.h"
#include "RootedPath.h"
#include "ShellRunner.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykIdentity.h"

namespace {

// Enciphers into a zeroed 512-byte buffer and returns it as a NUL-terminated string.
std::string Encipher(const std::string& plain) {
  char out[512] = {0};
  EXPECT_EQ(utl_encrpt(out, sizeof(out), plain.c_str(), static_cast<int>(plain.size())), 0);
  return out;
}

// len goes in as the buffer size and comes back as the plain length; a negative length is read as
// empty.
std::string Decipher(const std::string& text) {
  char out[512] = {0};
  int len = sizeof(out);
  EXPECT_EQ(utl_decrpt(out, &len, text.c_str()), 0) << text;
  return std::string(out, len > 0 ? len : 0);
}

class Identity : public ::testing::Test {
 protected:
  // Every test gets a fresh scratch root and installation tree, a recording shell runner, an
  // existing settings directory and cleared identity globals; TearDown puts the hooks and
  // environment back.
  void SetUp() override {
    setenv("VYK_INSTALL_DIR", scratch.install.c_str(), 1);
    vyk::SetRootDir(scratch.root);
    // The runner only records commands and returns 0; "mkdir -p" of the settings directory is the
    // one command it carries out. The mutex guards the list in case commands arrive from several
    // threads.
    vyk::SetShellRunner([this](const std::string& cmd) {
      std::lock_guard<std::mutex> guard(cmdLock);
      commands.push_back(cmd);
      if (cmd == "mkdir -p " + vyk::ShellPath("/etc/Vyk"))
        std::filesystem::create_directories(scratch.root + "/etc/Vyk");
      return 0;
    });
    std::filesystem::create_directories(scratch.root + "/etc/Vyk");
    memset(g_szClientId, 0, sizeof(g_szClientId));
    memset(g_szHostId, 0, sizeof(g_szHostId));
    g_szAssetNo.Clear();
    g_szCryptAssetNo.Clear();
    g_eAssetRegStatus = ARS_NO_REG;
    g_vykEntry.reset();
  }
  void TearDown() override {
    vyk::SetShellRunner(nullptr);
    SetNetIfSource(nullptr);
    vyk::SetRootDir("");
    unsetenv("VYK_INSTALL_DIR");
  }
  std::string InfoPath() const { return scratch.root + "/etc/Vyk/vykInfo.conf"; }
  // Counts every entry of the settings directory, so a temporary left beside the file shows up as
  // a second entry.
  size_t SettingsDirEntries() const {
    auto it = std::filesystem::directory_iterator(scratch.root + "/etc/Vyk");
    return static_cast<size_t>(std::distance(begin(it), end(it)));
  }
  std::string ClientIdPath() const { return scratch.root + "/etc/Vyk/vykClientId.conf"; }

  ScratchInstall scratch;
  std::mutex cmdLock;
  std::vector<std::string> commands;
};

TEST_F(Identity, ClientIdGeneratedOnceAndKept) {
  // Removing /etc makes GetClientId create the directory, which must come as exactly one "mkdir
  // -p" through the runner.
  std::filesystem::remove_all(scratch.root + "/etc");
  ASSERT_TRUE(GetClientId());
  const std::string id = g_szClientId;
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << id;
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0], "mkdir -p " + scratch.root + "/etc/Vyk");
  // The id file holds one "ClientId=<id>\t\n" line and is readable by its owner only.
  EXPECT_EQ(ReadFile(ClientIdPath()), "ClientId=" + id + "\t\n");
  EXPECT_EQ(FileMode(ClientIdPath()), 0600u);

  // A second start reads it back and generates nothing.
  memset(g_szClientId, 0, sizeof(g_szClientId));
  // A second start reads the id back: same id, no new command, file unchanged.
  GetClientId();
  EXPECT_EQ(std::string(g_szClientId), id);
  EXPECT_EQ(commands.size(), 1u);
  EXPECT_EQ(ReadFile(ClientIdPath()), "ClientId=" + id + "\t\n");
}

TEST_F(Identity, EmptyOrInvalidClientIdIsRegenerated) {
  // Regenerated cases: an empty value, a non-hex character ('G'), a value too short, and a file
  // without the key.
  for (const char* file : {"ClientId=\t\n", "ClientId=0123456789abcdef0123456789ABCDEG\t\n",
                           "ClientId=0123\t\n", "Other=1\t\n"}) {
    WriteFile(ClientIdPath(), file);
    ASSERT_TRUE(GetClientId()) << file;
    const std::string id = g_szClientId;
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{32}"))) << file;
    EXPECT_EQ(ReadFile(ClientIdPath()), "ClientId=" + id + "\t\n");
  }
  // A valid id in lower case is kept as it is.
  WriteFile(ClientIdPath(), "ClientId=0123456789abcdef0123456789abcdef\t\n");
  ASSERT_TRUE(GetClientId());
  EXPECT_STREQ(g_szClientId, "0123456789abcdef0123456789abcdef");
}

// A client-id file that is there but cannot be read, or is not a plain file
// of root's, keeps the machine's identity: start-up stops, nothing is made
// or written, and no link is followed.
TEST_F(Identity, ClientIdFileThatCannotBeReadStopsStartUp) {
  // kept is planted under another owner and must survive unchanged, as must the link's target
  // other.
  const std::string kept = "ClientId=00112233445566778899AABBCCDDEEFF\t\n";
  const std::string other = scratch.root + "/other.conf";
  WriteFile(other, "ClientId=FFEEDDCCBBAA99887766554433221100\t\n");
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"link", [&](const std::string& p) { ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0); }},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
      {"another owner's file", [&](const std::string& p) {
         WriteFile(p, kept);
         // Gives the file an owner other than the test's, so it is refused like the other plants.
         ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(ClientIdPath());
    c.plant(ClientIdPath());
    memset(g_szClientId, 0, sizeof(g_szClientId));
    testing::internal::CaptureStderr();  // level-1 lines before the log is open
    EXPECT_FALSE(GetClientId()) << c.what;
    const std::string said = testing::internal::GetCapturedStderr();
    // The refusal names the path, and start-up stops with the id still empty and no command run.
    EXPECT_NE(said.find("refused " + ClientIdPath()), std::string::npos) << c.what << said;
    EXPECT_NE(said.find("start-up stops"), std::string::npos) << c.what << said;
    EXPECT_STREQ(g_szClientId, "") << c.what;
    EXPECT_TRUE(commands.empty()) << c.what;
  }
  EXPECT_EQ(ReadFile(other), "ClientId=FFEEDDCCBBAA99887766554433221100\t\n");
  EXPECT_EQ(ReadFile(ClientIdPath()), kept);
}

// vykInfo.conf planted as a FIFO, a link or a directory: read as absent
// (never blocking, never through the link), and the refusal is logged.
TEST_F(Identity, PlantedInfoFileIsRefusedWithoutBlocking) {
  const std::string other = scratch.root + "/other.conf";
  // The link target holds a readable asset number and port 7777; neither may reach the globals.
  WriteFile(other, "AssetNo=" + Encipher("STOLEN-1") + "\t\nProxyPort=" + Encipher("7777") + "\t\n");
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(other.c_str(), p.c_str()), 0); }},
      {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(InfoPath());
    c.plant(InfoPath());
    testing::internal::CaptureStderr();
    InitAssetNo();
    // A refused info file is read as absent, so InitVykEntry still succeeds, falling back as it
    // would with no file.
    EXPECT_TRUE(InitVykEntry());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("refused " + InfoPath() + ": " + c.what), std::string::npos) << said;
    EXPECT_EQ(g_szAssetNo.Get(), "") << c.what;
    EXPECT_NE(g_vykEntry.usProxyPort.load(), 7777) << c.what;
  }
}

TEST_F(Identity, GuidNeedsRoomForTheNul) {
  char buf[33];
  int size = 32;
  UINT err = 0;
  // A 32-byte size leaves no room for the NUL after 32 characters: the call fails with
  // ER_INVALID_LEN and sets size to the 33 it needs.
  EXPECT_FALSE(GetGUID_32(buf, size, err));
  EXPECT_EQ(err, static_cast<UINT>(ER_INVALID_LEN));
  EXPECT_EQ(size, 33);
}

TEST_F(Identity, SettingsRoundTripAndFormat) {
  g_szCryptAssetNo.Set(Encipher("PC-00017"));
  g_vykEntry.usProxyPort = 9100;
  g_vykEntry.ulProxyIpV4 = 0xC0A80A05UL;  // 192.168.10.5
  g_dwOnlineUnReqInterVal = 30;
  g_bTotalAssetReported = 1;
  g_iAssetReportInterval = 7;
  g_assetLastReportTime = 1700000000;
  // SaveCfgFile writes every value held in the globals to vykInfo.conf.
  SaveCfgFile();

  auto lines = ParseLines(ReadFile(InfoPath()));
  const char* keys[] = {"AssetNo",     "ProxyPort",   "ProxyIP",       "RegRemindInterval", "TotalAssetReported",
                        "ReportDays",  "ReportStamp", "QirServerIp",   "QirServerPort",     "SentAtAccepted",
                        "SentAt"};
  // Eleven "key=value\t" lines in fixed order; ParseLines gives an empty list if any line breaks
  // that form.
  ASSERT_EQ(lines.size(), 11u) << ReadFile(InfoPath());
  for (size_t i = 0; i < 11; ++i) EXPECT_EQ(lines[i].first, keys[i]);
  // ProxyPort and ProxyIP are stored enciphered; the address is written as the decimal of
  // 0xC0A80A05, 3232238085.
  EXPECT_EQ(Decipher(lines[1].second), "9100");
  EXPECT_EQ(Decipher(lines[2].second), "3232238085");
  EXPECT_EQ(lines[3].second, "30");
  EXPECT_EQ(lines[4].second, "1");
  EXPECT_EQ(lines[5].second, "7");
  EXPECT_EQ(lines[6].second, "1700000000");
  // The QirServer lines are empty, SentAtAccepted is 0 and SentAt is "0.0" when nothing has set
  // them.
  EXPECT_EQ(lines[7].second, "");
  EXPECT_EQ(lines[8].second, "");
  EXPECT_EQ(lines[9].second, "0");
  EXPECT_EQ(lines[10].second, "0.0");
  EXPECT_EQ(FileMode(InfoPath()), 0600u);

  g_szCryptAssetNo.Clear();
  g_vykEntry.reset();
  // Reloading from the file alone: the asset number is deciphered and registration counts as done.
  InitAssetNo();
  EXPECT_EQ(g_szAssetNo.Get(), "PC-00017");
  EXPECT_EQ(g_eAssetRegStatus.load(), ARS_DONE);
  EXPECT_TRUE(IsAssetRegDone());
  EXPECT_TRUE(InitVykEntry());
  EXPECT_EQ(g_vykEntry.usProxyPort.load(), 9100);
  EXPECT_EQ(g_vykEntry.ulProxyIpV4.load(), 0xC0A80A05UL);

  // Nothing left behind by the atomic replacement.
  EXPECT_EQ(SettingsDirEntries(), 1u);
}

// The first cipher form XORed every value with SHA-256(key || counter BE),
// as upper-case hex; built here independently of the agent's code.
std::string OldForm(const std::string& plain) {
  // The key comes from the shared settings, so the test needs the copied installation tree. One
  // 32-byte SHA-256 block covers 32 plain bytes; block n hashes the key followed by n as four
  // big-endian bytes. The 32-character asset number uses block 0 alone and becomes 64 hex digits;
  // "9100" becomes 8.
  const std::string key = utl_GetSharedSetting("TEXT_CIPHER_KEY");
  std::string out;
  unsigned char block[32];
  for (size_t i = 0; i < plain.size(); ++i) {
    if (i % 32 == 0) {
      std::string msg = key;
      const uint32_t n = static_cast<uint32_t>(i / 32);
      for (int b = 3; b >= 0; --b) msg += static_cast<char>(n >> (8 * b));
      SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), block);
    }
    char hex[3];
    snprintf(hex, sizeof(hex), "%02X", static_cast<unsigned char>(plain[i]) ^ block[i % 32]);
    out += hex;
  }
  return out;
}

// Values an older agent stored are read once and written back in the
// current form; every other line stays as it was.
TEST_F(Identity, OldCipherFormReadAndRewritten) {
  // Exactly 32 characters, so the whole number lies in the first block.
  const std::string asset = "0123456789ABCDEFGHIJKLMNOPQRSTUV";  // the longest number
  WriteFile(InfoPath(), "AssetNo=" + OldForm(asset) + "\t\nProxyPort=" + OldForm("9100") + "\t\nProxyIP=" +
                            OldForm("3232238085") + "\t\nRegRemindInterval=30\t\nReportDays=7\t\n");
  InitAssetNo();
  EXPECT_EQ(g_szAssetNo.Get(), asset);
  EXPECT_EQ(g_eAssetRegStatus.load(), ARS_DONE);
  EXPECT_TRUE(InitVykEntry());
  EXPECT_EQ(g_vykEntry.usProxyPort.load(), 9100);
  EXPECT_EQ(g_vykEntry.ulProxyIpV4.load(), 0xC0A80A05UL);

  // The rewrite keeps the five lines and their order; only the three enciphered values change, now
  // deciphering with utl_decrpt, and the asset line matches g_szCryptAssetNo.
  auto lines = ParseLines(ReadFile(InfoPath()));
  ASSERT_EQ(lines.size(), 5u) << ReadFile(InfoPath());
  EXPECT_EQ(lines[0].first, "AssetNo");
  EXPECT_EQ(Decipher(lines[0].second), asset);
  EXPECT_EQ(lines[0].second, g_szCryptAssetNo.Get());
  EXPECT_EQ(Decipher(lines[1].second), "9100");
  EXPECT_EQ(Decipher(lines[2].second), "3232238085");
  EXPECT_EQ(lines[3], std::make_pair(std::string("RegRemindInterval"), std::string("30")));
  EXPECT_EQ(lines[4], std::make_pair(std::string("ReportDays"), std::string("7")));
  EXPECT_EQ(FileMode(InfoPath()), 0600u);

  // Once only: the next start finds nothing to rewrite.
  const std::string once = ReadFile(InfoPath());
  InitAssetNo();
  EXPECT_EQ(ReadFile(InfoPath()), once);
  EXPECT_EQ(g_szAssetNo.Get(), asset);
}

TEST_F(Identity, AssetNumberAbsentOrUnreadable) {
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"no file", ""},
      {"empty value", "AssetNo=\t\n"},
      {"not enciphered text", "AssetNo=%%%not-cipher%%%\t\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(InfoPath());
    if (!c.file.empty()) WriteFile(InfoPath(), c.file);
    // The status is reset each round so that a case that wrongly marked registration done cannot
    // hide behind an earlier one.
    g_eAssetRegStatus = ARS_NO_REG;
    InitAssetNo();
    EXPECT_EQ(g_szAssetNo.Get(), "") << c.what;
    EXPECT_EQ(g_eAssetRegStatus.load(), ARS_NO_REG) << c.what;
  }
}

TEST_F(Identity, ServerEntryFromFileOrCustomization) {
  // A customization that differs from every default.
  CommonCustomInfo common;
  VYKOptionsInfo custom;
  custom.strIP = "10.20.30.40";
  custom.strPort = "9100";
  custom.dwUsbDefault = 1;
  std::string errText;
  ASSERT_EQ(utl_WriteCustomFile((scratch.install + "/TavroCustom.xml").c_str(), common, custom, &errText), 0)
      << errText;
  int err = 0;
  ASSERT_TRUE(utl_InitVerifyAndLoad(&err)) << err;
  const ULONG customIp = 0x0A141E28UL;
  const USHORT customPort = 9100;
  // 16909060 is the decimal form of 0x01020304.
  const std::string ip = Encipher("16909060");  // 1.2.3.4

  const struct {
    const char* what;
    std::string file;
    ULONG ip;
    USHORT port;
  } cases[] = {
      {"empty ProxyPort gives 9029", "ProxyPort=\t\nProxyIP=" + ip + "\t\n", 0x01020304UL, 9029},
      {"no port line gives 9029", "ProxyIP=" + ip + "\t\n", 0x01020304UL, 9029},
      {"port and address from the file",
       "ProxyPort=" + Encipher("7001") + "\t\nProxyIP=" + ip + "\t\n", 0x01020304UL, 7001},
      {"port out of range gives 9029",
       "ProxyPort=" + Encipher("70000") + "\t\nProxyIP=" + ip + "\t\n", 0x01020304UL, 9029},
      {"port 0 gives 9029", "ProxyPort=" + Encipher("0") + "\t\nProxyIP=" + ip + "\t\n", 0x01020304UL, 9029},
      {"no address: customization replaces both",
       "ProxyPort=" + Encipher("7001") + "\t\n", customIp, customPort},
      {"undecipherable address: customization", "ProxyIP=***\t\n", customIp, customPort},
      {"no file: customization", "", customIp, customPort},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(InfoPath());
    if (!c.file.empty()) WriteFile(InfoPath(), c.file);
    g_vykEntry.reset();
    EXPECT_TRUE(InitVykEntry());
    EXPECT_EQ(g_vykEntry.ulProxyIpV4.load(), c.ip) << c.what;
    EXPECT_EQ(g_vykEntry.usProxyPort.load(), c.port) << c.what;
    // The USB flag comes from the customization's dwUsbDefault whatever the file holds.
    EXPECT_EQ(g_vykEntry.ulbMonUsb.load(), 1) << c.what;
  }
}

// A stand-in machine: interfaces with their flags and hardware addresses.
class FakeNetIf : public CNetIfSource {
 public:
  // One interface as the fake reports it; a non-zero flagsErr or hwErr makes that query fail with
  // that errno.
  struct Iface {
    std::string name;
    short flags;
    int flagsErr;  // errno of SIOCGIFFLAGS, 0 = works
    int hwErr;     // errno of SIOCGIFHWADDR, 0 = works
    unsigned char mac[6];
  };
  std::vector<Iface> ifaces;
  bool listFails = false;
  int opened = 0, closed = 0;

  // listFails makes the listing fail with ENOBUFS and no names.
  bool ListNames(std::vector<std::string>& names) override {
    if (listFails) {
      errno = ENOBUFS;
      return false;
    }
    for (auto& i : ifaces) names.push_back(i.name);
    return true;
  }
  // Returns a dummy descriptor and counts it, so tests can check every opened socket is closed.
  int OpenQuerySocket() override { return ++opened, 99; }
  bool GetFlags(int, const std::string& name, short& flags) override {
    const Iface& i = Find(name);
    if (i.flagsErr) return errno = i.flagsErr, false;
    flags = i.flags;
    return true;
  }
  bool GetHwAddr(int, const std::string& name, unsigned char (&mac)[6]) override {
    const Iface& i = Find(name);
    if (i.hwErr) return errno = i.hwErr, false;
    memcpy(mac, i.mac, 6);
    return true;
  }
  void CloseQuerySocket(int) override { ++closed; }

 private:
  // Only names taken from ifaces are asked for; any other name falls back to the first entry.
  const Iface& Find(const std::string& name) {
    for (auto& i : ifaces)
      if (i.name == name) return i;
    return ifaces.front();
  }
};

TEST_F(Identity, HostIdFromFirstUsableInterface) {
  FakeNetIf fake;
  // lo is skipped as loopback, wg0 fails its address query and tun9 its flag query; eth0 is down
  // yet is the one chosen, so eth1 is never reached.
  fake.ifaces = {{"lo", IFF_LOOPBACK | IFF_UP, 0, 0, {0}},
                 {"wg0", IFF_UP, 0, EOPNOTSUPP, {0}},
                 {"tun9", 0, ENODEV, 0, {0}},
                 {"eth0", 0, 0, 0, {0x00, 0x1a, 0x2b, 0xc3, 0x4d, 0xe5}},  // down still counts
                 {"eth1", IFF_UP, 0, 0, {0x02, 0, 0, 0, 0, 1}}};
  SetNetIfSource(&fake);
  char mac[18] = {0};
  // 17 characters: six upper-case hex pairs joined by colons.
  EXPECT_EQ(GetMac(mac, sizeof(mac)), 17);
  EXPECT_STREQ(mac, "00:1A:2B:C3:4D:E5");
  EXPECT_EQ(fake.opened, fake.closed);

  // The host id is the same MAC text, stored enciphered.
  EXPECT_TRUE(InitGetVykHostID());
  EXPECT_EQ(Decipher(g_szHostId), "00:1A:2B:C3:4D:E5");
}

TEST_F(Identity, NoUsableInterfaceLeavesHostIdEmpty) {
  FakeNetIf onlyLoopback;
  onlyLoopback.ifaces = {{"lo", IFF_LOOPBACK | IFF_UP, 0, 0, {0}}};
  FakeNetIf refusing;
  refusing.ifaces = {{"lo", IFF_LOOPBACK, 0, 0, {0}}, {"eth0", IFF_UP, 0, EPERM, {0}}};
  FakeNetIf broken;
  broken.listFails = true;
  // Only loopback, an address query refused with EPERM, or a failed listing: GetMac gives -1,
  // while InitGetVykHostID still succeeds with an empty host id and every opened socket closed.
  for (FakeNetIf* fake : {&onlyLoopback, &refusing, &broken}) {
    SetNetIfSource(fake);
    memset(g_szHostId, 0, sizeof(g_szHostId));
    char mac[18] = {0};
    EXPECT_EQ(GetMac(mac, sizeof(mac)), -1);
    EXPECT_TRUE(InitGetVykHostID());
    EXPECT_STREQ(g_szHostId, "");
    EXPECT_EQ(fake->opened, fake->closed);
  }
}

// Writers on several threads while a reader keeps opening the file: every
// read sees one complete file, never a torn or empty one.
TEST_F(Identity, ConcurrentSavesNeverTearTheFile) {
  // The first save makes the file exist before the reader starts, so an absent file counts as a
  // failure too.
  SaveCfgFile();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto lines = ParseLines(ReadFile(InfoPath()));
      // Every read must see all 11 lines with the first and last keys in place; a half-written
      // file would fail here.
      ASSERT_EQ(lines.size(), 11u);
      EXPECT_EQ(lines[0].first, "AssetNo");
      EXPECT_EQ(lines[10].first, "SentAt");
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        g_iAssetReportInterval = t * 1000 + i;
        // Each writer saves asset values of its own letter with lengths from 10 to 59, so files of
        // different sizes replace one another.
        g_szCryptAssetNo.Set(std::string(10 + (i % 50), static_cast<char>('a' + t)));
        SaveCfgFile();
      }
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);

  // The last call wins whole: the file matches the values as they are now.
  auto lines = ParseLines(ReadFile(InfoPath()));
  ASSERT_EQ(lines.size(), 11u);
  // After all writers finish, the file holds the values the globals have now, and no temporary is
  // left beside it.
  EXPECT_EQ(lines[0].second, g_szCryptAssetNo.Get());
  EXPECT_EQ(lines[5].second, std::to_string(g_iAssetReportInterval.load()));
  EXPECT_EQ(SettingsDirEntries(), 1u);
}

}  // namespace

// The settings directory is opened to the front end's group only, and to
// nobody else, whatever an older agent left behind.
TEST_F(Identity, SettingsDirectoryWritableByRootAndTheFrontEndGroupOnly) {
  const std::string dir = scratch.root + "/etc/Vyk";
  const std::string shared = scratch.install + "/conf/VykShared.conf";
  const std::string original = ReadFile(shared);
  struct Case {
    const char* group;  // IPC_GROUP; "daemon" exists on every Debian system
    unsigned mode;
  } cases[] = {{"no-such-group-here", 0755u}, {"daemon", 01775u}};
  for (const Case& c : cases) {
    // IPC_GROUP in the shared settings is set to the case's group; the new file gets owner-only
    // permissions and is renamed over the old, as installed.
    std::string conf = std::regex_replace(original, std::regex("IPC_GROUP=[^\n]*"), std::string("IPC_GROUP=") + c.group);
    WriteFile(shared + ".new", conf);
    std::filesystem::permissions(shared + ".new", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(shared + ".new", shared);
    // The directory is opened wide before each call, so the mode checked afterwards is the one
    // PrepareSettingsDir sets.
    ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
    PrepareSettingsDir();
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // An unknown group gives 0755; a known one gives 01775 with the directory's group set to it.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.group;
    if (c.mode == 01775u) {
      const struct group* grp = getgrnam(c.group);
      ASSERT_NE(grp, nullptr);
      EXPECT_EQ(st.st_gid, grp->gr_gid);
    }
  }
}
