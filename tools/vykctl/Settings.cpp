// SPDX-License-Identifier: Apache-2.0
// vykctl set-server, set-user, log-level and hint: the front end's
// information and configuration records, and the agent's hints.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "TavroUtility.h"
#include "Vykctl.h"

namespace fe {

namespace {

// Changes fields of the front end's information record, keeping the others.
int UpdateTavroInfo(const std::function<void(ShareMemTavroToVyka&)>& change) {
  // With no readable record, it starts from zeros, so fields not changed reach the agent as zeros.
  auto info = NewRecord<ShareMemTavroToVyka>();
  if (!ReadRecord(VYK_SHM_TAVRO2VYKA_INFO, info.get())) memset(info.get(), 0, sizeof(*info));
  change(*info);
  // create is true, so the record is written even before the agent has made the segment.
  return WriteAndSignal(VYK_SHM_TAVRO2VYKA_INFO, info.get(), sizeof(*info), VYK_EVT_TAVRO_INFO_CHG, true) ? 0 : 1;
}

// The front end's settings with LOG_LEVEL set to `level`: every LOG_LEVEL
// line gets the value (keeping what followed it: a tab, a carriage return),
// the other lines stay as they are; appended when there is none.
std::string WithLogLevel(const std::string& text, unsigned long level) {
  const std::string value = "LOG_LEVEL=" + std::to_string(level);
  std::string out;
  bool found = false;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    const bool last = end == std::string::npos;
    std::string line = text.substr(at, last ? std::string::npos : end - at);
    const size_t eq = line.find('=');
    // A line with no '=' gets an empty key and so is never matched.
    std::string key = line.substr(0, eq == std::string::npos ? 0 : eq);
    key.erase(0, key.find_first_not_of(" \t"));
    key.erase(key.find_last_not_of(" \t") + 1);
    if (eq != std::string::npos && key == "LOG_LEVEL") {
      size_t tail = line.size();
      while (tail > eq + 1 && (line[tail - 1] == '\t' || line[tail - 1] == '\r' || line[tail - 1] == ' ')) --tail;
      line = value + line.substr(tail);
      found = true;
    }
    out += line;
    if (!last) out += '\n';
    at = last ? text.size() : end + 1;
  }
  // A newline is first added when the last line lacked one. Empty text gives "LOG_LEVEL=n\n".
  if (!found) out += (out.empty() || out.back() == '\n' ? "" : "\n") + value + "\n";
  return out;
}

// Replaces the file in one step (a temporary beside it, renamed over it),
// keeping its mode and owner; the file a symbolic link names is the one
// replaced (conf/ is a link to /etc/vykagent in the package).
bool SaveLogLevel(const std::string& path, unsigned long level, std::string* why) {
  char real[PATH_MAX];
  // Resolving the link makes rename replace the real file and not the link. When the path does not
  // resolve, for example a missing file, the given path is used.
  std::string target = realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
  std::string text;
  struct stat st;
  // These defaults apply to a file that does not exist yet: mode 0644, owned by the effective user
  // and group.
  st.st_mode = 0644;
  st.st_uid = geteuid();
  st.st_gid = getegid();
  // O_NOFOLLOW refuses a link that appears after resolving. O_NONBLOCK keeps a FIFO from blocking
  // the open, and the S_ISREG check then refuses it.
  int fd = open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      *why = "not a regular file";
      return false;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
    // errno is saved before close can change it.
    const int err = errno;
    close(fd);
    if (n < 0) {
      *why = strerror(err);
      return false;
    }
  } else if (errno != ENOENT) {
    *why = strerror(errno);
    return false;
  }
  const std::string out = WithLogLevel(text, level);
  const size_t slash = target.rfind('/');
  // The temporary file sits in the target's directory so that rename stays within one filesystem
  // and replaces the file in one step.
  std::string tmp = (slash == std::string::npos ? std::string(".") : target.substr(0, slash)) + "/.Tavro.conf.XXXXXX";
  int tfd = mkostemp(&tmp[0], O_CLOEXEC);
  if (tfd < 0) {
    *why = strerror(errno);
    return false;
  }
  bool ok = fchmod(tfd, st.st_mode & 07777) == 0;
  // fchown is called only when the owner or group differs from the effective ones.
  if (ok && (st.st_uid != geteuid() || st.st_gid != getegid())) ok = fchown(tfd, st.st_uid, st.st_gid) == 0;
  for (size_t done = 0; ok && done < out.size();) {
    ssize_t n = write(tfd, out.data() + done, out.size() - done);
    // Retries after EINTR; a write that returns 0 counts as failure so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && fsync(tfd) == 0;
  const int err = errno;
  close(tfd);
  if (!ok || rename(tmp.c_str(), target.c_str()) != 0) {
    *why = strerror(ok ? errno : err);
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

// Arguments are an IPv4 address and an optional port 1 to 65535. The address is stored in host
// byte order, and the stored port is left unchanged when none is given.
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

int SetUser(int argc, char** argv) {
  if (argc != 1 || argv[0][0] == '-') {  // an option is never a user name
    Usage(stderr);
    return 2;
  }
  std::string name = argv[0];
  // The limit leaves a byte for the terminating NUL of szTavroUserName.
  if (name.size() >= sizeof(ShareMemTavroToVyka::szTavroUserName)) {
    fprintf(stderr, "vykctl: user name longer than %zu bytes\n", sizeof(ShareMemTavroToVyka::szTavroUserName) - 1);
    return 2;
  }
  int rc = UpdateTavroInfo([&](ShareMemTavroToVyka& info) { SetFieldText(info.szTavroUserName, name); });
  if (rc == 0) printf("user: %s\n", name.c_str());
  return rc;
}

int LogLevel(int argc, char** argv) {
  unsigned long level = 0;
  const bool save = HasFlag(argc, argv, "--save");
  // Accepts "level" or the level and --save in either order; the level must be 0 to 255.
  if (argc != (save ? 2 : 1) || !ParseUnsigned(argv[strcmp(argv[0], "--save") == 0 ? 1 : 0], 255, &level)) {
    Usage(stderr);
    return 2;
  }
  if (save) {
    const std::string path = std::string(utl_GetInstallDir()) + "/conf/Tavro.conf";
    std::string why;
    if (!SaveLogLevel(path, level, &why)) {
      fprintf(stderr, "vykctl: cannot save LOG_LEVEL in %s: %s\n", path.c_str(), why.c_str());
      return 1;
    }
    printf("saved: LOG_LEVEL=%lu in %s\n", level, path.c_str());
  }
  // Read first so that the other configuration fields are sent back as they were.
  ShareMemUiToSrvcUiCfg cfg;
  if (!ReadRecord(VYK_SHM_UI2SRVC_UICFG, &cfg)) {
    if (save) {
      printf("no agent running: the level applies at its next start.\n");
      return 0;
    }
    fprintf(stderr, "vykctl: segment \"%s\" not found: is the agent running?\n", VYK_SHM_UI2SRVC_UICFG);
    return 1;
  }
  cfg.dwTickCount = NewMark(cfg.dwTickCount);
  // A zero language code is replaced by a fixed default before writing.
  if (cfg.dwLangCode == 0) cfg.dwLangCode = 1033;
  cfg.dwLogLevel = level;
  if (!WriteAndSignal(VYK_SHM_UI2SRVC_UICFG, &cfg, sizeof(cfg), VYK_EVT_UICFG_CHANGED, false)) return 1;
  // The agent takes at most 5 and publishes the level in force.
  const DWORD want = level > 5 ? 5 : level;
  // Polls the published status until it shows the capped level, for example 5 when 9 was asked, or
  // until kConfirmLevelMs passes.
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

// The only argument accepted is --json; it prints each new hint until interrupted, then returns 0.
int Hint(int argc, char** argv) {
  bool json = HasFlag(argc, argv, "--json");
  if (argc > (json ? 1 : 0)) {
    Usage(stderr);
    return 2;
  }
  CatchInterrupts();
  auto rec = NewRecord<ShareMemAssetReg>();
  // Starting from the current mark keeps a hint already published from being printed again.
  DWORD last = ReadRecord(VYK_SHM_SRVC2UI_REG, rec.get()) ? rec->dwTickCount : 0;
  Output out(json);
  // Polled, not waited on: the front end's event is left to the front end.
  while (!s_interrupted) {
    // Every new record advances last, but only hint records are printed.
    if (ReadRecord(VYK_SHM_SRVC2UI_REG, rec.get()) && rec->dwTickCount != last) {
      last = rec->dwTickCount;
      if (rec->dwOpType == OP_TYPE_UI_HINT) out.Text("hint", "hint", FieldText(rec->infoAsset.szAssetDescription)).Print();
    }
    usleep(kPollMs * 1000);
  }
  return 0;
}

}  // namespace fe
