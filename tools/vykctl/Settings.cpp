// vykctl set-server, set-user, log-level and hint: the front end's
// information and configuration records, and the agent's hints.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "TavroUtility.h"
#include "Vykctl.h"

namespace fe {

namespace {

// Changes fields of the front end's information record, keeping the others.
int UpdateTavroInfo(const std::function<void(ShareMemTavroToVyka&)>& change) {
  auto info = NewRecord<ShareMemTavroToVyka>();
  if (!ReadRecord(VYK_SHM_TAVRO2VYKA_INFO, info.get())) memset(info.get(), 0, sizeof(*info));
  change(*info);
  return WriteAndSignal(VYK_SHM_TAVRO2VYKA_INFO, info.get(), sizeof(*info), VYK_EVT_TAVRO_INFO_CHG, true) ? 0 : 1;
}

}  // namespace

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
  cfg.dwTickCount = NewMark(cfg.dwTickCount);
  if (cfg.dwLangCode == 0) cfg.dwLangCode = 1033;
  cfg.dwLogLevel = level;
  if (!WriteAndSignal(VYK_SHM_UI2SRVC_UICFG, &cfg, sizeof(cfg), VYK_EVT_UICFG_CHANGED, false)) return 1;
  // The agent takes at most 5 and publishes the level in force.
  const DWORD want = level > 5 ? 5 : level;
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

}  // namespace fe
