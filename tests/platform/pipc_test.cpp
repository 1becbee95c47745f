// SPDX-License-Identifier: Apache-2.0
// Events and segments between real processes (fork), under a namespace of
// this run only; every object of that namespace is removed after each test.
#include "pipc.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// This run's namespace token; every object the tests make is a /dev/shm entry starting
// "vyk.<g_ns>.", which TearDown deletes.
std::string g_ns;
std::string g_installDir;

// Runs body in a child process; its return value is the child's exit status.
template <class F>
int InChild(F body) {
  // Returns -1 when fork or waitpid fails or the child did not exit normally; _exit keeps the
  // child from running the runner's exit handlers.
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Replaces the whole settings file with a single IPC_GROUP line; an empty group is the no-group
// case every test starts and ends with.
void WriteSharedConf(const std::string& group) {
  std::string path = g_installDir + "/conf/VykShared.conf";
  std::ofstream(path) << "IPC_GROUP=" << group << "\t\n";
  chmod(path.c_str(), 0600);
}

std::string ObjectPath(vyk::IpcKind kind, const char* name) {
  // IpcObjectName gives a name with a leading slash, which appears as a file under /dev/shm.
  return "/dev/shm" + vyk::IpcObjectName(kind, name);
}

class PipcTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::random_device rd;
    // The pid plus a random number keeps concurrent runs, and objects left by earlier ones, from
    // sharing names.
    g_ns = "t" + std::to_string(getpid()) + "_" + std::to_string(rd() % 1000000);
    setenv("VYK_IPC_NAMESPACE", g_ns.c_str(), 1);
    char tmpl[] = "/tmp/pipc_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    g_installDir = tmpl;
    ASSERT_EQ(mkdir((g_installDir + "/conf").c_str(), 0755), 0);
    WriteSharedConf("");
    setenv("VYK_INSTALL_DIR", g_installDir.c_str(), 1);
  }

  static void TearDownTestSuite() {
    unlink((g_installDir + "/conf/VykShared.conf").c_str());
    rmdir((g_installDir + "/conf").c_str());
    rmdir(g_installDir.c_str());
  }

  // Runs even after a failed assertion, so each test starts with the default group and no objects
  // of this run.
  void TearDown() override {
    WriteSharedConf("");
    std::string prefix = "vyk." + g_ns + ".";
    DIR* dir = opendir("/dev/shm");
    ASSERT_NE(dir, nullptr);
    while (struct dirent* e = readdir(dir)) {
      if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) {
        unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
      }
    }
    closedir(dir);
  }
};

TEST_F(PipcTest, SignalSetTwiceByAnotherProcessBeforeTheFirstWaitWakesOnce) {
  ASSERT_EQ(InChild([] {
              PIPC_HANDLE ev = CreateEvent("Global\\TavroInfoChg");
              // Two sets before any wait leave one pending signal, not two.
              if (ev == nullptr || SetEvent(ev) != 0 || SetEvent(ev) != 0) return 1;
              DestroyEvent(ev);
              return 0;
            }),
            0);
  PIPC_HANDLE ev = CreateEvent("Global\\TavroInfoChg");
  ASSERT_NE(ev, nullptr);
  // WaitEvent returns 0 when signalled, 1 on timeout and -1 on a bad handle or limit; a zero limit
  // only polls.
  EXPECT_EQ(WaitEvent(ev, 0), 0);
  EXPECT_EQ(WaitEvent(ev, 50), 1) << "the wait must consume the signal";
  DestroyEvent(ev);
}

TEST_F(PipcTest, UnlimitedWaitReturnsWhenAnotherProcessSignals) {
  PIPC_HANDLE ev = CreateEvent("VYK_MAIN");
  ASSERT_NE(ev, nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The child opens and signals the event after a 200 ms pause, so the signal normally arrives
    // during the parent's wait.
    usleep(200 * 1000);
    PIPC_HANDLE other = CreateEvent("VYK_MAIN");
    _exit(other != nullptr && SetEvent(other) == 0 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  // A limit of -1 waits without end.
  EXPECT_EQ(WaitEvent(ev, -1), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  DestroyEvent(ev);
}

TEST_F(PipcTest, TimedWaitTimesOutAndResetClearsAPendingSignal) {
  PIPC_HANDLE ev = CreateEvent("Push_Pkt");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(WaitEvent(ev, 30), 1);
  ASSERT_EQ(SetEvent(ev), 0);
  // Reset drops the signal set just before, so the poll times out.
  ASSERT_EQ(ResetEvent(ev), 0);
  EXPECT_EQ(WaitEvent(ev, 0), 1);

  PIPC_HANDLE shm = CreateSharedMem("Push_Pkt", 8);
  ASSERT_NE(shm, nullptr);
  EXPECT_EQ(WaitEvent(nullptr, 0), -1);
  // Limits below -1 are refused.
  EXPECT_EQ(WaitEvent(ev, -2), -1);
  EXPECT_EQ(WaitEvent(shm, 0), -1) << "a segment handle is not an event";
  EXPECT_EQ(SetEvent(shm), -1);
  EXPECT_EQ(WriteSharedMem(ev, "x", 1), -1);
  DestroySharedMem(shm);
  DestroyEvent(ev);
}

// The channel's hand-off: reset, start a worker that signals, wait with a limit.
TEST_F(PipcTest, WorkerThreadHandOffNeverLosesASignal) {
  PIPC_HANDLE waiter = CreateEvent("Bind_Socket");
  ASSERT_NE(waiter, nullptr);
  for (int i = 0; i < 200; ++i) {
    // Reset before the worker starts so only this round's signal counts; a SetEvent landing before
    // WaitEvent begins must still be seen, which 200 rounds try to catch.
    ASSERT_EQ(ResetEvent(waiter), 0);
    std::thread worker([] {
      PIPC_HANDLE ev = CreateEvent("Bind_Socket");
      SetEvent(ev);
      DestroyEvent(ev);
    });
    EXPECT_EQ(WaitEvent(waiter, 10000), 0) << "round " << i;
    worker.join();
  }
  DestroyEvent(waiter);
}

TEST_F(PipcTest, SegmentCreatedByAnotherProcessIsReadByName) {
  const char* name = "Global\\SharedMem_Tavro2Vyka_Info";
  ASSERT_EQ(InChild([name] {
              std::vector<unsigned char> rec(216);
              for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<unsigned char>(i * 7);
              PIPC_HANDLE shm = CreateSharedMem(name, rec.size());
              if (shm == nullptr || WriteSharedMem(shm, rec.data(), rec.size()) != 0) return 1;
              // Destroying the handle leaves the segment, so the parent can still read it by name.
              DestroySharedMem(shm);
              return 0;
            }),
            0);
  std::vector<unsigned char> got(216), expected(216);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<unsigned char>(i * 7);
  ASSERT_EQ(ReadSharedMem(name, got.data(), got.size()), 0);
  EXPECT_EQ(got, expected);

  std::vector<unsigned char> more(217);
  // Reads larger than the segment fail.
  EXPECT_LT(ReadSharedMem(name, more.data(), more.size()), 0) << "segment is only 216 bytes";
  EXPECT_LT(ReadSharedMem("Global\\SharedMem_Missing", got.data(), got.size()), 0);

  // Opening it again keeps the contents; a write past its end changes nothing.
  PIPC_HANDLE shm = CreateSharedMem(name, 216);
  ASSERT_NE(shm, nullptr);
  EXPECT_EQ(WriteSharedMem(shm, more.data(), more.size()), -1);
  ASSERT_EQ(ReadSharedMem(name, got.data(), got.size()), 0);
  EXPECT_EQ(got, expected);
  // Only the first two bytes change: the third keeps 2 * 7 = 14 from the child's pattern.
  ASSERT_EQ(WriteSharedMem(shm, "ab", 2), 0);
  ASSERT_EQ(ReadSharedMem(name, got.data(), 3), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got.data()), 3), std::string("ab") + char(7 * 2));
  DestroySharedMem(shm);

  // Creating it larger grows it.
  shm = CreateSharedMem(name, 300);
  ASSERT_NE(shm, nullptr);
  // Grown to 300 bytes, the 217-byte read that failed above now succeeds.
  EXPECT_EQ(ReadSharedMem(name, more.data(), more.size()), 0);
  DestroySharedMem(shm);
}

// The registration record is 52976 bytes: a reader must get one whole write.
TEST_F(PipcTest, ReaderNeverSeesHalfAWriteOfAnotherProcess) {
  const char* name = "Global\\SharedMem_Ui2Srvc_REG";
  const size_t size = 52976;
  PIPC_HANDLE shm = CreateSharedMem(name, size);
  ASSERT_NE(shm, nullptr);
  ASSERT_EQ(WriteSharedMem(shm, std::string(size, 'A').data(), size), 0);
  pid_t pid = fork();
  if (pid == 0) {
    std::string a(size, 'A'), b(size, 'B');
    // Alternates whole records of all 'B' and all 'A' while the parent reads; a read holding both
    // letters counts as torn.
    for (int i = 0; i < 3000; ++i) {
      if (WriteSharedMem(shm, (i % 2 ? a : b).data(), size) != 0) _exit(1);
    }
    _exit(0);
  }
  ASSERT_GT(pid, 0);
  std::string got(size, '\0');
  int torn = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(ReadSharedMem(name, &got[0], size), 0);
    if (got.find_first_not_of(got[0]) != std::string::npos) ++torn;
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(torn, 0);
  DestroySharedMem(shm);
}

TEST_F(PipcTest, DistinctNamesNeverShareAnObject) {
  const std::vector<std::string> names = {
      "Global\\Foo", "Global/Foo", "Global_Foo", "Global%5CFoo", "global\\foo",
      "Global\\Foo ", "Global.Foo", "VYK_MAIN", "..", "/dev/shm/x",
  };
  std::set<std::string> sysNames;
  std::vector<PIPC_HANDLE> events;
  for (const std::string& n : names) {
    for (vyk::IpcKind kind : {vyk::IpcKind::Event, vyk::IpcKind::SharedMem}) {
      std::string sys = vyk::IpcObjectName(kind, n.c_str());
      ASSERT_FALSE(sys.empty()) << n;
      // No slash after the leading one, so each name is a single entry directly under /dev/shm.
      EXPECT_EQ(sys.find('/', 1), std::string::npos) << sys;
      sysNames.insert(sys);
    }
    events.push_back(CreateEvent(n.c_str()));
    ASSERT_NE(events.back(), nullptr) << n;
  }
  // Ten names and two kinds give 20 distinct system names; even "Global%5CFoo", the escaped
  // spelling of "Global\Foo" seen in NamespaceSeparatesRuns, stays apart, as do case, a trailing
  // blank and "..".
  EXPECT_EQ(sysNames.size(), 2 * names.size());

  PIPC_HANDLE seg = CreateSharedMem("Global\\Foo", 8);
  ASSERT_NE(seg, nullptr);
  // Writing ones into the segment of the same name must not signal the event: after setting only
  // events[0], every other event still polls clear.
  ASSERT_EQ(WriteSharedMem(seg, "\1\1\1\1\1\1\1\1", 8), 0) << "a segment is not its namesake event";
  ASSERT_EQ(SetEvent(events[0]), 0);
  EXPECT_EQ(WaitEvent(events[0], 0), 0);
  for (size_t i = 1; i < events.size(); ++i) EXPECT_EQ(WaitEvent(events[i], 0), 1) << names[i];
  for (PIPC_HANDLE ev : events) DestroyEvent(ev);
  DestroySharedMem(seg);

  // A 300-character name, an empty or null name and a zero-sized segment are refused.
  std::string tooLong(300, 'x');
  EXPECT_EQ(CreateEvent(tooLong.c_str()), nullptr);
  EXPECT_EQ(CreateSharedMem(tooLong.c_str(), 8), nullptr);
  EXPECT_EQ(CreateEvent(""), nullptr);
  EXPECT_EQ(CreateEvent(nullptr), nullptr);
  EXPECT_EQ(CreateSharedMem("Global\\Empty", 0), nullptr);
}

TEST_F(PipcTest, NamespaceSeparatesRuns) {
  std::string sys = vyk::IpcObjectName(vyk::IpcKind::Event, "Global\\Evnt_UiCfgChanged");
  // The backslash becomes %5C, and the kind appears as "ev" between the namespace and the name.
  EXPECT_EQ(sys, "/vyk." + g_ns + ".ev.Global%5CEvnt_UiCfgChanged");
  PIPC_HANDLE mine = CreateEvent("VYK_MAIN");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(InChild([] {
              // The child's namespace differs, so its VYK_MAIN is a separate object that it
              // signals and removes; the parent's stays clear.
              setenv("VYK_IPC_NAMESPACE", (g_ns + "_other").c_str(), 1);
              PIPC_HANDLE ev = CreateEvent("VYK_MAIN");
              int rc = ev != nullptr && SetEvent(ev) == 0 ? 0 : 1;
              RemoveEvent("VYK_MAIN");
              return rc;
            }),
            0);
  EXPECT_EQ(WaitEvent(mine, 0), 1);
  DestroyEvent(mine);
}

// The agent runs with umask 0; its objects must still stay private.
TEST_F(PipcTest, ObjectsReachOnlyTheOwnerAndTheIpcGroup) {
  // umask 0 so the modes below come from the IPC code alone.
  mode_t old = umask(0);
  struct stat st;

  PIPC_HANDLE ev = CreateEvent("Global\\Evnt_BckStatusChanged");
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(stat(ObjectPath(vyk::IpcKind::Event, "Global\\Evnt_BckStatusChanged").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "no IPC_GROUP: owner only";
  DestroyEvent(ev);

  // root may hand its objects to any group; others only to their own.
  struct group* grp = geteuid() == 0 ? getgrnam("daemon") : nullptr;
  if (grp == nullptr) grp = getgrgid(getegid());
  ASSERT_NE(grp, nullptr);
  gid_t gid = grp->gr_gid;
  WriteSharedConf(grp->gr_name);
  PIPC_HANDLE shm = CreateSharedMem("Global\\SharedMem_Srvc2Ui_Status", 264);
  ASSERT_NE(shm, nullptr);
  ASSERT_EQ(stat(ObjectPath(vyk::IpcKind::SharedMem, "Global\\SharedMem_Srvc2Ui_Status").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, gid);
  DestroySharedMem(shm);

  WriteSharedConf("no_such_group_vyk");
  ev = CreateEvent("Global\\Evnt_UiTrigAsstReg");
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(stat(ObjectPath(vyk::IpcKind::Event, "Global\\Evnt_UiTrigAsstReg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "an unknown group grants nothing";
  DestroyEvent(ev);
  umask(old);
}

TEST_F(PipcTest, ObjectsLeftByOtherUsersAreRefusedReplacedOrClosed) {
  // Our own world-open object loses its "other" bits when opened.
  std::string own = ObjectPath(vyk::IpcKind::Event, "Global\\Own");
  // Plant an owned, world-read-write event object before CreateEvent opens it.
  int fd = open(own.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchmod(fd, 0666), 0);
  close(fd);
  PIPC_HANDLE ev = CreateEvent("Global\\Own");
  ASSERT_NE(ev, nullptr);
  struct stat st;
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u);
  DestroyEvent(ev);

  if (geteuid() != 0) GTEST_SKIP() << "planting another user's object needs root";
  // A stranger's object planted under the names is never used: reading a
  // segment by name refuses it, and root creating the object replaces it.
  for (vyk::IpcKind kind : {vyk::IpcKind::Event, vyk::IpcKind::SharedMem}) {
    // Objects owned by uid 65534 and open to all are placed under both names.
    std::string path = ObjectPath(kind, "Global\\TavroInfoChg");
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    ASSERT_EQ(fchown(fd, 65534, 65534), 0);
    ASSERT_EQ(fchmod(fd, 0666), 0);
    close(fd);
  }
  char buf[216];
  // A segment read by name refuses the stranger's object.
  EXPECT_LT(ReadSharedMem("Global\\TavroInfoChg", buf, sizeof buf), 0);
  ev = CreateEvent("Global\\TavroInfoChg");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(WaitEvent(ev, 0), 1) << "a fresh event starts clear";
  PIPC_HANDLE shm = CreateSharedMem("Global\\TavroInfoChg", 216);
  ASSERT_NE(shm, nullptr);
  for (vyk::IpcKind kind : {vyk::IpcKind::Event, vyk::IpcKind::SharedMem}) {
    ASSERT_EQ(stat(ObjectPath(kind, "Global\\TavroInfoChg").c_str(), &st), 0);
    // Both objects were replaced by root's own, with no rights for others, so the new segment
    // reads by name.
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0007, 0u);
  }
  EXPECT_EQ(ReadSharedMem("Global\\TavroInfoChg", buf, sizeof buf), 0);
  DestroyEvent(ev);
  DestroySharedMem(shm);
}

TEST_F(PipcTest, RemoveDeletesTheObject) {
  PIPC_HANDLE ev = CreateEvent("Global\\Gone");
  ASSERT_NE(ev, nullptr);
  ASSERT_EQ(SetEvent(ev), 0);
  DestroyEvent(ev);
  EXPECT_EQ(RemoveEvent("Global\\Gone"), 0);
  EXPECT_EQ(RemoveEvent("Global\\Gone"), -1);
  // The set state went with the removed object; the new one starts clear.
  ev = CreateEvent("Global\\Gone");
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(WaitEvent(ev, 0), 1) << "a fresh event starts clear";
  DestroyEvent(ev);

  PIPC_HANDLE shm = CreateSharedMem("Global\\Gone", 4);
  ASSERT_NE(shm, nullptr);
  DestroySharedMem(shm);
  EXPECT_EQ(RemoveSharedMem("Global\\Gone"), 0);
  char buf[4];
  // After RemoveSharedMem the name no longer resolves, unlike after DestroySharedMem alone.
  EXPECT_LT(ReadSharedMem("Global\\Gone", buf, sizeof buf), 0);
}

}  // namespace
