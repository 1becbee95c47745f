// SPDX-License-Identifier: Apache-2.0
// Logging and standard-output routing.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/spdlog.h>

#include "TavroUtility.h"

namespace {

const size_t kLogFileSize = 5u * 1024 * 1024;
const size_t kLogFiles = 3;

std::atomic<int> s_level{1};
// Never destroyed: a thread still running while the process exits (a
// dialogue, the hot-plug loop) may log after static destruction began.
std::mutex& s_loggerLock = *new std::mutex;
std::shared_ptr<spdlog::logger>& s_logger = *new std::shared_ptr<spdlog::logger>;

// 1 when standard error is the journal's stream (checked once, at the first
// line or when the log opens), 0 when not, -1 not checked yet.
std::atomic<int> s_journal{-1};
std::mutex s_journalLock;

std::mutex s_stdLock;
int s_consoleFd = -1;  // the standard output the process started with

std::shared_ptr<spdlog::logger> CurrentLogger() {
  std::lock_guard<std::mutex> guard(s_loggerLock);
  return s_logger;
}

// Under systemd the unit's standard error is a stream to the journal, named
// by JOURNAL_STREAM ("device:inode"); a "<N>" in front of a line written
// there is its priority.
bool StderrIsJournal() {
  const char* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0, ino = 0;
  char extra = 0;
  if (sscanf(stream, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

bool JournalOn() {
  int on = s_journal.load(std::memory_order_relaxed);
  if (on < 0) {
    on = StderrIsJournal() ? 1 : 0;
    s_journal.store(on);
  }
  return on == 1;
}

bool MentionsFailure(const std::string& line) {
  std::string lower(line);
  for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"fail", "error", "cannot", "can't", "refuse", "invalid"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Level 1 holds failures and key events alike: the failures (by their
// wording) are errors, the rest notices; 2 is information, 3 and up debug.
int JournalPriority(int level, const std::string& line) {
  if (level <= 1) return MentionsFailure(line) ? 3 : 5;
  return level == 2 ? 6 : 7;
}

void WriteJournal(const char* tag, int level, const std::string& line) {
  std::string out = "<" + std::to_string(JournalPriority(level, line)) + ">[" + (tag ? tag : "") + "] " + line + "\n";
  std::lock_guard<std::mutex> guard(s_journalLock);
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the journal gone: the file log still has the line
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void VWrite(const char* tag, int level, const char* fmt, va_list ap) {
  if (level > s_level.load(std::memory_order_relaxed)) return;
  std::shared_ptr<spdlog::logger> logger = CurrentLogger();
  if (!logger && level > 1) return;

  char stackBuf[1024];
  std::string heapBuf;
  const char* msg = stackBuf;
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(stackBuf, sizeof(stackBuf), fmt ? fmt : "", copy);
  va_end(copy);
  if (n < 0) {
    msg = "(bad log format)";
    n = static_cast<int>(strlen(msg));
  } else if (static_cast<size_t>(n) >= sizeof(stackBuf)) {
    heapBuf.resize(static_cast<size_t>(n) + 1);
    vsnprintf(&heapBuf[0], heapBuf.size(), fmt, ap);
    heapBuf.resize(static_cast<size_t>(n));
    msg = heapBuf.c_str();
  }
  // One line per call: a message from the network or a file cannot forge
  // further log lines.
  std::string line(msg, static_cast<size_t>(n));
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }

  const bool journal = JournalOn();
  if (journal) WriteJournal(tag, level, line);
  if (logger) {
    logger->info("[{}] L{} {}", tag ? tag : "", level, line);
  } else if (!journal) {
    fprintf(stderr, "[%s] L%d %s\n", tag ? tag : "", level, line.c_str());
  }
}

bool MakeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    path = dir.substr(0, next);
    if (!path.empty() && mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Points fd 1 at `fd` (which the caller closes), flushing what stdout holds.
int RouteStdout(int fd) {
  std::lock_guard<std::mutex> guard(s_stdLock);
  fflush(stdout);
  if (s_consoleFd < 0) {
    s_consoleFd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (s_consoleFd < 0) return -1;
  }
  return dup2(fd, STDOUT_FILENO) < 0 ? -1 : 0;
}

}  // namespace

namespace tavro {

void log(const char* tag, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VWrite(tag, level, fmt, ap);
  va_end(ap);
}

}  // namespace tavro

void utl_WriteLog(const char* tag, int level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  VWrite(tag, level, fmt, ap);
  va_end(ap);
}

bool utl_CreateLog(const char* dir, unsigned char level) {
  if (dir == nullptr || *dir == '\0') return false;
  std::string d(dir);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (!MakeDirs(d)) {
    fprintf(stderr, "utl_CreateLog: cannot create %s, %s\n", d.c_str(), strerror(errno));
    return false;
  }
  std::string file = d + "/" + program_invocation_short_name + ".log";
  try {
    spdlog::file_event_handlers handlers;
    // Logs may hold addresses and user names: not for every local user.
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* fp) { fchmod(fileno(fp), 0640); };
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, kLogFileSize, kLogFiles, false,
                                                                       handlers);
    auto logger = std::make_shared<spdlog::logger>("vyk", sink);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %t %v");
    logger->set_level(spdlog::level::trace);
    // A daemon that dies must not take its last lines with it.
    logger->flush_on(spdlog::level::trace);
    {
      std::lock_guard<std::mutex> guard(s_loggerLock);
      s_logger = logger;
    }
  } catch (const spdlog::spdlog_ex& e) {
    fprintf(stderr, "utl_CreateLog: cannot open %s, %s\n", file.c_str(), e.what());
    return false;
  }
  s_journal.store(StderrIsJournal() ? 1 : 0);
  s_level.store(level);
  return true;
}

unsigned char utl_GetLogLevel() { return static_cast<unsigned char>(s_level.load()); }

void utl_SetLogLevel(unsigned char level) { s_level.store(level); }

int utl_EnableStdToFile(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    tavro::log("VykaUtil", 1, "utl_EnableStdToFile: open %s failed, %s.", path, strerror(errno));
    return -1;
  }
  int rc = RouteStdout(fd);
  close(fd);
  if (rc != 0) tavro::log("VykaUtil", 1, "utl_EnableStdToFile: redirect failed, %s.", strerror(errno));
  return rc;
}

int utl_EnableStdToConsole() {
  std::lock_guard<std::mutex> guard(s_stdLock);
  if (s_consoleFd < 0) return 0;  // never routed away
  fflush(stdout);
  if (dup2(s_consoleFd, STDOUT_FILENO) < 0) {
    tavro::log("VykaUtil", 1, "utl_EnableStdToConsole: redirect failed, %s.", strerror(errno));
    return -1;
  }
  return 0;
}

int utl_DisableStd() {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    tavro::log("VykaUtil", 1, "utl_DisableStd: open /dev/null failed, %s.", strerror(errno));
    return -1;
  }
  int rc = RouteStdout(fd);
  close(fd);
  if (rc != 0) tavro::log("VykaUtil", 1, "utl_DisableStd: redirect failed, %s.", strerror(errno));
  return rc;
}
