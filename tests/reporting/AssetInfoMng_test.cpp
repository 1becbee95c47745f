#include "AssetInfoMng.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "AssetQueueFormat.h"
#include "RootedPath.h"
#include "VykAgentCommon.h"
#include "ReportTestUtil.h"
#include "assetXML.h"

namespace {

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Independent GBK conversion for checking what the queue holds.
std::string ToGBK(const std::string& utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  std::string out(utf8.size() * 2 + 8, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* o = &out[0];
  size_t oLeft = out.size();
  iconv(cd, &in, &inLeft, &o, &oLeft);
  iconv_close(cd);
  out.resize(out.size() - oLeft);
  return out;
}

std::string Inflate(const char* data, size_t len, size_t room) {
  std::string out(room, '\0');
  uLongf outLen = room;
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(&out[0]), &outLen, reinterpret_cast<const Bytef*>(data), len), Z_OK);
  out.resize(outLen);
  return out;
}

// The queue head is no complete item: reading drops it (and whatever
// follows) and reports the end of the queue.
void ExpectBrokenHeadEmptiesTheQueue(CAssetManager& m) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(m.readFromAimFile(), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "int CAssetManager::readFromAimFile(): read aim item content failed.\n"
            "CAssetManager::readFromAimFile reach EOF.\n");
  EXPECT_EQ(FileSize(m.m_strAimFile), 0);
}

class AssetManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MakeAgentScratch("vyk-mng", false, scratch, install, root));
    g_bTotalAssetReported = 0;
    g_iAssetReportInterval = 0;
    g_assetLastReportTime = 0;
  }
  void TearDown() override {
    vyk::SetRootDir("");
    system(("rm -rf '" + scratch + "'").c_str());
  }

  // Manager over the data directory, created on first use.
  std::unique_ptr<CAssetManager> Manager() {
    if (CAssetManager::init() != 0) ADD_FAILURE() << "init failed";
    return std::make_unique<CAssetManager>(CAssetManager::AimFilePath(), CAssetManager::SnapFilePath());
  }

  int Queue(CAssetManager& m, char type, const std::string& doc) {
    m.aimItemType = type;
    m.aimItem = doc;
    return m.WriteToAimFile();
  }

  std::string scratch, install, root;
};

TEST_F(AssetManagerTest, InitReadsTheBookkeepingAndCreatesTheDataDirectory) {
  struct Case {
    const char* file;
    BOOL reported;
    int days;
    time_t stamp;
  };
  const Case cases[] = {
      {"TotalAssetReported=00\t\nReportDays=3\t\nReportStamp=1700000000\t\n", 1, 3, 1700000000},
      {"TotalAssetReported=0\t\nReportDays=0\t\nReportStamp=0\t\n", 0, 0, 0},
      {"TotalAssetReported=1\t\n", 1, 0, 0},                           // missing keys keep 0
      {"TotalAssetReported=\t\nReportDays=-1\t\nReportStamp=12x\t\n", 1, 0, 0},  // bad numbers keep 0
      {nullptr, 0, 0, 0},                                              // no settings file
  };
  for (const Case& c : cases) {
    std::string cfg = root + "/etc/Vyk/vykInfo.conf";
    if (c.file)
      WriteFile(cfg, c.file);
    else
      unlink(cfg.c_str());
    g_bTotalAssetReported = 0;
    g_iAssetReportInterval = 0;
    g_assetLastReportTime = 0;
    EXPECT_EQ(CAssetManager::init(), 0);
    EXPECT_EQ(g_bTotalAssetReported.load(), c.reported) << (c.file ? c.file : "none");
    EXPECT_EQ(g_iAssetReportInterval.load(), c.days) << (c.file ? c.file : "none");
    EXPECT_EQ(g_assetLastReportTime.load(), c.stamp) << (c.file ? c.file : "none");
  }
  struct stat st;
  ASSERT_EQ(stat((install + "/Data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  snprintf(g_szMainPath, sizeof g_szMainPath, "%s", (scratch + "/absent/install").c_str());
  EXPECT_EQ(CAssetManager::init(), -1);
}

// Root appends to the queue: a directory left writable by others (as an older
// agent made it) is closed, and a link planted in place of the queue is not
// followed into another file.
TEST_F(AssetManagerTest, DataDirectoryIsClosedToOthersAndLinksAreNotFollowed) {
  const std::string data = install + "/Data";
  ASSERT_EQ(mkdir(data.c_str(), 0777), 0);
  ASSERT_EQ(chmod(data.c_str(), 0777), 0);
  auto m = Manager();
  struct stat st;
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const std::string victim = scratch + "/victim";
  WriteFile(victim, "precious");
  ASSERT_EQ(symlink(victim.c_str(), CAssetManager::AimFilePath().c_str()), 0);
  EXPECT_LT(Queue(*m, ASSET_INFO_TYPE_TOTAL, "<a/>"), 0);
  EXPECT_EQ(ReadFile(victim), "precious");

  unlink(CAssetManager::AimFilePath().c_str());
  ASSERT_EQ(Queue(*m, ASSET_INFO_TYPE_TOTAL, "<a/>"), 0);
  ASSERT_EQ(stat(CAssetManager::AimFilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);
}

// The data directory is made with its final mode (the agent's umask is
// cleared), so nobody can plant at the queue's name; what an older agent's
// open directory let someone plant there is removed, and a data path that
// is not root's directory is refused.
TEST_F(AssetManagerTest, InitRefusesOrClearsWhatOthersPlanted) {
  const mode_t old = umask(0);
  ASSERT_EQ(CAssetManager::init(), 0);
  struct stat st;
  ASSERT_EQ(lstat((install + "/Data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  const std::string victim = scratch + "/victim";
  WriteFile(victim, "precious");
  const std::string aim = CAssetManager::AimFilePath();
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"directory", [&] { ASSERT_EQ(mkdir(aim.c_str(), 0777), 0); }},
      {"link", [&] { ASSERT_EQ(symlink(victim.c_str(), aim.c_str()), 0); }},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(aim.c_str(), 0666), 0); }},
  };
  for (const auto& c : cases) {
    c.plant();
    EXPECT_EQ(CAssetManager::init(), 0) << c.what;
    EXPECT_NE(lstat(aim.c_str(), &st), 0) << c.what << " removed";
  }
  EXPECT_EQ(ReadFile(victim), "precious");
  WriteFile(aim, "queued");
  ASSERT_EQ(CAssetManager::init(), 0);
  EXPECT_EQ(ReadFile(aim), "queued") << "our own queue stays";

  // A data directory replaced by a link to elsewhere is not used.
  ASSERT_EQ(system(("rm -rf '" + install + "/Data'").c_str()), 0);
  ASSERT_EQ(mkdir((scratch + "/elsewhere").c_str(), 0777), 0);
  ASSERT_EQ(symlink((scratch + "/elsewhere").c_str(), (install + "/Data").c_str()), 0);
  EXPECT_EQ(CAssetManager::init(), -1);
  umask(old);
}

TEST_F(AssetManagerTest, TwoItemsReadRemoveRead) {
  auto m = Manager();
  const std::string doc1 = "<?xml version=\"1.0\" encoding=\"GBK\"?><msg>中文 first</msg>";
  const std::string doc2(20000, 'x');
  ASSERT_EQ(Queue(*m, ASSET_INFO_TYPE_TOTAL, doc1), 0);
  ASSERT_EQ(Queue(*m, ASSET_INFO_TYPE_CHANGE, doc2), 0);

  // The layout is what a reader of another build expects, byte for byte.
  const std::string file = ReadFile(m->m_strAimFile);
  ASSERT_GE(file.size(), aimq::kHeadSize);
  EXPECT_EQ(file[0], ASSET_INFO_TYPE_TOTAL);
  const uint64_t l1 = aimq::DecodeLen(reinterpret_cast<const unsigned char*>(file.data() + 1));
  const std::string gbk1 = ToGBK(doc1);
  EXPECT_EQ(Inflate(file.data() + 9, l1, gbk1.size() + 16), gbk1 + std::string(1, '\0'));
  EXPECT_EQ(file[9 + l1], ASSET_INFO_TYPE_CHANGE);
  const uint64_t l2 = aimq::DecodeLen(reinterpret_cast<const unsigned char*>(file.data() + 9 + l1 + 1));
  EXPECT_EQ(file.size(), (9 + l1) + (9 + l2));

  int r = m->readFromAimFile();
  EXPECT_EQ(r, static_cast<int>(l1));
  EXPECT_EQ(m->aimItemType, ASSET_INFO_TYPE_TOTAL);
  EXPECT_EQ(Inflate(m->cbuf, r, gbk1.size() + 16), gbk1 + std::string(1, '\0'));

  ASSERT_EQ(m->removeAimItem(r + 9), 0);
  r = m->readFromAimFile();
  EXPECT_EQ(r, static_cast<int>(l2));
  EXPECT_EQ(m->aimItemType, ASSET_INFO_TYPE_CHANGE);
  EXPECT_EQ(Inflate(m->cbuf, r, doc2.size() + 16), doc2 + std::string(1, '\0'));

  ASSERT_EQ(m->removeAimItem(), 0);
  EXPECT_EQ(FileSize(m->m_strAimFile), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(m->readFromAimFile(), -2);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "int CAssetManager::readFromAimFile(): read aim item type failed.\n"
            "CAssetManager::readFromAimFile reach EOF.\n");
  EXPECT_EQ(DirNames(install + "/Data"), std::vector<std::string>{"AssetInfoMap.aim"});

  ASSERT_EQ(m->removeAimFile(), 0);
  testing::internal::CaptureStdout();
  EXPECT_EQ(m->readFromAimFile(), -1);
  m->aimItem.clear();
  EXPECT_EQ(m->WriteToAimFile(), 0);
  EXPECT_EQ(m->removeAimFile(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "int CAssetManager::readFromAimFile(): open aim file  " + m->m_strAimFile + " failed.\n"
            "int CAssetManager::WriteToAimFile(): aim item size is zero.\n"
            "int CAssetManager::removeAimFile()remove aim failed, No such file or directory\n");
}

// A program named with an emoji: the queue item and the GBK snapshot are
// GBK all through, the emoji a character reference (before, the whole item
// went out as UTF-8 under the GBK label).
TEST_F(AssetManagerTest, CharactersGbkLacksGoAsReferences) {
  auto m = Manager();
  m->m_oAssetSnap.m_oProcesses.resize(1);
  m->m_oAssetSnap.m_oProcesses[0].name = "\xF0\x9F\x92\xA5\xE4\xB8\xAD";  // U+1F4A5 中
  CAssetXML encoder;
  testing::internal::CaptureStdout();
  const std::string doc = encoder.toXML(m->m_oAssetSnap);
  ASSERT_EQ(Queue(*m, ASSET_INFO_TYPE_TOTAL, doc), 0);
  ASSERT_EQ(m->WriteToSnapFile(), 0);
  testing::internal::GetCapturedStdout();

  std::string refs = doc;
  const size_t at = refs.find("\xF0\x9F\x92\xA5");
  ASSERT_NE(at, std::string::npos);
  refs.replace(at, 4, "&#x1F4A5;");
  const std::string gbk = ToGBK(refs);
  ASSERT_EQ(gbk.find("<name>&#x1F4A5;\xD6\xD0</name>"), gbk.find("<name>"));

  const std::string file = ReadFile(m->m_strAimFile);
  ASSERT_GE(file.size(), aimq::kHeadSize);
  const uint64_t len = aimq::DecodeLen(reinterpret_cast<const unsigned char*>(file.data() + 1));
  EXPECT_EQ(Inflate(file.data() + 9, len, gbk.size() + 16), gbk + std::string(1, '\0'));
  // The snapshot is written from the same record: the same document but for
  // the time of encoding.
  const std::string snapGbk = ReadFile(install + "/Data/AssetInfoSnapGBK.xml");
  EXPECT_NE(snapGbk.find("<name>&#x1F4A5;\xD6\xD0</name>"), std::string::npos);
}

TEST_F(AssetManagerTest, QueueWrittenByOneManagerIsReadByAFreshOne) {
  std::string first;
  {
    auto writer = Manager();
    ASSERT_EQ(Queue(*writer, ASSET_INFO_TYPE_CHANGE, "<msg>one</msg>"), 0);
    ASSERT_EQ(Queue(*writer, ASSET_INFO_TYPE_TOTAL, "<msg>two</msg>"), 0);
  }
  auto reader = Manager();
  EXPECT_EQ(reader->cbufLen, 0u);
  int r = reader->readFromAimFile();
  ASSERT_GT(r, 0);
  EXPECT_EQ(reader->aimItemType, ASSET_INFO_TYPE_CHANGE);
  EXPECT_EQ(Inflate(reader->cbuf, r, 64), std::string("<msg>one</msg>") + '\0');
}

// A crash in the middle of an append leaves a cut item at the end.
TEST_F(AssetManagerTest, CutLastItemIsDroppedAndEarlierItemsKept) {
  auto m = Manager();
  ASSERT_EQ(Queue(*m, ASSET_INFO_TYPE_TOTAL, "<msg>kept</msg>"), 0);
  const long first = FileSize(m->m_strAimFile);
  ASSERT_EQ(Queue(*m, ASSET_INFO_TYPE_CHANGE, std::string(5000, 'q')), 0);
  const long whole = FileSize(m->m_strAimFile);

  for (long cut : {first + 1, first + 5, first + 9, (first + whole) / 2}) {
    ASSERT_EQ(truncate(m->m_strAimFile.c_str(), cut), 0);
    auto fresh = Manager();
    // Appending first: the new item must not become the cut item's payload.
    ASSERT_EQ(Queue(*fresh, ASSET_INFO_TYPE_CHANGE, "<msg>after</msg>"), 0);
    int r = fresh->readFromAimFile();
    ASSERT_GT(r, 0) << cut;
    EXPECT_EQ(Inflate(fresh->cbuf, r, 64), std::string("<msg>kept</msg>") + '\0');
    ASSERT_EQ(fresh->removeAimItem(r + 9), 0);
    r = fresh->readFromAimFile();
    ASSERT_GT(r, 0) << cut;
    EXPECT_EQ(Inflate(fresh->cbuf, r, 64), std::string("<msg>after</msg>") + '\0');
    // Rebuild the two-item queue for the next cut.
    ASSERT_EQ(fresh->removeAimFile(), 0);
    ASSERT_EQ(Queue(*fresh, ASSET_INFO_TYPE_TOTAL, "<msg>kept</msg>"), 0);
    ASSERT_EQ(Queue(*fresh, ASSET_INFO_TYPE_CHANGE, std::string(5000, 'q')), 0);
  }

  // Reading reaches the cut head: it is dropped and the queue reads as empty.
  ASSERT_EQ(truncate(m->m_strAimFile.c_str(), (first + whole) / 2), 0);
  int r = m->readFromAimFile();
  ASSERT_GT(r, 0);
  ASSERT_EQ(m->removeAimItem(r + 9), 0);
  ExpectBrokenHeadEmptiesTheQueue(*m);
}

TEST_F(AssetManagerTest, StatedLengthBeyondTheFileIsNeverAllocated) {
  auto m = Manager();
  std::string item(1, ASSET_INFO_TYPE_TOTAL);
  unsigned char len[8];
  aimq::EncodeLen(uint64_t{1} << 60, len);
  item.append(reinterpret_cast<char*>(len), 8).append("garbage");
  WriteFile(m->m_strAimFile, item);
  ExpectBrokenHeadEmptiesTheQueue(*m);
  EXPECT_EQ(m->cbufLen, 0u);
}

// A crash can also leave the end of the file zero-filled: nine zero bytes
// read as a complete item of length 0, which no append ever writes and which
// would stop every send at the queue head.
TEST_F(AssetManagerTest, ZeroFilledTailIsDroppedLikeACutOne) {
  auto m = Manager();
  ASSERT_EQ(Queue(*m, ASSET_INFO_TYPE_TOTAL, "<msg>kept</msg>"), 0);
  WriteFile(m->m_strAimFile, ReadFile(m->m_strAimFile) + std::string(4096, '\0'));

  auto fresh = Manager();
  ASSERT_EQ(Queue(*fresh, ASSET_INFO_TYPE_CHANGE, "<msg>after</msg>"), 0);
  int r = fresh->readFromAimFile();
  ASSERT_GT(r, 0);
  EXPECT_EQ(Inflate(fresh->cbuf, r, 64), std::string("<msg>kept</msg>") + '\0');
  ASSERT_EQ(fresh->removeAimItem(r + 9), 0);
  r = fresh->readFromAimFile();
  ASSERT_GT(r, 0);
  EXPECT_EQ(fresh->aimItemType, ASSET_INFO_TYPE_CHANGE);
  EXPECT_EQ(Inflate(fresh->cbuf, r, 64), std::string("<msg>after</msg>") + '\0');

  // Zeros at the head: the queue reads as empty and is emptied.
  WriteFile(m->m_strAimFile, std::string(4096, '\0'));
  ExpectBrokenHeadEmptiesTheQueue(*m);
}

void CrashNow() { _exit(0); }

TEST_F(AssetManagerTest, CrashBetweenCopyAndReplaceLosesNothing) {
  auto m = Manager();
  ASSERT_EQ(Queue(*m, ASSET_INFO_TYPE_TOTAL, "<msg>one</msg>"), 0);
  ASSERT_EQ(Queue(*m, ASSET_INFO_TYPE_CHANGE, "<msg>two</msg>"), 0);
  const std::string before = ReadFile(m->m_strAimFile);
  int r = m->readFromAimFile();
  ASSERT_GT(r, 0);

  // Forked at this point, so the child works on these very files.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        CAssetManager::beforeAimReplaceHook = CrashNow;
        m->removeAimItem(r + 9);
        CAssetManager::beforeAimReplaceHook = nullptr;
        _exit(3);
      },
      ::testing::ExitedWithCode(0), "");

  // The queue is untouched; its head is sent again rather than lost.
  EXPECT_EQ(ReadFile(m->m_strAimFile), before);
  auto fresh = Manager();
  r = fresh->readFromAimFile();
  ASSERT_GT(r, 0);
  EXPECT_EQ(Inflate(fresh->cbuf, r, 64), std::string("<msg>one</msg>") + '\0');
  // The stale copy is simply overwritten by the next removal.
  ASSERT_EQ(fresh->removeAimItem(r + 9), 0);
  r = fresh->readFromAimFile();
  ASSERT_GT(r, 0);
  EXPECT_EQ(Inflate(fresh->cbuf, r, 64), std::string("<msg>two</msg>") + '\0');
  EXPECT_EQ(DirNames(install + "/Data"), std::vector<std::string>{"AssetInfoMap.aim"});
}

TEST_F(AssetManagerTest, SnapshotRoundTripAndGBKCopy) {
  auto m = Manager();
  m->m_oAssetSnap.m_oInstalledSoftWares = {{"vim", "9.0", "2024-01-01T00:00:00", ""},
                                           {"中文包", "1&2", "", "GPL"}};
  m->m_oAssetSnap.m_oProcesses.resize(3);
  testing::internal::CaptureStdout();
  ASSERT_EQ(m->WriteToSnapFile(), 0);
  testing::internal::GetCapturedStdout();

  const std::string utf8 = ReadFile(m->m_strSnapFile);
  EXPECT_EQ(utf8.rfind("<?xml version=\"1.0\" encoding=\"GBK\"?><msg><content><changeTime>", 0), 0u);
  EXPECT_EQ(ReadFile(install + "/Data/AssetInfoSnapGBK.xml"), ToGBK(utf8));
  EXPECT_EQ(DirNames(install + "/Data"), (std::vector<std::string>{"AssetInfoSnap.xml", "AssetInfoSnapGBK.xml"}));

  auto fresh = Manager();
  ASSERT_EQ(fresh->loadAssetSnap(), 0);
  const auto& list = fresh->m_oAssetSnap.m_oInstalledSoftWares;
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].name, "中文包");
  EXPECT_EQ(list[1].version, "1&2");
  EXPECT_EQ(list[1].license, "GPL");
  EXPECT_TRUE(fresh->m_oAssetSnap.m_oProcesses.empty());

  ASSERT_EQ(fresh->removeSanpFile(), 0);
  auto none = Manager();
  EXPECT_EQ(none->loadAssetSnap(), 0);
  EXPECT_TRUE(none->m_oAssetSnap.empty());

  // The GBK copy replaces the last four characters, whatever they are.
  CAssetManager odd(m->m_strAimFile, install + "/Data/snap.dat");
  testing::internal::CaptureStdout();
  ASSERT_EQ(odd.WriteToSnapFile(), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_GT(FileSize(install + "/Data/snapGBK.xml"), 0);
}

TEST_F(AssetManagerTest, RawDumpIsNamedByTheLocalTime) {
  auto m = Manager();
  m->aimItem = "<msg>raw</msg>";
  ASSERT_EQ(m->LogRawAssetInfo(), 0);
  std::vector<std::string> names = DirNames(install + "/Data");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0], std::regex("AssetInfoMngRaw-\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d-\\d\\d")))
      << names[0];
  EXPECT_EQ(ReadFile(install + "/Data/" + names[0]), "<msg>raw</msg>");
}

}  // namespace

namespace {

// One queue item built by hand: type, L little-endian, payload.
std::string RawItem(char type, const std::string& payload) {
  std::string item(1, type);
  for (int i = 0; i < 8; ++i) item += static_cast<char>(static_cast<uint64_t>(payload.size()) >> (8 * i));
  return item + payload;
}

std::string Deflate(const std::string& text) {
  std::string out(compressBound(text.size()), '\0');
  uLongf len = out.size();
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(&out[0]), &len, reinterpret_cast<const Bytef*>(text.data()),
                     text.size()),
            Z_OK);
  out.resize(len);
  return out;
}

}  // namespace

// Damaged items between good ones are dropped (logged) and every good one is
// delivered, in order.
TEST_F(AssetManagerTest, DamagedItemsAreDroppedAndGoodOnesDeliveredInOrder) {
  auto m = Manager();
  const std::string good1 = Deflate(std::string("<msg>one</msg>") + '\0');
  const std::string zeros(good1.size(), '\0');
  const std::string good2 = Deflate(std::string("<msg>two</msg>") + '\0');
  const std::string good3 = Deflate(std::string("<msg>three</msg>") + '\0');
  WriteFile(m->m_strAimFile,
            RawItem(ASSET_INFO_TYPE_TOTAL, good1) + RawItem(ASSET_INFO_TYPE_CHANGE, zeros) +
                RawItem(ASSET_INFO_TYPE_CHANGE, "not a zlib stream at all") + RawItem(3, good2) +
                RawItem(ASSET_INFO_TYPE_CHANGE, good2) +
                RawItem(ASSET_INFO_TYPE_TOTAL, Deflate("no terminating zero")) +
                RawItem(ASSET_INFO_TYPE_TOTAL, Deflate(std::string("two\0texts\0", 10))) +
                RawItem(ASSET_INFO_TYPE_TOTAL, good1.substr(0, good1.size() - 1) + "x") +  // bad checksum
                RawItem(ASSET_INFO_TYPE_TOTAL, good3));

  const struct {
    char type;
    const char* text;
  } expected[] = {{ASSET_INFO_TYPE_TOTAL, "<msg>one</msg>"},
                  {ASSET_INFO_TYPE_CHANGE, "<msg>two</msg>"},
                  {ASSET_INFO_TYPE_TOTAL, "<msg>three</msg>"}};
  testing::internal::CaptureStderr();
  for (const auto& e : expected) {
    int r = m->readFromAimFile();
    ASSERT_GT(r, 0) << e.text;
    EXPECT_EQ(m->aimItemType, e.type);
    EXPECT_EQ(Inflate(m->cbuf, r, 64), std::string(e.text) + '\0');
    ASSERT_EQ(m->removeAimItem(r + 9), 0);
  }
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(FileSize(m->m_strAimFile), 0);
  size_t drops = 0;
  for (size_t at = said.find("drop damaged item"); at != std::string::npos; at = said.find("drop damaged item", at + 1))
    ++drops;
  EXPECT_EQ(drops, 6u) << said;
  EXPECT_NE(said.find("unknown type"), std::string::npos);
  EXPECT_NE(said.find("payload does not inflate"), std::string::npos);
  EXPECT_NE(said.find("payload is not one NUL-terminated text"), std::string::npos);
}

// A FIFO, a link or a directory at the queue or snapshot path: nothing
// blocks, no link is followed, and the reason is logged at level 1.
TEST_F(AssetManagerTest, PlantedQueueAndSnapshotPathsAreRefused) {
  auto m = Manager();
  const std::string victim = scratch + "/victim";
  WriteFile(victim, "precious");
  const struct {
    const char* what;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"a symbolic link", [&](const std::string& p) { ASSERT_EQ(symlink(victim.c_str(), p.c_str()), 0); }},
      {"a directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }},
  };
  for (const auto& c : cases) {
    system(("rm -rf '" + m->m_strAimFile + "' '" + m->m_strSnapFile + "'").c_str());
    c.plant(m->m_strAimFile);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(m->readFromAimFile(), -1) << c.what;
    EXPECT_EQ(Queue(*m, ASSET_INFO_TYPE_TOTAL, "<a/>"), -1) << c.what;
    EXPECT_EQ(m->removeAimItem(9), -1) << c.what;
    testing::internal::GetCapturedStdout();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("open aim file  " + m->m_strAimFile + " failed. (" + c.what + ")"), std::string::npos)
        << said;

    // A snapshot that cannot be read safely is an empty one.
    c.plant(m->m_strSnapFile);
    m->m_oAssetSnap.m_oInstalledSoftWares.resize(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(m->readFromSnapFile(), 0) << c.what;
    said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(m->m_oAssetSnap.m_oInstalledSoftWares.empty()) << c.what;
    EXPECT_NE(said.find("readFromSnapFile open " + m->m_strSnapFile + " failed (" + c.what + ")"), std::string::npos)
        << said;
  }
  EXPECT_EQ(ReadFile(victim), "precious");

  // A planted queue copy is replaced by a new file, never written through.
  system(("rm -rf '" + m->m_strAimFile + "' '" + m->m_strSnapFile + "'").c_str());
  ASSERT_EQ(Queue(*m, ASSET_INFO_TYPE_TOTAL, "<msg>a</msg>"), 0);
  ASSERT_EQ(Queue(*m, ASSET_INFO_TYPE_TOTAL, "<msg>b</msg>"), 0);
  ASSERT_EQ(symlink(victim.c_str(), (m->m_strAimFile + ".tmp").c_str()), 0);
  int r = m->readFromAimFile();
  ASSERT_GT(r, 0);
  ASSERT_EQ(m->removeAimItem(r + 9), 0);
  EXPECT_EQ(ReadFile(victim), "precious");
  r = m->readFromAimFile();
  ASSERT_GT(r, 0);
  EXPECT_EQ(Inflate(m->cbuf, r, 64), std::string("<msg>b</msg>") + '\0');
}

TEST_F(AssetManagerTest, StaleTemporariesAreRemovedAndOthersKept) {
  auto m = Manager();
  const std::string data = install + "/Data/";
  for (const char* name : {"AssetInfoMap.aim.tmp", "AssetInfoSnap.xml.a1B2c3", "AssetInfoSnapGBK.xml.Zz9yX8",
                           "AssetInfoMap.aim", "AssetInfoSnap.xml", "AssetInfoSnap.xml.toolong1", "other.tmp"})
    WriteFile(data + name, "x");
  ASSERT_EQ(chmod((data + "AssetInfoSnap.xml.a1B2c3").c_str(), 0600), 0);
  CAssetManager::removeStaleTemps();
  EXPECT_EQ(DirNames(install + "/Data"),
            (std::vector<std::string>{"AssetInfoMap.aim", "AssetInfoSnap.xml", "AssetInfoSnap.xml.toolong1",
                                      "other.tmp"}));
}
