/*
 * Reads and writes the agent's identity and server settings, kept in the client id and info files
 * under the settings directory. GetMac walks the network interfaces through a replaceable
 * CNetIfSource, which by default uses ioctl on the live system, and InitGetVykHostID enciphers the
 * first MAC it finds into the host id. GetClientId loads the 32-hex-digit client id, making one
 * when needed, and rewrites its file atomically. InitAssetNo first upgrades values still in the
 * old cipher form and then deciphers the asset number, while InitVykEntry fills the port and
 * address and falls back to the customization when no address is stored. SaveCfgFile writes every
 * setting back under s_cfgFileLock, which the upgrade step also takes, and
 * RemoveStaleSettingsTemps deletes temporaries left by interrupted atomic writes.
 */
#include "VykIdentity.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CfgFile.h"
#include "RootedPath.h"
#include "ShellRunner.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"
#include "VykAgentUtil.h"
#include "pipc.h"

namespace {

const char* const kTag = "VykAgent";
const char* const kUtilTag = "VykaUtil";
const char* const kSettingsDir = "/etc/Vyk";
// The settings name the server and hold the asset number; only the agent
// reads them.
const unsigned int kSettingsFileMode = 0600;
const mode_t kSettingsDirMode = 0755;
// The front end's group may add its own file, but the sticky bit keeps it
// from removing or replacing root's files.
const mode_t kSettingsDirGroupMode = 01775;
const char* const kInfoFile = "/etc/Vyk/vykInfo.conf";
const char* const kClientIdFile = "/etc/Vyk/vykClientId.conf";
const USHORT kDefaultPort = 9029;

// Default source: interface names come from if_nameindex, and flags and hardware addresses come
// from ioctl on an AF_INET socket opened close-on-exec.
class CSystemNetIfSource : public CNetIfSource {
 public:
  bool ListNames(std::vector<std::string>& names) override {
    struct if_nameindex* list = if_nameindex();
    if (list == nullptr) return false;
    // The list ends at an entry with index 0, and a null name also stops the walk. The list is
    // freed only after each name has been copied into a string.
    for (struct if_nameindex* p = list; p->if_index != 0 && p->if_name != nullptr; ++p)
      names.emplace_back(p->if_name);
    if_freenameindex(list);
    return true;
  }
  int OpenQuerySocket() override { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  bool GetFlags(int sock, const std::string& name, short& flags) override {
    struct ifreq req;
    if (!Prepare(req, name)) return false;
    if (ioctl(sock, SIOCGIFFLAGS, &req) != 0) return false;
    flags = req.ifr_flags;
    return true;
  }
  bool GetHwAddr(int sock, const std::string& name, unsigned char (&mac)[6]) override {
    struct ifreq req;
    if (!Prepare(req, name)) return false;
    if (ioctl(sock, SIOCGIFHWADDR, &req) != 0) return false;
    // Only the first 6 bytes of the hardware address are kept.
    std::memcpy(mac, req.ifr_hwaddr.sa_data, 6);
    return true;
  }
  void CloseQuerySocket(int sock) override { close(sock); }

 private:
  static bool Prepare(struct ifreq& req, const std::string& name) {
    std::memset(&req, 0, sizeof(req));
    // ifr_name counts its NUL, so a name that fills it or is longer is refused with ENAMETOOLONG
    // rather than cut short. The caller then logs strerror(errno).
    if (name.size() >= sizeof(req.ifr_name)) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(req.ifr_name, name.c_str(), name.size() + 1);
    return true;
  }
};

CSystemNetIfSource s_systemNetIf;
// A null pointer means the system source. The pointer is swapped atomically, and nothing here ever
// deletes what is installed.
std::atomic<CNetIfSource*> s_netIfOverride{nullptr};

CNetIfSource& NetIf() {
  CNetIfSource* src = s_netIfOverride.load();
  return src ? *src : s_systemNetIf;
}

// Serialises SaveCfgFile: several threads rewrite the settings file.
std::mutex s_cfgFileLock;

// Checked decimal conversion of the whole text into [0, max].
bool ParseDecimal(const char* text, unsigned long max, unsigned long& value) {
  // A leading digit is required because strtoul would otherwise accept spaces and a sign, and "-1"
  // would wrap to a huge value. errno is cleared so that only this call's ERANGE is seen. For
  // example, "65536" with a max of 65535 fails, and "80x" fails on the 'x'.
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long v = strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v > max) return false;
  value = v;
  return true;
}

// Deciphers a stored value into out (room outSize); false when there is
// none or it does not decipher.
bool DecipherValue(const char* stored, char* out, int outSize) {
  // An empty stored value means not set. utl_decrpt receives the room in len and returns the plain
  // length there. A length equal to outSize leaves no byte for the NUL, so it is refused.
  if (stored[0] == '\0') return false;
  int len = outSize;
  if (utl_decrpt(out, &len, stored) != 0) return false;
  if (len < 0 || len >= outSize) return false;
  out[len] = '\0';
  return true;
}

}  // namespace

void PrepareSettingsDir() {
  vyk::RunShell(std::string("mkdir -p ") + vyk::ShellPath(kSettingsDir));
  // The agent clears its umask, so the directory may have been made 0777:
  // only root, and the front end's group (it drops its user values file
  // here), may add or swap files in it.
  const std::string dir = vyk::RootedPath(kSettingsDir);
  mode_t mode = kSettingsDirMode;
  gid_t gid = 0;
  // The sticky group mode is used only when the chown to the IPC group succeeds; otherwise the
  // directory stays 0755. A uid of -1 leaves the owner unchanged.
  if (vyk::IpcGroup(&gid) && chown(dir.c_str(), static_cast<uid_t>(-1), gid) == 0) mode = kSettingsDirGroupMode;
  if (chmod(dir.c_str(), mode) != 0 && errno != ENOENT)
    tavro::log(kTag, 1, "chmod %s failed, %s.", dir.c_str(), strerror(errno));
}


// Returns the previous override so the caller can put it back; passing nullptr restores the system
// source.
CNetIfSource* SetNetIfSource(CNetIfSource* source) { return s_netIfOverride.exchange(source); }

int GetMac(char* buf, int size) {
  CNetIfSource& netIf = NetIf();
  std::vector<std::string> names;
  if (!netIf.ListNames(names)) {
    tavro::log(kTag, 1, "GetMac:if_nameindex failed. %s.", strerror(errno));
    return -1;
  }
  int sock = netIf.OpenQuerySocket();
  if (sock < 0) {
    tavro::log(kTag, 1, "GetMac:socket failed, %s.", strerror(errno));
    return -1;
  }

  // The first interface, in if_nameindex order, that is not loopback and whose address reads is
  // the one used. Interfaces whose flags or address fail are skipped.
  bool found = false;
  unsigned char mac[6] = {0};
  for (const std::string& name : names) {
    tavro::log(kTag, 4, "GetMac:deal interface %s.", name.c_str());
    short flags = 0;
    if (!netIf.GetFlags(sock, name, flags)) {
      tavro::log(kTag, 1, "GetMac:ioctl error flag, %s.", strerror(errno));
      continue;
    }
    if (flags & IFF_LOOPBACK) {
      tavro::log(kTag, 4, "GetMac:skip loopback %s.", name.c_str());
      continue;
    }
    if (!netIf.GetHwAddr(sock, name, mac)) {
      tavro::log(kTag, 1, "GetMac:ioctl error mac, %s.", strerror(errno));
      continue;
    }
    found = true;
    break;
  }
  netIf.CloseQuerySocket(sock);
  if (!found) return -1;

  // Six bytes as uppercase hex with colons give 17 characters plus the NUL, for example
  // 00:1A:2B:3C:4D:5E.
  char text[18];
  snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
           mac[4], mac[5]);
  int len = static_cast<int>(strlen(text));
  // The caller's buffer needs 18 bytes; a smaller one gets -1 even though a MAC was found. On
  // success the text length, 17, is returned.
  if (buf == nullptr || size <= len) return -1;
  memcpy(buf, text, len + 1);
  tavro::log(kTag, 4, "GetMac:get mac, %s.", buf);
  return len;
}

BOOL GetGUID_32(char* guid, int& size, UINT& err) {
  // The 32 hex digits plus a NUL need 33 bytes. On a short or null buffer, size is set to that
  // room.
  if (guid == nullptr || size <= 32) {
    err = ER_INVALID_LEN;
    size = 33;
    return FALSE;
  }
  uuid_t id;
  uuid_generate(id);
  char text[37];
  uuid_unparse_upper(id, text);
  tavro::log(kTag, 1, "[GetGUID_32] stGuid %s.", text);
  // Each of the 16 bytes becomes two hex digits with a room of 3, so each NUL lands where the next
  // pair starts and the last NUL sits at guid[32]. The result is the UUID without hyphens.
  for (int i = 0; i < 16; ++i) snprintf(guid + 2 * i, 3, "%02X", id[i]);
  tavro::log(kTag, 1, "[GetGUID_32] pszGuid %s.", guid);
  return TRUE;
}

namespace {

// Accepts exactly 32 hex digits in either case. An empty string fails because n stays 0.
bool IsValidClientId(const char* id) {
  size_t n = 0;
  for (; id[n] != '\0'; ++n)
    if (!isxdigit(static_cast<unsigned char>(id[n]))) return false;
  return n == 32;
}

}  // namespace

// On any failure g_szClientId is cleared, and this function never creates or writes a file.
BOOL ReadClientId() {
  memset(g_szClientId, 0, sizeof(g_szClientId));
  CCfgFile cfg(128);
  if (cfg.LoadOwnCfgFile(vyk::RootedPath(kClientIdFile).c_str()) != CFG_OK ||
      cfg.GetValue("ClientId", g_szClientId, sizeof(g_szClientId)) != 0 || !IsValidClientId(g_szClientId)) {
    memset(g_szClientId, 0, sizeof(g_szClientId));
    return FALSE;
  }
  return TRUE;
}

BOOL GetClientId() {
  memset(g_szClientId, 0, sizeof(g_szClientId));
  const std::string path = vyk::RootedPath(kClientIdFile);

  CCfgFile cfg(128);
  const int load = cfg.LoadOwnCfgFile(path.c_str());
  tavro::log(kTag, 2, "[GetClientId]%s ncout=%d", cfg.GetError(), cfg.GetVarCount());
  // A file that is there but cannot be read may hold the machine's id: a new
  // one would change its identity for good.
  if (load != CFG_OK && load != CFG_ERR_MISSING && load != CFG_ERR_CAPACITY) {
    tavro::log(kTag, 1, "[GetClientId]cannot read the client id from %s (%s); start-up stops.", path.c_str(),
               cfg.GetError());
    return FALSE;
  }
  if (load != CFG_ERR_MISSING) {
    const int rc = cfg.GetValue("ClientId", g_szClientId, sizeof(g_szClientId));
    // When a partial read lacks the key, the id may still lie in the unread part, so start-up
    // stops instead of making a new id.
    if (rc == CFG_ERR_NO_KEY && load == CFG_ERR_CAPACITY) {
      tavro::log(kTag, 1, "[GetClientId]%s; the client id may lie past what was read; start-up stops.",
                 path.c_str());
      return FALSE;
    }
    // Other lookup failures, and values that are not 32 hex digits, clear the id so that a new one
    // is generated below.
    if (rc != 0) {
      tavro::log(kTag, 2, "[GetClientId]%s", cfg.GetError());
      memset(g_szClientId, 0, sizeof(g_szClientId));
    } else if (!IsValidClientId(g_szClientId)) {
      tavro::log(kTag, 1, "[GetClientId]\"%s\" in %s is no client id, a new one is made.", g_szClientId,
                 path.c_str());
      memset(g_szClientId, 0, sizeof(g_szClientId));
    }
  }

  if (g_szClientId[0] == '\0') {
    PrepareSettingsDir();
    int size = sizeof(g_szClientId);
    UINT err = 0;
    if (!GetGUID_32(g_szClientId, size, err)) {
      tavro::log(kTag, 1, "[GetClientId]GetGUID_32 failed error %d.", static_cast<int>(err));
      return FALSE;
    }
  }

  // The file is rewritten on every call, even when the id was read, so it ends up in one-line form
  // with kSettingsFileMode.
  std::string content = std::string("ClientId=") + g_szClientId + "\t\n";
  bool modeFailed = false;
  int rc = utl_WriteFileAtomic(path, content, kSettingsFileMode, &modeFailed);
  // A failed write still returns TRUE because the id is already in memory, and utl_WriteFileAtomic
  // leaves any old file intact.
  if (rc != 0) {
    tavro::log(kTag, 1, "[GetClientId] create file failed");
    return TRUE;
  }
  if (modeFailed) utl_WriteLog(kTag, 2, "[GetClientId] chmod %s failed.", path.c_str());
  return TRUE;
}

namespace {

// What a value deciphered from the old cipher form must look like before it
// is trusted enough to be rewritten.
bool PlausibleOldValue(const std::string& key, const char* plain) {
  // Guards against applying the legacy decipherment to values that were never in the old form. The
  // asset number must fit g_szAssetNo with no control characters. Port and address must be decimal
  // with at most 10 digits, and 4294967295 has 10.
  if (plain[0] == '\0') return false;
  if (key == "AssetNo") {
    if (strlen(plain) >= decltype(g_szAssetNo)::kSize) return false;
    for (const char* p = plain; *p; ++p)
      if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) return false;
    return true;
  }
  for (const char* p = plain; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return strlen(plain) <= 10;
}

// Values an older agent stored in the first cipher form (one keystream for
// every value) are read once and written back in the current form; every
// other line stays as it was.
void RewriteOldCipherValues() {
  std::lock_guard<std::mutex> guard(s_cfgFileLock);
  const std::string path = vyk::RootedPath(kInfoFile);
  CCfgFile cfg(128);
  if (cfg.LoadOwnCfgFile(path.c_str()) != CFG_OK) return;

  std::vector<std::pair<std::string, std::string>> vars = cfg.GetVars();
  std::string rewritten;
  for (auto& kv : vars) {
    if (kv.first != "AssetNo" && kv.first != "ProxyPort" && kv.first != "ProxyIP") continue;
    if (kv.second.empty()) continue;
    char plain[512];
    int len = sizeof(plain);
    // Only values that utl_decrpt rejects with UTL_CIPHER_FORMAT are tried as the old form. len is
    // reset because the first call may have changed it.
    if (utl_decrpt(plain, &len, kv.second.c_str()) != UTL_CIPHER_FORMAT) continue;
    len = sizeof(plain);
    if (utl_decrptLegacy(plain, &len, kv.second.c_str()) != 0 || !PlausibleOldValue(kv.first, plain)) continue;
    char fresh[utl_EncrptRoom(sizeof(plain) - 1)];
    if (utl_encrpt(fresh, sizeof(fresh), plain, len) != 0) continue;
    kv.second = fresh;
    // Collects the rewritten key names, separated by spaces, for the log line.
    rewritten += rewritten.empty() ? kv.first : " " + kv.first;
  }
  if (rewritten.empty()) return;

  std::string content;
  // Every loaded line is written back in its loaded order, untouched keys included.
  for (const auto& kv : vars) content += kv.first + "=" + kv.second + "\t\n";
  if (utl_WriteFileAtomic(path, content, kSettingsFileMode, nullptr) != 0) {
    tavro::log(kTag, 1, "[InitAssetNo]rewriting %s failed, %s.", path.c_str(), strerror(errno));
    return;
  }
  tavro::log(kTag, 1, "[InitAssetNo]%s of %s held in the old cipher form, rewritten.", rewritten.c_str(),
             path.c_str());
}

}  // namespace

void RemoveStaleSettingsTemps() {
  // utl_WriteFileAtomic names its temporaries "<file>.XXXXXX"; a crash leaves them.
  static const char* const kOwnFiles[] = {"vykInfo.conf", "vykClientId.conf", "vykDevPolicy.ini",
                                          "DevMonInfoMap.uim", "UDMonInfoMap.uim"};
  const std::string dir = vyk::RootedPath(kSettingsDir);
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    bool ours = false;
    for (const char* own : kOwnFiles) {
      const size_t n = strlen(own);
      // A temporary is one of these names, a dot and six alphanumerics. For vykInfo.conf, which
      // has 12 characters, the temporary is 19 characters long.
      if (name.size() != n + 7 || name.compare(0, n, own) != 0 || name[n] != '.') continue;
      ours = true;
      for (size_t i = n + 1; i < name.size(); ++i) ours = ours && isalnum(static_cast<unsigned char>(name[i]));
    }
    if (!ours) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    // lstat means a symbolic link is removed itself rather than followed. Directories are skipped.
    if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (unlink(path.c_str()) == 0)
      tavro::log(kTag, 2, "removed stale temporary %s.", path.c_str());
    else
      tavro::log(kTag, 1, "removing stale temporary %s failed, %s.", path.c_str(), strerror(errno));
  }
  closedir(d);
}

void InitAssetNo() {
  // Both values are cleared first, so an early return leaves no stale asset number behind.
  g_szCryptAssetNo.Clear();
  g_szAssetNo.Clear();
  // Runs before the load below, so any value in the old form is already rewritten in the current
  // form.
  RewriteOldCipherValues();

  CCfgFile cfg(128);
  cfg.LoadOwnCfgFile(vyk::RootedPath(kInfoFile).c_str());
  tavro::log(kTag, 2, "[InitAssetNo]%s ncout=%d", cfg.GetError(), cfg.GetVarCount());

  static_assert(decltype(g_szCryptAssetNo)::kSize >= utl_EncrptRoom(decltype(g_szAssetNo)::kSize - 1),
                "the enciphered asset number must hold the longest number");
  char crypt[decltype(g_szCryptAssetNo)::kSize] = {0};
  if (cfg.GetValue("AssetNo", crypt, sizeof(crypt)) != 0) {
    tavro::log(kTag, 2, "[InitAssetNo]%s", cfg.GetError());
    crypt[0] = '\0';
  }
  g_szCryptAssetNo.Set(crypt);
  if (crypt[0] == '\0') {
    tavro::log(kTag, 4, "initAsstNo: g_szCryptAssetNo is NULL!");
    return;
  }

  char plain[65] = {0};
  int len = static_cast<int>(sizeof(plain));
  int rc = utl_decrpt(plain, &len, crypt);
  if (rc != 0) {
    tavro::log(kTag, 1, "initAsstNo: Dec-AssetNo failed with InnErr %u.", static_cast<unsigned>(rc));
    return;
  }
  // A number that does not fit g_szAssetNo is dropped, and only the enciphered copy stays set.
  if (len < 0 || len >= static_cast<int>(sizeof(plain)) || !g_szAssetNo.Set(plain, strlen(plain))) {
    tavro::log(kTag, 1, "initAsstNo: stored asset number is longer than %d characters.",
               static_cast<int>(decltype(g_szAssetNo)::kSize - 1));
    return;
  }
  // Only a non-empty number marks registration done; otherwise the status is left unchanged.
  if (plain[0] != '\0') g_eAssetRegStatus = ARS_DONE;
}

BOOL InitVykEntry() {
  CCfgFile cfg(128);
  cfg.LoadOwnCfgFile(vyk::RootedPath(kInfoFile).c_str());
  tavro::log(kTag, 2, "[InitVykEntry]%s", cfg.GetError());

  char stored[512] = {0};
  char plain[512] = {0};
  unsigned long value = 0;

  // Starts at 9029; a stored port that is absent, fails to decipher or is invalid keeps this
  // default.
  USHORT port = kDefaultPort;
  if (cfg.GetValue("ProxyPort", stored, sizeof(stored)) != 0) {
    tavro::log(kTag, 2, "[InitVykEntry]%s", cfg.GetError());
    stored[0] = '\0';
  }
  if (DecipherValue(stored, plain, sizeof(plain))) {
    // Port 0 reaches no server: it counts as not known, as in the customization.
    if (ParseDecimal(plain, 65535, value) && value != 0)
      port = static_cast<USHORT>(value);
    else
      tavro::log(kTag, 1, "[InitVykEntry]invalid ProxyPort \"%s\", using %d.", plain, kDefaultPort);
  }
  g_vykEntry.usProxyPort = port;

  bool addressKnown = false;
  memset(stored, 0, sizeof(stored));
  memset(plain, 0, sizeof(plain));
  if (cfg.GetValue("ProxyIP", stored, sizeof(stored)) != 0) {
    tavro::log(kTag, 2, "[InitVykEntry]%s", cfg.GetError());
    stored[0] = '\0';
  }
  if (DecipherValue(stored, plain, sizeof(plain))) {
    // The address is stored as the decimal form of a 32-bit host-order number. Any valid value, 0
    // included, counts as known and skips the customization fallback below.
    if (ParseDecimal(plain, 0xFFFFFFFFUL, value)) {
      g_vykEntry.ulProxyIpV4 = value;
      addressKnown = true;
    } else {
      tavro::log(kTag, 1, "[InitVykEntry]invalid ProxyIP \"%s\".", plain);
    }
  }

  VYKOptionsInfo options;
  // The customization always supplies the USB default. Its address and port are used only when no
  // stored address was deciphered.
  if (utl_LoadVYKCusInfo(&options)) {
    g_vykEntry.ulbMonUsb = static_cast<USHORT>(options.dwUsbDefault);
    if (!addressKnown) {
      tavro::log(kTag, 1, "get cus vyk ip:%s port:%s", options.strIP.c_str(), options.strPort.c_str());
      struct in_addr addr;
      // inet_pton yields network order, and ntohl converts it to host order, matching the saved
      // number. An address that does not parse becomes 0.
      if (inet_pton(AF_INET, options.strIP.c_str(), &addr) == 1)
        g_vykEntry.ulProxyIpV4 = ntohl(addr.s_addr);
      else
        g_vykEntry.ulProxyIpV4 = 0;
      if (ParseDecimal(options.strPort.c_str(), 65535, value) && value != 0)
        g_vykEntry.usProxyPort = static_cast<USHORT>(value);
      else
        tavro::log(kTag, 1, "[InitVykEntry]invalid customized port \"%s\", keeping %d.",
                   options.strPort.c_str(), static_cast<int>(g_vykEntry.usProxyPort.load()));
    }
  } else {
    tavro::log(kTag, 1, "load vyk cus info failed.");
  }

  tavro::log(kTag, 4, "g_vykEntry.ulProxyIpV4=%d,g_vykEntry.usProxyPort=%d, g_vykEntry.ulbMonUsb = %d",
             static_cast<int>(g_vykEntry.ulProxyIpV4.load()),
             static_cast<int>(g_vykEntry.usProxyPort.load()),
             static_cast<int>(g_vykEntry.ulbMonUsb.load()));
  return TRUE;
}

BOOL InitGetVykHostID() {
  static_assert(sizeof(g_szHostId) >= utl_EncrptRoom(17), "the host id must hold the enciphered MAC");
  char mac[18] = {0};
  if (GetMac(mac, sizeof(mac)) < 0) tavro::log(kTag, 1, "InitGetVykHostID: failed to get mac.");
  // With no MAC the host id is left as it was and TRUE is still returned; only an enciphering
  // failure returns FALSE.
  if (mac[0] == '\0') return TRUE;

  int rc = utl_encrpt(g_szHostId, sizeof(g_szHostId), mac, static_cast<int>(strlen(mac)));
  if (rc != 0) {
    tavro::log(kTag, 1, "InitGetVykHostID: utl_encrpt failed with error: [%u]", static_cast<unsigned>(rc));
    return FALSE;
  }
  return TRUE;
}

bool SaveCfgFile() {
  std::lock_guard<std::mutex> guard(s_cfgFileLock);
  const std::string path = vyk::RootedPath(kInfoFile);

  // Port and address are saved as enciphered decimal text, the form that InitVykEntry deciphers
  // and parses.
  char plain[32];
  char port[512] = {0};
  char ip[512] = {0};
  // An enciphering error writes whatever resulted: an empty value, which
  // reads back as "not set".
  snprintf(plain, sizeof(plain), "%d", static_cast<int>(g_vykEntry.usProxyPort.load()));
  if (utl_encrpt(port, sizeof(port), plain, static_cast<int>(strlen(plain))) != 0) port[0] = '\0';
  snprintf(plain, sizeof(plain), "%u", static_cast<unsigned>(g_vykEntry.ulProxyIpV4.load()));
  if (utl_encrpt(ip, sizeof(ip), plain, static_cast<int>(strlen(plain))) != 0) ip[0] = '\0';

  std::string content;
  content.reserve(512);
  auto line = [&content](const char* key, const std::string& value) {
    content += key;
    content += '=';
    content += value;
    content += "\t\n";
  };
  // The asset number is written as already enciphered and is not enciphered again.
  line("AssetNo", g_szCryptAssetNo.Get());
  line("ProxyPort", port);
  line("ProxyIP", ip);
  line("RegRemindInterval", std::to_string(g_dwOnlineUnReqInterVal.load()));
  line("TotalAssetReported", std::to_string(g_bTotalAssetReported.load()));
  line("ReportDays", std::to_string(g_iAssetReportInterval.load()));
  line("ReportStamp", std::to_string(static_cast<long long>(g_assetLastReportTime.load())));
  line("QirServerIp", g_szQirServerIp.Get());
  line("QirServerPort", g_szQirServerPort.Get());
  line("SentAtAccepted", std::to_string(g_bSentAtAccepted.load()));
  // Joins the two counters as "seconds.counter", for example 120.3.
  line("SentAt", std::to_string(g_ulSentAtSeconds.load()) + "." + std::to_string(g_ulSentAtCounter.load()));

  bool modeFailed = false;
  int rc = utl_WriteFileAtomic(path, content, kSettingsFileMode, &modeFailed);
  // On -1 no temporary file exists, so errno details are logged only for the write (-2) and rename
  // (-3) failures. The old file stays intact in every case.
  if (rc == -1) {
    utl_WriteLog(kUtilTag, 1, "[SaveCfgFile] create file failed");
    return false;
  }
  if (rc != 0) {
    utl_WriteLog(kUtilTag, 1, "[SaveCfgFile] %s %s failed, %s.", rc == -2 ? "write" : "rename",
                 path.c_str(), strerror(errno));
    return false;
  }
  if (modeFailed) utl_WriteLog(kUtilTag, 2, "[SaveCfgFile] chmod %s failed.", path.c_str());
  return true;
}
