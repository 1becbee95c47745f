// SPDX-License-Identifier: Apache-2.0
// The front end's records as vykctl reads, writes and prints them, and the
// dispatch of the front-end commands.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "VykAgentCommon.h"
#include "Vykctl.h"
#include "pipc.h"

namespace fe {

// Set by OnInterrupt and polled by the register session and by Hint to leave their waits; it is
// volatile sig_atomic_t so that the store made in the handler is seen by the loop.
volatile sig_atomic_t s_interrupted = 0;

namespace {
void OnInterrupt(int) { s_interrupted = 1; }
}  // namespace

// sa_flags is zeroed, so SA_RESTART is not set. A Ctrl-C or a kill then only sets the flag instead
// of ending the process, and each polling loop leaves at its next check.
void CatchInterrupts() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = OnInterrupt;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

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

// Codes 0 to 4 index the table in order; any larger code gives "unknown" instead of reading past
// the array.
const char* OnlineWord(DWORD s) {
  static const char* const kWords[] = {"no channel", "ready", "going online", "online", "registration pending"};
  return s < 5 ? kWords[s] : "unknown";
}

// Codes 0 to 6 index the table; the register session takes 6, "registered", as the end of the
// dialogue.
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

const char* IpModeWord(DWORD m) { return m == 1 ? "IPv4" : m == 2 ? "IPv6" : "none"; }

// A word's index here is its type code: ParseType turns a word into that index, so reordering the
// table changes the numbers sent to the agent.
const char* const kTypeWords[] = {"pc", "laptop", "workstation", "server", "other"};

// Any code above 4 falls back to index 4, "other", so the lookup stays inside the table.
const char* TypeWord(DWORD t) { return kTypeWords[t < 5 ? t : 4]; }

// Writes rec into segment shm and then signals event so the agent reads it. With create false, the
// segment must already exist: a read of size bytes probes it first, and the command stops rather
// than make a segment no agent reads. Every handle opened is destroyed on each path. It returns
// false after printing the cause.
bool WriteAndSignal(const char* shm, const void* rec, size_t size, const char* event, bool create) {
  PIPC_HANDLE h = nullptr;
  if (create) {
    h = CreateSharedMem(shm, size);
  } else {
    std::vector<char> probe(size);
    if (ReadSharedMem(shm, probe.data(), size) != 0) {
      fprintf(stderr, "vykctl: segment \"%s\" not found: is the agent running?\n", shm);
      return false;
    }
    h = CreateSharedMem(shm, size);
  }
  if (h == nullptr || WriteSharedMem(h, rec, size) != 0) {
    fprintf(stderr, "vykctl: cannot write \"%s\": %s\n", shm, strerror(errno));
    if (h != nullptr) DestroySharedMem(h);
    return false;
  }
  DestroySharedMem(h);
  PIPC_HANDLE ev = CreateEvent(event);
  if (ev == nullptr || SetEvent(ev) != 0) {
    fprintf(stderr, "vykctl: cannot signal \"%s\": %s\n", event, strerror(errno));
    if (ev != nullptr) DestroyEvent(ev);
    return false;
  }
  DestroyEvent(ev);
  return true;
}

// The mark for a new record is the time in seconds, unless that is not above previous, in which
// case it is previous + 1, so marks always rise. For example, previous 1000 and now 999 gives
// 1001.
DWORD NewMark(DWORD previous) {
  DWORD now = static_cast<DWORD>(time(nullptr));
  return now > previous ? now : previous + 1;
}

// Each state goes out both as a word and as its raw code under a *_code key.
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
  // Not online: the server never accepted an answer. A server set up with
  // other keys drops every request silently, so name that cause too.
  if (st.dwVykOnlineStatus != DOS_ONLINE && st.dwVykOnlineStatus != DOS_REG_PENDING)
    out.Text("offline_hint", "not online",
             "no accepted answer from the server: is it up and reachable, and are PACKET_KEY and "
             "CHECKSUM_SUFFIX in VykShared.conf the server's? (the agent's log names checksum failures)");
}

// Looks at every argument, wherever the flag sits, and only for an exact match.
bool HasFlag(int argc, char** argv, const char* flag) {
  for (int i = 0; i < argc; ++i)
    if (strcmp(argv[i], flag) == 0) return true;
  return false;
}

// Decimal only. The first character must be a digit, so a sign or leading space that strtoul would
// accept is refused ("-1" would otherwise wrap). Trailing text, ERANGE and values above max are
// refused too, and *value is left untouched on failure. For example, "65536" with max 65535 gives
// false.
bool ParseUnsigned(const char* text, unsigned long max, unsigned long* value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

}  // namespace fe
