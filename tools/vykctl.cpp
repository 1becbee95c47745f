// vykctl: the agent's control tool. The agent takes no signals; it stops when
// its named event "VYK_MAIN" is signalled, which is what "stop" does. The
// agent's instance lock (VykInstance.h) tells whether one runs, and which.
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AssetInfoMng.h"
#include "AssetQueueFormat.h"
#include "CfgFile.h"
#include "DevManager.h"
#include "RootedPath.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykIdentity.h"
#include "VykInstance.h"
#include "pipc.h"
#include "VykaSharedMemMng.h"

namespace fe {
// Declared ahead of Usage so that every usage message, whether for help or for an error, ends with
// the front-end commands defined further down.
void FrontEndUsage(FILE* out);
}

namespace {

// The one event name shared by stop and reset. Setting it ends the agent, and resetting it clears
// a signal nobody consumed.
const char kStopEvent[] = "VYK_MAIN";
// Above the agent's 3-second grace, below the unit's stop time-out.
const int kWaitExitMs = 15000;

// Prints the stop/reset text to the given stream, with the wait limit in whole seconds (15000 /
// 1000 = 15), then appends the front-end text. main sends it to stdout for help and to stderr for
// errors.
void Usage(FILE* out) {
  fprintf(out,
          "usage: vykctl stop [--wait PID]\n"
          "       vykctl reset\n"
          "\n"
          "  stop    signal the agent's stop event \"VYK_MAIN\" and wait up to %d s\n"
          "          for the running agent (the holder of its instance lock) to end;\n"
          "          --wait PID, or $MAINPID (systemd sets it for ExecStop), names the\n"
          "          process expected. With no agent running it says so and leaves\n"
          "          no stop signal pending.\n"
          "  reset   clear a stop signal still pending, so that the next agent start\n"
          "          does not stop at once (run before starting the agent).\n"
          "\n"
          "VYK_IPC_NAMESPACE selects the IPC namespace of the agent to reach (default: none).\n"
          "Exit status: 0 done, 1 failed, 2 usage error.\n",
          kWaitExitMs / 1000);
  fe::FrontEndUsage(out);
}

// Accepts only a plain decimal from 1 to 4194304 with nothing after it: "1234" passes, while "",
// "0", "12x" and "-5" fail. The leading-minus test is needed because strtoul negates "-5" instead
// of rejecting it.
bool ParsePid(const char* text, pid_t* pid) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v == 0 || v > 4194304UL || text[0] == '-') return false;
  *pid = static_cast<pid_t>(v);
  return true;
}

// Milliseconds on the monotonic clock, so deadlines do not move when the wall clock is changed.
// For example, 12 s and 345678901 ns gives 12345.
long MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// True once the process is gone (a zombie counts as gone).
bool WaitForExit(pid_t pid, int timeoutMs) {
  // A pidfd becomes readable when its process ends, so a single poll covers the whole time-out.
  // pidfd_open fails, for example, when the kernel lacks it or no such process exists.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    struct pollfd p = {pidfd, POLLIN, 0};
    int rc;
    do {
      // An EINTR retries with the full time-out again. rc 0 means the time ran out, and rc > 0
      // means the process ended.
      rc = poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    close(pidfd);
    return rc > 0;
  }
  // ESRCH from pidfd_open means no such process exists, so it has already ended. Any other error
  // falls back to probing with kill every 100 ms until the deadline.
  if (errno == ESRCH) return true;
  long deadline = MonotonicMs() + timeoutMs;
  // Signal 0 only tests existence. EPERM means the process exists but belongs to another user, so
  // it still counts as running. Any other failure ends the loop as gone.
  while (kill(pid, 0) == 0 || errno == EPERM) {
    if (MonotonicMs() >= deadline) return false;
    usleep(100 * 1000);
  }
  return true;
}

// Opens the stop event, applies op (SetEvent or ResetEvent) and closes it again. errno is saved
// before DestroyEvent so the message names op's failure. The 0 or 1 result is used directly as an
// exit status.
int WithStopEvent(int (*op)(PIPC_HANDLE), const char* what) {
  PIPC_HANDLE ev = CreateEvent(kStopEvent);
  if (ev == nullptr) {
    fprintf(stderr, "vykctl: cannot open event \"%s\": %s\n", kStopEvent, strerror(errno));
    return 1;
  }
  int rc = op(ev);
  int err = errno;
  DestroyEvent(ev);
  if (rc != 0) {
    fprintf(stderr, "vykctl: cannot %s event \"%s\": %s\n", what, kStopEvent, strerror(err));
    return 1;
  }
  return 0;
}

// argc/argv are the words after "stop". The pid to wait for comes from --wait, else from $MAINPID.
// A malformed MAINPID only earns a warning and leaves pid 0. A known lock holder then replaces
// either, since only the holder is the agent.
int Stop(int argc, char** argv) {
  pid_t pid = 0;
  if (argc == 2 && strcmp(argv[0], "--wait") == 0) {
    if (!ParsePid(argv[1], &pid)) {
      fprintf(stderr, "vykctl: --wait needs a process id, not \"%s\"\n", argv[1]);
      return 2;
    }
  } else if (argc != 0) {
    Usage(stderr);
    return 2;
  } else if (const char* mainPid = getenv("MAINPID"); mainPid != nullptr && *mainPid != '\0') {
    if (!ParsePid(mainPid, &pid)) {
      fprintf(stderr, "vykctl: ignoring MAINPID \"%s\": not a process id\n", mainPid);
    }
  }

  std::string why;
  // The holder's pid, 0 when no process holds the lock, or a negative value with the reason in
  // why; the branches below rely on these three cases.
  const pid_t holder = InstanceLockHolder(&why);
  if (holder == 0) {
    // A signal left pending would stop the next agent as soon as it starts.
    if (WithStopEvent(ResetEvent, "reset") != 0) return 1;
    printf("vykctl: no agent is running; nothing to stop.\n");
    return 0;
  }
  // With the holder unknown, the event is still set and pid keeps what --wait or MAINPID gave.
  // With neither given, pid stays 0 and the command returns 0 right after signalling.
  if (holder < 0) {
    fprintf(stderr, "vykctl: cannot tell whether an agent runs (%s); signalling anyway\n", why.c_str());
  } else if (pid != 0 && pid != holder) {
    fprintf(stderr, "vykctl: process %d is not the running agent; waiting for process %d instead\n",
            static_cast<int>(pid), static_cast<int>(holder));
    pid = holder;
  } else {
    pid = holder;
  }
  // Set before waiting so the agent can see it. If the wait below times out, exit status is 1 and
  // the event stays set.
  if (WithStopEvent(SetEvent, "signal") != 0) return 1;
  if (pid == 0) return 0;
  if (!WaitForExit(pid, kWaitExitMs)) {
    fprintf(stderr, "vykctl: process %d still running %d s after the stop signal\n",
            static_cast<int>(pid), kWaitExitMs / 1000);
    return 1;
  }
  // An agent that ended before it waited on its event (a failed start-up)
  // left the signal unconsumed; no agent may inherit it.
  if (InstanceLockHolder(nullptr) == 0) WithStopEvent(ResetEvent, "reset");
  return 0;
}

}  // namespace

// ------------------------------------------------------------------------
// The front end's side of the exchange, for administrators and tests: the
// agent's records read from their segments, and what the front end writes
// (its information record, configuration record and registration answers)
// written through the same records and events.
namespace fe {

// Poll interval used by every waiting loop below. The register default is in seconds;
// kConfirmLevelMs is how long log-level waits for the agent to publish the new level.
const int kPollMs = 100;
const int kDefaultRegisterTimeoutS = 600;
const int kConfirmLevelMs = 3000;

// Set by OnInterrupt on SIGINT or SIGTERM. The hint and register loops test it on each poll, so
// they end with a status instead of dying mid-output.
volatile sig_atomic_t s_interrupted = 0;

void OnInterrupt(int) { s_interrupted = 1; }

// sa_flags is zero, so there is no SA_RESTART. A blocking call such as usleep or the fgets in Ask
// returns early on the signal; Ask then returns false and the loops see the flag on their next
// test.
void CatchInterrupts() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// Front-end part of the usage text. Usage calls it, so stop/reset errors and front-end errors
// print the same full list.
void FrontEndUsage(FILE* out) {
  fprintf(out,
          "\n"
          "Front end (the agent must be running):\n"
          "       vykctl status [--json]\n"
          "       vykctl set-server IP [PORT]\n"
          "       vykctl set-user NAME\n"
          "       vykctl log-level N\n"
          "       vykctl hint [--json]\n"
          "       vykctl register [--asset-no NO] [--confirm | --cancel] [--type TYPE]\n"
          "                       [--config TEXT] [--position TEXT] [--vendor TEXT]\n"
          "                       [--description TEXT] [--timeout SEC] [--json]\n"
          "\n"
          "  status      whether the agent runs (its process id); online and registration\n"
          "              state, server, asset number and owner, log level, as it last\n"
          "              published them; last collection, last acknowledged whole report,\n"
          "              report queue, device policy in force and devices blocked now,\n"
          "              from its files. Status 0 running and online, 1 running but\n"
          "              offline, 3 not running, 4 cannot tell (not root).\n"
          "  set-server  the server address (and port) the front end gives the agent.\n"
          "  set-user    the user name logged in to the front end.\n"
          "  log-level   the log level the front end wants (the agent uses at most 5).\n"
          "  hint        shows the agent's hints as they come, until interrupted.\n"
          "  register    answers the registration dialogue as a person at the front end:\n"
          "              waits for the agent's question, shows it and answers it from the\n"
          "              options, or asks on the terminal; ends once registered.\n"
          "              TYPE: pc, laptop, workstation, server or other. Status 3: a\n"
          "              question came that the options do not answer (no terminal).\n"
          "--json writes JSON (one object per line for hint and register).\n");
}

// JSON string literal of UTF-8 text.
std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      snprintf(buf, sizeof(buf), "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// One line of output: named fields shown as "name: value" lines or as one
// JSON object. Fields are printed in the order added.
class Output {
 public:
  // The text or JSON mode is fixed for the object's life. The fields added between two Print calls
  // form one record.
  explicit Output(bool json) : m_json(json) {}
  // Keeps the value both as shown text and as a JSON string literal. An empty key keeps a field
  // out of JSON ("collected" is text only), and a null label keeps it out of the text (online_code
  // is JSON only).
  Output& Text(const char* key, const char* label, const std::string& value) {
    m_fields.push_back({key, label, value, Json(value)});
    return *this;
  }
  // Numbers read the same in both forms and stay unquoted in JSON.
  Output& Number(const char* key, const char* label, unsigned long long value) {
    std::string v = std::to_string(value);
    m_fields.push_back({key, label, v, v});
    return *this;
  }
  // A field whose JSON form is given as is (arrays, booleans, null).
  Output& Raw(const char* key, const char* label, const std::string& value, const std::string& json) {
    m_fields.push_back({key, label, value, json});
    return *this;
  }
  // JSON mode writes one object per line, skipping fields with empty keys and putting a comma
  // before every member after the first. Text mode pads the label plus colon to 14 columns.
  // Clearing the fields afterwards lets one Output print record after record.
  void Print() {
    if (m_json) {
      std::string line = "{";
      for (const Field& f : m_fields)
        if (!f.key.empty()) line += (line.size() > 1 ? "," : "") + Json(f.key) + ":" + f.json;
      printf("%s}\n", line.c_str());
    } else {
      for (const Field& f : m_fields)
        if (f.label != nullptr) printf("%-14s %s\n", (std::string(f.label) + ":").c_str(), f.value.c_str());
    }
    // Flushed on every record so a reader of hint or register on a pipe sees each record as soon
    // as it is made.
    fflush(stdout);
    m_fields.clear();
  }

 private:
  struct Field {
    std::string key;    // empty: text only
    const char* label;  // null: JSON only
    std::string value, json;
  };
  bool m_json;
  std::vector<Field> m_fields;
};

// The index is the published online code. Any code of 5 or more gives "unknown" instead of reading
// past the five entries.
const char* OnlineWord(DWORD s) {
  static const char* const kWords[] = {"no channel", "ready", "going online", "online", "registration pending"};
  return s < 5 ? kWords[s] : "unknown";
}

// Same scheme for the registration code, with seven entries. Code 6, "registered", is also the
// code the register session ends on.
const char* RegWord(DWORD s) {
  static const char* const kWords[] = {"not registered",
                                       "waiting for an asset number",
                                       "waiting for the server to check the number",
                                       "waiting for the asset information",
                                       "waiting for confirmation",
                                       "waiting for the server to accept",
                                       "registered"};
  return s < 7 ? kWords[s] : "unknown";
}

// Only 1 and 2 are named; every other value, 0 included, shows as none.
const char* IpModeWord(DWORD m) { return m == 1 ? "IPv4" : m == 2 ? "IPv6" : "none"; }

// The position is the asset type code. --type and the terminal prompt accept these words or the
// codes 0 to 4.
const char* const kTypeWords[] = {"pc", "laptop", "workstation", "server", "other"};

// Codes 5 and above show as the last entry, "other".
const char* TypeWord(DWORD t) { return kTypeWords[t < 5 ? t : 4]; }

// What the server said about a number the agent asks again for.
const char* ReasonText(DWORD r) {
  // Empty for 0, so AnswerAssetNo prints no "because" line. Codes other than 0, 5, 6 and 7 read
  // "asked again".
  switch (r) {
    case 0: return "";
    case 5: return "the server refused the number as invalid";
    case 6: return "the number belongs to another asset";
    case 7: return "the answer was not usable";
    default: return "asked again";
  }
}

// Copies exactly sizeof(T) bytes of the named segment. Callers take true, meaning ReadSharedMem
// returned 0, as proof that the segment exists.
template <typename T>
bool ReadRecord(const char* name, T* rec) {
  return ReadSharedMem(name, rec, sizeof(T)) == 0;
}

// Zero-fills the whole object byte by byte, padding included, so every field and text buffer a
// record carries into a segment starts as zero.
template <typename T>
std::unique_ptr<T> NewRecord() {
  std::unique_ptr<T> p(new T());
  memset(p.get(), 0, sizeof(T));
  return p;
}

// Writes a record into a segment and signals its event. The agent's own
// segments must exist already; the front end's information segment is made
// here when missing, as the front end does.
bool WriteAndSignal(const char* shm, const void* rec, size_t size, const char* event, bool create) {
  PIPC_HANDLE h = nullptr;
  if (create) {
    h = CreateSharedMem(shm, size);
  } else {
    // Reading first tells whether the agent's segment exists, so a missing agent is reported
    // instead of a new segment being made; the bytes read are thrown away.
    std::vector<char> probe(size);
    if (ReadSharedMem(shm, probe.data(), size) != 0) {
      fprintf(stderr, "vykctl: segment \"%s\" not found: is the agent running?\n", shm);
      return false;
    }
    h = CreateSharedMem(shm, size);
  }
  // On a failed create or write, the handle, if one was opened, is destroyed and nothing is
  // signalled. The event is set only after the record was written.
  if (h == nullptr || WriteSharedMem(h, rec, size) != 0) {
    fprintf(stderr, "vykctl: cannot write \"%s\": %s\n", shm, strerror(errno));
    if (h != nullptr) DestroySharedMem(h);
    return false;
  }
  DestroySharedMem(h);
  // The event is opened and closed per call. A failure here still returns false, even though the
  // record is already in the segment.
  PIPC_HANDLE ev = CreateEvent(event);
  if (ev == nullptr || SetEvent(ev) != 0) {
    fprintf(stderr, "vykctl: cannot signal \"%s\": %s\n", event, strerror(errno));
    if (ev != nullptr) DestroyEvent(ev);
    return false;
  }
  DestroyEvent(ev);
  return true;
}

// A change mark newer than the one in the segment.
DWORD NewMark(DWORD previous) {
  // Uses the current time in seconds unless that is not above the old mark. With previous 500 and
  // now 900 the result is 900; with previous 500 and now 480 it is 501. The result is always
  // greater than previous.
  DWORD now = static_cast<DWORD>(time(nullptr));
  return now > previous ? now : previous + 1;
}

// The numeric codes go to JSON only, next to their words. dwTickCount is shown as "updated"
// without conversion.
void AddStatus(Output& out, const ShareMemSrvcToUiStatusInfo& st) {
  out.Text("online", "online", OnlineWord(st.dwVykOnlineStatus))
      .Number("online_code", nullptr, st.dwVykOnlineStatus)
      .Text("registration", "registration", RegWord(st.dwVykRegStatus))
      .Number("registration_code", nullptr, st.dwVykRegStatus)
      .Text("server", "server", FieldText(st.szProxyIpV4))
      .Text("ip_mode", "ip mode", IpModeWord(st.dwVYKIPMode))
      .Text("asset_no", "asset number", FieldText(st.szAssetNo))
      .Text("owner", "owner", FieldText(st.szAssetOwner))
      .Number("log_level", "log level", st.dwLogLevel)
      .Number("updated", "updated", st.dwTickCount);
}

// Matches the exact word anywhere among the arguments. Status and Hint allow one extra word only
// when that word is this flag.
bool HasFlag(int argc, char** argv, const char* flag) {
  for (int i = 0; i < argc; ++i)
    if (strcmp(argv[i], flag) == 0) return true;
  return false;
}

// ---------------------------------------------------------------- status
// What an administrator asks first, from the agent's instance lock, its
// published status and its own files. Exit status as `systemctl is-active`
// users expect: 0 running and online, 1 running but offline, 3 not running,
// 4 when it cannot be told (the lock file is not readable: not root).
enum { kStatusOnline = 0, kStatusOffline = 1, kStatusNotRunning = 3, kStatusUnknown = 4 };

// 0 or a negative time reads "never". Otherwise it is local time as year-month-day
// hours:minutes:seconds, falling back to the decimal seconds if conversion or formatting fails.
std::string TimeText(time_t t) {
  if (t <= 0) return "never";
  struct tm tmv;
  char buf[32];
  if (localtime_r(&t, &tmv) == nullptr || strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv) == 0)
    return std::to_string(static_cast<long long>(t));
  return buf;
}

// present stays false when the file cannot be opened or is not a regular file; items and bytes
// then remain 0.
struct QueueFacts {
  bool present = false;
  unsigned long long items = 0, bytes = 0;
  bool damaged = false;  // a head or item cut short at the end
};

// Walks the item heads of the report queue (AssetQueueFormat.h) without
// reading the payloads.
QueueFacts ReadQueueFacts(const std::string& path) {
  QueueFacts q;
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open from hanging on a FIFO at
  // that path. The S_ISREG test then rejects anything but a plain file.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return q;
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    q.present = true;
    q.bytes = static_cast<unsigned long long>(st.st_size);
    unsigned long long at = 0;
    // Each item is a fixed head carrying the payload length, followed by that many bytes. A head
    // giving length 100 advances at by kHeadSize + 100.
    while (at < q.bytes) {
      unsigned char head[aimq::kHeadSize];
      // Fewer bytes left than a head, or a short read, marks the tail damaged; items already
      // counted stay counted.
      if (q.bytes - at < aimq::kHeadSize ||
          pread(fd, head, sizeof(head), static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof(head))) {
        q.damaged = true;
        break;
      }
      const unsigned long long len = aimq::DecodeLen(head + aimq::kLenOffset);
      // A zero length, or one running past the file's end, also stops the walk as damaged. The
      // subtraction cannot wrap because the check above ensured at + kHeadSize <= bytes.
      if (len == 0 || len > q.bytes - at - aimq::kHeadSize) {
        q.damaged = true;
        break;
      }
      ++q.items;
      at += aimq::kHeadSize + len;
    }
  }
  close(fd);
  return q;
}

// lstat, so a symbolic link gives 0 just like a missing file. Only a regular file's modification
// time counts, and 0 shows as "never".
time_t FileMTime(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? st.st_mtime : 0;
}

// The last whole report the server acknowledged: the report cycle keeps its
// time as ReportStamp and TotalAssetReported=1 in the settings file (root
// only). -1 when the file cannot be read.
time_t LastWholeReport() {
  // A missing file gives 0 (never). -1 comes only when the file exists but fails to load; other
  // access errors, such as EACCES, go on to the load.
  const std::string path = vyk::RootedPath("/etc/Vyk/vykInfo.conf");
  if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) return 0;
  CCfgFile cfg(128);
  if (cfg.LoadCfgFile(path.c_str()) != 0) return -1;
  int reported = 0;
  char stamp[32] = {0};
  // Both keys are needed: a missing flag, a flag other than 1, or a missing stamp all read as
  // never.
  if (cfg.GetValue("TotalAssetReported", reported) != 0 || reported != 1) return 0;
  if (cfg.GetValue("ReportStamp", stamp, sizeof(stamp)) != 0) return 0;
  char* end = nullptr;
  long long t = strtoll(stamp, &end, 10);
  // The stamp must parse completely to a positive number; "123abc", "0" or "-5" give 0.
  return (end != stamp && *end == '\0' && t > 0) ? static_cast<time_t>(t) : 0;
}

// white is indexed by USB device type (storage, other, phone), the same order as kClassWords.
// Counts stay 0 for classes the mask does not disable.
struct PolicyFacts {
  bool stored = false;  // the policy file exists and was read
  DWORD mask = 0;
  size_t white[3] = {0, 0, 0};
};

// Number of entries the device manager's white list for the type splits into at ';'.
size_t CountWhite(EUsbDevType type) {
  std::string text;
  g_devManager.GetWhiteUsblist(text, type);
  std::vector<std::string> ids;
  SplitString(text, ids, ";");
  return ids.size();
}

// The stored device policy, read as the agent reads it at start-up
// (including its fall-back for a damaged file, which depends on whether the
// machine is registered and on the customization's USB default).
PolicyFacts ReadPolicyFacts() {
  PolicyFacts f;
  // Without a readable policy file, stored stays false; AddAgentFacts then tells a missing file
  // from an unreadable one.
  if (access(vyk::RootedPath("/etc/Vyk/vykDevPolicy.ini").c_str(), R_OK) != 0) return f;
  const unsigned char level = utl_GetLogLevel();
  utl_SetLogLevel(0);  // the readers' own log lines are for the agent's log
  // The stored check covers the client id with the policy.
  ReadClientId();
  // The asset number in the settings file is stored encrypted. It is decrypted into g_szAssetNo
  // before the policy is read. A missing key, an empty value or a failed decryption leaves
  // g_szAssetNo as it was.
  CCfgFile info(128);
  char crypt[128] = {0};
  if (info.LoadOwnCfgFile(vyk::RootedPath("/etc/Vyk/vykInfo.conf").c_str()) == 0 &&
      info.GetValue("AssetNo", crypt, sizeof(crypt)) == 0 && crypt[0] != '\0') {
    char plain[decltype(g_szAssetNo)::kSize] = {0};
    int len = sizeof(plain);
    if (utl_decrpt(plain, &len, crypt) == 0) g_szAssetNo.Set(plain);
  }
  VYKOptionsInfo opts;
  // If the customization loads, its USB default is placed in g_vykEntry.ulbMonUsb before
  // ReadDevicePolicy runs.
  if (utl_LoadVYKCusInfo(&opts)) g_vykEntry.ulbMonUsb = static_cast<USHORT>(opts.dwUsbDefault);
  VykDevicePolicyInfo policy;
  std::string message;
  // FALSE leaves stored false and the mask and counts at 0. The log level is restored on both
  // paths before returning.
  f.stored = ReadDevicePolicy(policy, message) != FALSE;
  utl_SetLogLevel(level);
  if (!f.stored) return f;
  f.mask = policy.dwDeviceDisable;
  // White lists are counted only for the classes the stored mask disables.
  f.white[E_USB_STOR] = policy.HaveDisableUsbStorage() ? CountWhite(E_USB_STOR) : 0;
  f.white[E_USB_OTHER] = policy.HaveDisableUsbOther() ? CountWhite(E_USB_OTHER) : 0;
  f.white[E_USB_PHONE] = policy.HaveDisableUsbPhone() ? CountWhite(E_USB_PHONE) : 0;
  return f;
}

// Indexed by the USB type stored in BlockedDevice::type.
const char* const kClassWords[3] = {"storage", "other", "phone"};

struct BlockedDevice {
  std::string vid, pid;
  int type;
};

// The vendor/product pairs the agent's block rules name now.
std::vector<BlockedDevice> ReadBlockedDevices() {
  std::vector<BlockedDevice> out;
  // One rule file per USB class, read in type order; a missing file is skipped. A line naming both
  // ATTR{idVendor}==" and ATTR{idProduct}==" yields one pair, each value taken up to its closing
  // quote.
  for (int type = E_USB_STOR; type <= E_USB_PHONE; ++type) {
    FILE* fp = fopen(vyk::RootedPath(DevRuleFilePath(type)).c_str(), "re");
    if (fp == nullptr) continue;
    char line[512];
    // A line longer than 511 bytes arrives in pieces, and each piece is matched on its own.
    while (fgets(line, sizeof(line), fp) != nullptr) {
      const char* v = strstr(line, "ATTR{idVendor}==\"");
      const char* p = strstr(line, "ATTR{idProduct}==\"");
      if (v == nullptr || p == nullptr) continue;
      v += strlen("ATTR{idVendor}==\"");
      p += strlen("ATTR{idProduct}==\"");
      std::string vid(v, strcspn(v, "\"")), pid(p, strcspn(p, "\""));
      // Values that IsDeviceId rejects are dropped, so malformed rule lines add nothing.
      if (IsDeviceId(vid) && IsDeviceId(pid)) out.push_back({vid, pid, type});
    }
    fclose(fp);
  }
  return out;
}

// Adds the facts read from the agent's files, each as one text line plus separate JSON members.
// Times are in seconds, with 0 for never.
void AddAgentFacts(Output& out) {
  // Filled from the install directory when still empty, before the snapshot and queue paths below
  // are asked for.
  if (g_szMainPath[0] == '\0') snprintf(g_szMainPath, sizeof(g_szMainPath), "%s", utl_GetInstallDir());
  const time_t collected = FileMTime(CAssetManager::SnapFilePath());
  out.Text("", "collected", TimeText(collected))
      .Number("last_collection", nullptr, static_cast<unsigned long long>(collected));
  const time_t reported = LastWholeReport();
  // An unreadable settings file shows as unknown in the text but as 0 in JSON, the same as never.
  out.Text("", "last report",
           reported < 0 ? "unknown (settings not readable)" : TimeText(reported))
      .Number("last_report", nullptr, static_cast<unsigned long long>(reported < 0 ? 0 : reported));

  const QueueFacts q = ReadQueueFacts(CAssetManager::AimFilePath());
  std::string queue = std::to_string(q.items) + (q.items == 1 ? " item, " : " items, ") +
                      std::to_string(q.bytes) + " bytes" + (q.damaged ? " (damaged tail)" : "");
  out.Text("", "report queue", queue)
      .Number("queue_items", nullptr, q.items)
      .Number("queue_bytes", nullptr, q.bytes)
      .Raw("queue_damaged", nullptr, "", q.damaged ? "true" : "false");

  const PolicyFacts pol = ReadPolicyFacts();
  // A record carrying only the stored mask, used to ask which classes its bits disable. With no
  // stored policy the mask is 0 and no class is listed.
  VykDevicePolicyInfo probe;
  probe.dwDeviceDisable = pol.mask;
  struct {
    bool on;
    const char* word;
  } const classes[] = {{probe.HaveDisableUsbStorage(), "usb-storage"}, {probe.HaveDisableUsbOther(), "usb-other"},
                       {probe.HaveDisableUsbPhone(), "usb-phone"},     {probe.HaveDisableBluetooth(), "bluetooth"},
                       {probe.HaveDisableInfrared(), "infrared"}};
  // The text joins the disabled class words with ", " and the JSON collects them as an array.
  // Storage plus bluetooth gives "usb-storage, bluetooth" and ["usb-storage","bluetooth"].
  std::string disabled, disabledJson = "[";
  for (const auto& c : classes) {
    if (!c.on) continue;
    disabled += (disabled.empty() ? "" : ", ") + std::string(c.word);
    disabledJson += (disabledJson.size() > 1 ? "," : "") + Json(c.word);
  }
  disabledJson += "]";
  std::string policyText;
  // Without a stored policy, a missing file reads as nothing disabled, and any other reason reads
  // as unknown.
  if (!pol.stored) {
    const std::string file = vyk::RootedPath("/etc/Vyk/vykDevPolicy.ini");
    policyText = (access(file.c_str(), F_OK) != 0 && errno == ENOENT) ? "none stored (nothing disabled)"
                                                                      : "unknown (not readable)";
  } else {
    policyText = (disabled.empty() ? std::string("nothing disabled") : disabled + " disabled") +
                 "; white lists: storage " + std::to_string(pol.white[E_USB_STOR]) + ", other " +
                 std::to_string(pol.white[E_USB_OTHER]) + ", phone " + std::to_string(pol.white[E_USB_PHONE]);
  }
  char mask[16];
  // Upper-case hex, padded to at least five digits: mask 5 gives 0x00005.
  snprintf(mask, sizeof(mask), "0x%05lX", static_cast<unsigned long>(pol.mask));
  out.Text("", "device policy", policyText)
      .Raw("device_policy_stored", nullptr, "", pol.stored ? "true" : "false")
      .Text("device_policy_mask", nullptr, mask)
      .Raw("disabled_classes", nullptr, "", disabledJson)
      .Number("white_list_storage", nullptr, pol.white[E_USB_STOR])
      .Number("white_list_other", nullptr, pol.white[E_USB_OTHER])
      .Number("white_list_phone", nullptr, pol.white[E_USB_PHONE]);

  // Each pair shows as vendor:product (class), for example 1234:abcd (storage). JSON gives an
  // array of objects with vendor, product and class.
  std::string blocked, blockedJson = "[";
  for (const BlockedDevice& d : ReadBlockedDevices()) {
    blocked += (blocked.empty() ? "" : ", ") + d.vid + ":" + d.pid + " (" + kClassWords[d.type] + ")";
    blockedJson += (blockedJson.size() > 1 ? "," : "") + std::string("{\"vendor\":") + Json(d.vid) +
                   ",\"product\":" + Json(d.pid) + ",\"class\":" + Json(kClassWords[d.type]) + "}";
  }
  blockedJson += "]";
  out.Raw("blocked", "blocked now", blocked.empty() ? "none" : blocked, blockedJson);
}

// The exit status starts as not running. A lock holder makes it offline, and only a status record
// read for a positive holder that says online makes it online. An unknown holder gives 4 even when
// a record is shown.
int Status(int argc, char** argv) {
  bool json = HasFlag(argc, argv, "--json");
  if (argc > (json ? 1 : 0)) {
    Usage(stderr);
    return 2;
  }
  std::string why;
  const pid_t pid = InstanceLockHolder(&why);
  Output out(json);
  int rc = kStatusNotRunning;
  if (pid < 0) {
    fprintf(stderr, "vykctl: cannot tell whether the agent runs: %s\n", why.c_str());
    out.Text("agent", "agent", "unknown").Raw("running", nullptr, "", "null").Number("pid", nullptr, 0);
    rc = kStatusUnknown;
  } else if (pid == 0) {
    out.Text("agent", "agent", "not running").Raw("running", nullptr, "", "false").Number("pid", nullptr, 0);
  } else {
    out.Text("agent", "agent", "running (process " + std::to_string(pid) + ")")
        .Raw("running", nullptr, "", "true")
        .Number("pid", nullptr, static_cast<unsigned long long>(pid));
    rc = kStatusOffline;
  }
  // The published record outlives an agent that died: only a running
  // agent's is shown.
  ShareMemSrvcToUiStatusInfo st;
  // pid != 0 lets an unknown holder still show the record, but the exit status changes only for a
  // positive holder.
  if (pid != 0 && ReadRecord(VYK_SHM_SRVC2UI_STATUS, &st)) {
    AddStatus(out, st);
    if (pid > 0 && st.dwVykOnlineStatus == DOS_ONLINE) rc = kStatusOnline;
  } else if (pid > 0) {
    fprintf(stderr, "vykctl: no status published yet (segment \"%s\" not found)\n", VYK_SHM_SRVC2UI_STATUS);
    // A running agent with no record yet shows the word for DOS_PENDING.
    out.Text("online", "online", OnlineWord(DOS_PENDING));
  }
  // Added in every state, since these facts come from files rather than from the running agent.
  AddAgentFacts(out);
  out.Print();
  return rc;
}

// The first character must be a digit, so "", signs and spaces are refused before strtoul sees
// them. Trailing text or a value above max also fails: with max 65535, "8080" passes while "70000"
// and "+1" fail.
bool ParseUnsigned(const char* text, unsigned long max, unsigned long* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

// Changes fields of the front end's information record, keeping the others.
int UpdateTavroInfo(const std::function<void(ShareMemTavroToVyka&)>& change) {
  auto info = NewRecord<ShareMemTavroToVyka>();
  // With no segment yet, the record starts from all zeros so that only the changed fields are set.
  // create=true then makes the segment.
  if (!ReadRecord(VYK_SHM_TAVRO2VYKA_INFO, info.get())) memset(info.get(), 0, sizeof(*info));
  change(*info);
  return WriteAndSignal(VYK_SHM_TAVRO2VYKA_INFO, info.get(), sizeof(*info), VYK_EVT_TAVRO_INFO_CHG, true) ? 0 : 1;
}

// The address must be dotted IPv4 and is stored in host byte order. The port is optional, from 1
// to 65535; without it the record keeps the port it had.
int SetServer(int argc, char** argv) {
  if (argc < 1 || argc > 2) {
    Usage(stderr);
    return 2;
  }
  struct in_addr addr;
  if (inet_pton(AF_INET, argv[0], &addr) != 1) {
    fprintf(stderr, "vykctl: \"%s\" is not an IPv4 address\n", argv[0]);
    return 2;
  }
  unsigned long port = 0;
  if (argc == 2 && (!ParseUnsigned(argv[1], 65535, &port) || port == 0)) {
    fprintf(stderr, "vykctl: \"%s\" is not a port (1 to 65535)\n", argv[1]);
    return 2;
  }
  int rc = UpdateTavroInfo([&](ShareMemTavroToVyka& info) {
    info.ulProxyIpV4 = ntohl(addr.s_addr);
    if (port != 0) info.usProxyPort = static_cast<USHORT>(port);
  });
  if (rc == 0) printf("server: %s%s%s\n", argv[0], port ? " port " : "", port ? argv[1] : "");
  return rc;
}

// The name must leave room for the terminating zero, so it can be at most sizeof(szTavroUserName)
// - 1 bytes.
int SetUser(int argc, char** argv) {
  if (argc != 1) {
    Usage(stderr);
    return 2;
  }
  std::string name = argv[0];
  if (name.size() >= sizeof(ShareMemTavroToVyka::szTavroUserName)) {
    fprintf(stderr, "vykctl: user name longer than %zu bytes\n", sizeof(ShareMemTavroToVyka::szTavroUserName) - 1);
    return 2;
  }
  int rc = UpdateTavroInfo([&](ShareMemTavroToVyka& info) { SetFieldText(info.szTavroUserName, name); });
  if (rc == 0) printf("user: %s\n", name.c_str());
  return rc;
}

// Accepts 0 to 255. The agent's configuration record must already exist. Only the mark, the level
// and a zero language code are changed; the command then waits for the agent to publish the level.
int LogLevel(int argc, char** argv) {
  unsigned long level = 0;
  if (argc != 1 || !ParseUnsigned(argv[0], 255, &level)) {
    Usage(stderr);
    return 2;
  }
  ShareMemUiToSrvcUiCfg cfg;
  if (!ReadRecord(VYK_SHM_UI2SRVC_UICFG, &cfg)) {
    fprintf(stderr, "vykctl: segment \"%s\" not found: is the agent running?\n", VYK_SHM_UI2SRVC_UICFG);
    return 1;
  }
  // A new mark, greater than the one already in the record.
  cfg.dwTickCount = NewMark(cfg.dwTickCount);
  // A language code of 0 is replaced by 1033 before writing; any other code is kept.
  if (cfg.dwLangCode == 0) cfg.dwLangCode = 1033;
  cfg.dwLogLevel = level;
  if (!WriteAndSignal(VYK_SHM_UI2SRVC_UICFG, &cfg, sizeof(cfg), VYK_EVT_UICFG_CHANGED, false)) return 1;
  // The agent takes at most 5 and publishes the level in force.
  const DWORD want = level > 5 ? 5 : level;
  // Polls every 100 ms for up to 3 s, about 31 reads. Level 9 counts as taken once the published
  // level reads 5.
  for (int waited = 0; waited <= kConfirmLevelMs; waited += kPollMs) {
    ShareMemSrvcToUiStatusInfo st;
    if (ReadRecord(VYK_SHM_SRVC2UI_STATUS, &st) && st.dwLogLevel == want) {
      printf("log level: %lu\n", want);
      return 0;
    }
    usleep(kPollMs * 1000);
  }
  fprintf(stderr, "vykctl: the agent has not taken log level %lu within %d s\n", want, kConfirmLevelMs / 1000);
  return 1;
}

// last starts at the mark present at start, so a hint already in the record is not shown again.
// Records of other types advance last but print nothing.
int Hint(int argc, char** argv) {
  bool json = HasFlag(argc, argv, "--json");
  if (argc > (json ? 1 : 0)) {
    Usage(stderr);
    return 2;
  }
  CatchInterrupts();
  auto rec = NewRecord<ShareMemAssetReg>();
  DWORD last = ReadRecord(VYK_SHM_SRVC2UI_REG, rec.get()) ? rec->dwTickCount : 0;
  Output out(json);
  // Polled, not waited on: the front end's event is left to the front end.
  while (!s_interrupted) {
    if (ReadRecord(VYK_SHM_SRVC2UI_REG, rec.get()) && rec->dwTickCount != last) {
      last = rec->dwTickCount;
      if (rec->dwOpType == OP_TYPE_UI_HINT) out.Text("hint", "hint", FieldText(rec->infoAsset.szAssetDescription)).Print();
    }
    usleep(kPollMs * 1000);
  }
  return 0;
}

// ---- register
struct RegisterOptions {
  std::string assetNo;
  bool haveAssetNo = false;
  int confirm = -1;  // 1 confirm, 0 cancel, -1 not given
  bool haveInfo = false;
  // 4 is "other".
  DWORD type = 4;
  std::string config, position, vendor, description;
  int timeoutS = kDefaultRegisterTimeoutS;
  bool json = false;
};

// room is the field size including its terminating zero, so room 32 allows values of up to 31
// bytes.
bool TakeText(const char* opt, const char* value, size_t room, std::string* out) {
  if (value == nullptr) {
    fprintf(stderr, "vykctl: %s needs a value\n", opt);
    return false;
  }
  if (strlen(value) >= room) {
    fprintf(stderr, "vykctl: %s longer than %zu bytes\n", opt, room - 1);
    return false;
  }
  *out = value;
  return true;
}

// Words match regardless of case ("Server" gives 3); otherwise a number from 0 to 4 is accepted.
bool ParseType(const char* text, DWORD* type) {
  if (text == nullptr) return false;
  for (DWORD i = 0; i < 5; ++i)
    if (strcasecmp(text, kTypeWords[i]) == 0) {
      *type = i;
      return true;
    }
  unsigned long v = 0;
  if (!ParseUnsigned(text, 4, &v)) return false;
  *type = v;
  return true;
}

bool ParseRegisterOptions(int argc, char** argv, RegisterOptions* o) {
  // Never dereferenced; it only lets sizeof name the field sizes of AssetDescInfo.
  const AssetDescInfo* d = nullptr;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    // v is the next word, or null at the end. used says whether that word is consumed, so flags
    // without a value clear it.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    bool ok = true, used = true;
    if (a == "--json") {
      o->json = true;
      used = false;
    } else if (a == "--confirm" || a == "--cancel") {
      // --confirm and --cancel together, or either one twice, are refused.
      if (o->confirm != -1) ok = false;
      o->confirm = a == "--confirm";
      used = false;
    } else if (a == "--asset-no") {
      // An empty asset number is refused.
      ok = TakeText("--asset-no", v, sizeof(d->szAssetID), &o->assetNo) && !o->assetNo.empty();
      o->haveAssetNo = true;
    } else if (a == "--type") {
      ok = ParseType(v, &o->type);
      o->haveInfo = true;
    } else if (a == "--config") {
      ok = TakeText("--config", v, sizeof(d->szAssetConfig), &o->config);
      o->haveInfo = true;
    } else if (a == "--position") {
      ok = TakeText("--position", v, sizeof(d->szAssetPosition), &o->position);
      o->haveInfo = true;
    } else if (a == "--vendor") {
      ok = TakeText("--vendor", v, sizeof(d->szAssetVendor), &o->vendor);
      o->haveInfo = true;
    } else if (a == "--description") {
      ok = TakeText("--description", v, sizeof(d->szAssetDescription), &o->description);
      o->haveInfo = true;
    } else if (a == "--timeout") {
      unsigned long t = 0;
      // The time-out must be 1 to 86400 seconds.
      ok = ParseUnsigned(v, 86400, &t) && t > 0;
      o->timeoutS = static_cast<int>(t);
    } else {
      fprintf(stderr, "vykctl: unknown option \"%s\"\n", a.c_str());
      return false;
    }
    if (!ok) {
      fprintf(stderr, "vykctl: bad value for %s\n", a.c_str());
      return false;
    }
    if (used) ++i;
  }
  return true;
}

// One line typed at the terminal; false at end of input.
bool Ask(const char* prompt, std::string* line) {
  // Prompts go to stderr so that stdout carries only the records, JSON included.
  fprintf(stderr, "%s", prompt);
  fflush(stderr);
  char buf[2048];
  // A line longer than 2047 bytes is cut, and the rest stays for the next read.
  if (fgets(buf, sizeof(buf), stdin) == nullptr) return false;
  *line = buf;
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  return true;
}

// One registration dialogue. It polls the agent's status and question records and answers each new
// question once, from the options first (each kind only once) and then from the terminal. It ends
// when registered, on time-out, on interrupt, or on a question it cannot answer.
class CRegisterSession {
 public:
  // m_tty decides whether questions the options cannot answer are asked on the terminal.
  explicit CRegisterSession(const RegisterOptions& o) : m_opt(o), m_out(o.json), m_tty(isatty(STDIN_FILENO)) {}

  // Returns 0 once the status reads registered, 1 on time-out, interrupt or a failed write, and 3
  // when a question goes unanswered. One deadline covers both the wait for the status segment and
  // the whole dialogue.
  int Run() {
    CatchInterrupts();
    auto status = NewRecord<ShareMemSrvcToUiStatusInfo>();
    auto question = NewRecord<ShareMemAssetReg>();
    long deadline = MonotonicMs() + m_opt.timeoutS * 1000L;
    // An agent that is starting publishes its status first.
    while (!ReadRecord(VYK_SHM_SRVC2UI_STATUS, status.get())) {
      if (s_interrupted || MonotonicMs() > deadline) {
        fprintf(stderr, "vykctl: no status published (segment \"%s\" not found): is the agent running?\n",
                VYK_SHM_SRVC2UI_STATUS);
        return 1;
      }
      usleep(kPollMs * 1000);
    }
    bool auditShown = false;
    while (!s_interrupted) {
      if (ReadRecord(VYK_SHM_SRVC2UI_STATUS, status.get())) {
        if (status->dwVykRegStatus == 6) {
          m_out.Text("event", nullptr, "registered")
              .Text("asset_no", "registered as", FieldText(status->szAssetNo))
              .Text("owner", "owner", FieldText(status->szAssetOwner))
              .Print();
          return 0;
        }
        // Online code 4 prints one "waiting: audit" record each time that state is entered, not on
        // every poll.
        bool audit = status->dwVykOnlineStatus == 4;
        if (audit && !auditShown) m_out.Text("event", "waiting", "audit").Print();
        auditShown = audit;
      }
      // A question is handled only when its mark differs from the last seen. m_lastQuestion starts
      // at 0, so a question already waiting at start is handled too.
      if (ReadRecord(VYK_SHM_SRVC2UI_REG, question.get()) && question->dwTickCount != m_lastQuestion) {
        m_lastQuestion = question->dwTickCount;
        int rc = OnQuestion(*question);
        // -1 keeps polling; any other value ends the session with it.
        if (rc >= 0) return rc;
      }
      if (MonotonicMs() > deadline) {
        fprintf(stderr, "vykctl: not registered after %d s\n", m_opt.timeoutS);
        return 1;
      }
      usleep(kPollMs * 1000);
    }
    // Reached only when interrupted.
    return 1;
  }

 private:
  // Answers one record of the agent; >= 0 ends the session with that status.
  int OnQuestion(const ShareMemAssetReg& q) {
    // Hints are shown and never answered.
    if (q.dwOpType == OP_TYPE_UI_HINT) {
      m_out.Text("event", nullptr, "hint").Text("hint", "hint", FieldText(q.infoAsset.szAssetDescription)).Print();
      return -1;
    }
    // Records of any other operation type are ignored.
    if (q.dwOpType != OP_TYPE_INPUT_ID && q.dwOpType != OP_TYPE_CONFIRM_INFO && q.dwOpType != OP_TYPE_INPUT_INFO)
      return -1;
    // A question some front end answered already is not asked again: our
    // answers carry the mark of the question they answer.
    auto prior = NewRecord<ShareMemAssetReg>();
    if (ReadRecord(VYK_SHM_UI2SRVC_REG, prior.get()) && prior->dwTickCount != 0 &&
        prior->infoAsset.dwExtraVal == q.dwTickCount)
      return -1;
    auto answer = NewRecord<ShareMemAssetReg>();
    answer->infoAsset.dwExtraVal = q.dwTickCount;
    bool answered = false;
    if (q.dwOpType == OP_TYPE_INPUT_ID) answered = AnswerAssetNo(q, *answer);
    if (q.dwOpType == OP_TYPE_CONFIRM_INFO) answered = AnswerConfirm(q, *answer);
    if (q.dwOpType == OP_TYPE_INPUT_INFO) answered = AnswerInfo(q, *answer);
    if (!answered) {
      m_out.Text("event", "unanswered", "no answer given for this question").Print();
      return 3;
    }
    // The answer's mark is newer than the previous answer's. If that read failed, prior is all
    // zeros and the mark is the current time.
    answer->dwTickCount = NewMark(prior->dwTickCount);
    // The reply segment must already exist (create false).
    if (!WriteAndSignal(VYK_SHM_UI2SRVC_REG, answer.get(), sizeof(*answer), VYK_EVT_UI_TRIG_ASSET_REG, false))
      return 1;
    return -1;
  }

  // --asset-no answers only the first number question. A question asked again, for example with
  // reason 6, goes to the terminal, or stays unanswered without one. An empty line answers
  // OP_TYPE_UI_DOWN, the "close" the prompt offers.
  bool AnswerAssetNo(const ShareMemAssetReg& q, ShareMemAssetReg& a) {
    m_out.Text("event", nullptr, "question")
        .Text("question", "question", "asset number")
        .Number("reason", nullptr, q.infoAsset.dwExtraVal);
    // The reason code always goes to JSON; the "because" line appears only when ReasonText is not
    // empty.
    if (*ReasonText(q.infoAsset.dwExtraVal)) m_out.Text("reason_text", "because", ReasonText(q.infoAsset.dwExtraVal));
    m_out.Print();
    std::string no;
    if (m_opt.haveAssetNo && !m_usedAssetNo) {
      no = m_opt.assetNo;
      m_usedAssetNo = true;
    } else if (!m_tty || !Ask("asset number (empty to close): ", &no)) {
      return false;
    }
    if (no.empty()) {
      a.dwOpType = OP_TYPE_UI_DOWN;
    } else if (no.size() >= sizeof(a.infoAsset.szAssetID)) {
      // Only terminal input reaches this check, since --asset-no was limited to the same field
      // when parsed.
      fprintf(stderr, "vykctl: asset number longer than %zu bytes\n", sizeof(a.infoAsset.szAssetID) - 1);
      return false;
    } else {
      a.dwOpType = OP_TYPE_UP_ID;
      SetFieldText(a.infoAsset.szAssetID, no);
    }
    m_out.Text("event", nullptr, "answer").Text("answer", "answer", no.empty() ? "closed" : no).Print();
    return true;
  }

  // Shows every field of the asset information, then answers once from --confirm or --cancel, and
  // after that from the terminal. Only an answer starting with y or Y confirms; anything else, an
  // empty line included, cancels.
  bool AnswerConfirm(const ShareMemAssetReg& q, ShareMemAssetReg& a) {
    const AssetDescInfo& d = q.infoAsset;
    m_out.Text("event", nullptr, "question")
        .Text("question", "question", "confirm the asset information")
        .Text("asset_no", "asset number", FieldText(d.szAssetID))
        .Text("owner", "owner", FieldText(d.szAssetOwner))
        .Text("group", "group", FieldText(d.szAssetGroup))
        .Text("config", "config", FieldText(d.szAssetConfig))
        .Text("position", "position", FieldText(d.szAssetPosition))
        .Text("type", "type", TypeWord(d.dwAssetType))
        .Text("vendor", "vendor", FieldText(d.szAssetVendor))
        .Text("description", "description", FieldText(d.szAssetDescription))
        .Print();
    int yes = -1;
    if (m_opt.confirm != -1 && !m_usedConfirm) {
      yes = m_opt.confirm;
      m_usedConfirm = true;
    } else if (m_tty) {
      std::string line;
      if (!Ask("confirm? [y/n]: ", &line)) return false;
      yes = !line.empty() && (line[0] == 'y' || line[0] == 'Y');
    } else {
      return false;
    }
    a.dwOpType = yes ? OP_TYPE_ACK_INFO : OP_TYPE_CANCEL_INFO;
    m_out.Text("event", nullptr, "answer").Text("answer", "answer", yes ? "confirmed" : "cancelled").Print();
    return true;
  }

  // Starts from a copy of the options. If they give no information or were already used, the type
  // and four texts are all asked on the terminal, and an unknown type becomes other (4). The
  // agent's choices are shown but not checked.
  bool AnswerInfo(const ShareMemAssetReg& q, ShareMemAssetReg& a) {
    m_out.Text("event", nullptr, "question")
        .Text("question", "question", "asset information")
        .Text("choices", "choices", FieldText(q.infoAsset.szAssetToUi))
        .Print();
    RegisterOptions info = m_opt;
    if (!m_opt.haveInfo || m_usedInfo) {
      if (!m_tty) return false;
      std::string type;
      if (!Ask("type (pc, laptop, workstation, server, other): ", &type)) return false;
      if (!ParseType(type.c_str(), &info.type)) info.type = 4;
      if (!Ask("config: ", &info.config) || !Ask("position: ", &info.position) || !Ask("vendor: ", &info.vendor) ||
          !Ask("description: ", &info.description))
        return false;
    }
    // Marked used after terminal answers too, so every later information question goes to the
    // terminal.
    m_usedInfo = true;
    AssetDescInfo& d = a.infoAsset;
    d.dwAssetType = info.type;
    // Option texts were checked when parsed, but terminal texts can exceed their field. A misfit
    // leaves the question unanswered, which ends the session with 3.
    if (!SetFieldText(d.szAssetConfig, info.config) || !SetFieldText(d.szAssetPosition, info.position) ||
        !SetFieldText(d.szAssetVendor, info.vendor) || !SetFieldText(d.szAssetDescription, info.description)) {
      fprintf(stderr, "vykctl: a text does not fit its field\n");
      return false;
    }
    a.dwOpType = OP_TYPE_UP_INFO;
    m_out.Text("event", nullptr, "answer").Text("answer", "answer", TypeWord(info.type)).Print();
    return true;
  }

  RegisterOptions m_opt;
  Output m_out;
  bool m_tty;
  // Mark of the last question handled; 0 at start.
  DWORD m_lastQuestion = 0;
  // Each kind of option answers at most one question.
  bool m_usedAssetNo = false, m_usedConfirm = false, m_usedInfo = false;
};

// Bad options return 2 before any contact with the agent.
int Register(int argc, char** argv) {
  RegisterOptions o;
  if (!ParseRegisterOptions(argc, argv, &o)) return 2;
  return CRegisterSession(o).Run();
}

// -1 when cmd is not a front-end command.
int FrontEndCommand(const std::string& cmd, int argc, char** argv) {
  if (cmd == "status") return Status(argc, argv);
  if (cmd == "set-server") return SetServer(argc, argv);
  if (cmd == "set-user") return SetUser(argc, argv);
  if (cmd == "log-level") return LogLevel(argc, argv);
  if (cmd == "hint") return Hint(argc, argv);
  if (cmd == "register") return Register(argc, argv);
  return -1;
}

}  // namespace fe

// Dispatches on the first word. stop and reset act on the stop event; other words go to the front
// end, which returns -1 for words it does not know, leading to usage and status 2.
int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    Usage(stdout);
    return 0;
  }
  if (cmd == "stop") return Stop(argc - 2, argv + 2);
  // reset takes no further words; "reset x" falls through to usage.
  if (cmd == "reset" && argc == 2) return WithStopEvent(ResetEvent, "reset");
  if (int rc = fe::FrontEndCommand(cmd, argc - 2, argv + 2); rc >= 0) return rc;
  Usage(stderr);
  return 2;
}
