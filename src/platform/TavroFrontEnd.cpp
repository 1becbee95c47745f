// SPDX-License-Identifier: Apache-2.0
// The front end's process values (USER, HOME) from /etc/Vyk/frontend.proc.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "CfgFile.h"
#include "RootedPath.h"
#include "TavroUtility.h"

namespace {

const char* const kTag = "VykaUtil";
const char* const kProcFile = "/etc/Vyk/frontend.proc";

// Login names as useradd accepts them; the name reaches a sudo command line.
bool ValidUserName(const std::string& u) {
  // A leading '-' is refused so the name cannot be read as an option, and names longer than 32
  // characters are refused too.
  if (u.empty() || u.size() > 32 || u[0] == '-') return false;
  for (size_t i = 0; i < u.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(u[i]);
    // isalnum is limited to ASCII because its answer for bytes 0x80 and up depends on the locale.
    // '$' passes only as the last character, so "host$" is accepted and "a$b" is not.
    bool ok = (c < 0x80 && isalnum(c)) || c == '.' || c == '_' || c == '-' || (c == '$' && i + 1 == u.size());
    if (!ok) return false;
  }
  // "." and ".." pass the character loop, so they are refused here.
  return u != "." && u != "..";
}

bool ValidHome(const std::string& h) {
  if (h.empty() || h[0] != '/') return false;
  for (unsigned char c : h)
    if (c < 0x20 || c == 0x7F) return false;
  // The added slash lets one search also catch ".." at the end: "/home/.." becomes "/home/../" and
  // is refused, while "/home/..x" is kept.
  std::string padded = h + "/";
  return padded.find("/../") == std::string::npos;
}

bool LookUpUser(const std::string& name, uid_t* uid, std::string* home) {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(4096);
  int rc;
  // The buffer doubles from 4096 bytes while getpwnam_r reports ERANGE. It stops growing at 1 MiB,
  // and a final ERANGE then fails the lookup.
  while ((rc = getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  // An unknown account returns 0 with found left null, so both are checked.
  if (rc != 0 || found == nullptr) return false;
  *uid = pw.pw_uid;
  *home = pw.pw_dir ? pw.pw_dir : "";
  return true;
}

}  // namespace

int utl_LoadFrontEndProcInfo(CCfgFile& cfg) {
  std::string path = vyk::RootedPath(kProcFile);
  // O_NOFOLLOW fails the open on a symbolic link. O_NONBLOCK keeps a FIFO at this path from
  // blocking, and the S_ISREG test then refuses it.
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is logged only at level 4; other open errors are logged at level 1.
    tavro::log(kTag, errno == ENOENT ? 4 : 1, "utl_LoadFrontEndProcInfo: open %s failed, %s.", path.c_str(),
               strerror(errno));
    return 0;
  }
  struct stat st;
  // These checks run on the opened descriptor, so they describe the very file that is read. 022 is
  // the group and other write bits.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 022) != 0) {
    tavro::log(kTag, 1, "utl_LoadFrontEndProcInfo: %s refused: not a regular file or writable by others.",
               path.c_str());
    close(fd);
    return 0;
  }
  // Once fdopen succeeds, the stream owns fd and fclose closes it.
  FILE* fp = fdopen(fd, "r");
  if (fp == nullptr) {
    close(fd);
    return 0;
  }
  CCfgFile file(16);
  int rc = file.LoadCfgStream(fp, path.c_str());
  fclose(fp);
  std::string user, home;
  if (rc != CFG_OK || file.GetValue("USER", user) != CFG_OK) {
    tavro::log(kTag, 2, "utl_LoadFrontEndProcInfo: no USER in %s, %s.", path.c_str(), file.GetError());
    return 0;
  }
  uid_t uid = 0;
  std::string pwHome;
  if (!ValidUserName(user) || !LookUpUser(user, &uid, &pwHome)) {
    tavro::log(kTag, 1, "utl_LoadFrontEndProcInfo: %s names an unknown or invalid user.", path.c_str());
    return 0;
  }
  // Ownership can only be judged after the lookup, because the owner allowed besides root is the
  // uid of the user the file names.
  if (st.st_uid != 0 && st.st_uid != uid) {
    tavro::log(kTag, 1, "utl_LoadFrontEndProcInfo: %s refused: owned by uid %u, neither root nor %s.",
               path.c_str(), static_cast<unsigned>(st.st_uid), user.c_str());
    return 0;
  }
  // A missing or empty HOME falls back to the passwd home, which must pass the same check.
  if (file.GetValue("HOME", home) != CFG_OK || home.empty()) home = pwHome;
  if (!ValidHome(home)) {
    tavro::log(kTag, 1, "utl_LoadFrontEndProcInfo: %s gives an invalid HOME.", path.c_str());
    return 0;
  }
  // cfg is written only after every check has passed, so any refusal leaves it as it was.
  cfg.SetValue("USER", user);
  cfg.SetValue("HOME", home);
  return 1;
}
