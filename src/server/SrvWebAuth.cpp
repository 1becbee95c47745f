/*
 * Handles the console's login side: PBKDF2-HMAC-SHA256 password hashes, random hex tokens,
 * in-memory sessions, and the passwd command that stores a user's hash. HashPassword writes
 * "pbkdf2-sha256$iterations$salthex$keyhex" and VerifyPassword splits that same text again.
 * CWebSessions keeps sessions by token under one mutex: Create prunes idle sessions and evicts the
 * least recently used before adding, and Find refreshes lastUsed, so each use extends a session.
 * RunPasswdCommand reads the password from a terminal without echo, or from one line of piped
 * input, then saves the hash through the store.
 */
#include "SrvWebAuth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <termios.h>
#include <unistd.h>

#include <vector>

#include "SrvCommon.h"
#include "SrvStore.h"

namespace vyksrv {

namespace {

constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
// Upper bound on the iteration count VerifyPassword accepts from a stored hash, which limits the
// work one stored record can demand.
constexpr int kMaxIterations = 10000000;

// Lowercase hex, two digits per byte with the high nibble first, so the byte 0xA7 becomes "a7".
std::string Hex(const unsigned char* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Accepts lowercase digits only, so Hex output round-trips but "A7" fails; empty or odd-length
// text fails, and on failure out may hold partial bytes.
bool Unhex(const std::string& text, std::vector<unsigned char>& out) {
  if (text.empty() || text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; ++k) {
      char c = text[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

// key is sized to len before derivation; the result is true only when OpenSSL reports 1.
bool Derive(const std::string& password, const std::vector<unsigned char>& salt, int iterations, size_t len,
            std::vector<unsigned char>& key) {
  key.assign(len, 0);
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                           static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(len),
                           key.data()) == 1;
}

}  // namespace

// Returns twice as many characters as bytes, so RandomHex(32) yields 64 hex characters.
std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> buf(bytes);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    // Without randomness no token or salt is safe to hand out.
    Log(1, "web: no random bytes from libcrypto");
    abort();
  }
  return Hex(buf.data(), buf.size());
}

// A length mismatch returns at once; equal lengths are compared in time that does not depend on
// where the bytes differ.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HashPassword(const std::string& password, int iterations) {
  std::vector<unsigned char> salt;
  // The 16 random salt bytes arrive as hex and are decoded back to raw bytes.
  Unhex(RandomHex(kSaltBytes), salt);
  std::vector<unsigned char> key;
  // An empty string signals failure; RunPasswdCommand treats it as a libcrypto error.
  if (!Derive(password, salt, iterations, kKeyBytes, key)) return std::string();
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + Hex(salt.data(), salt.size()) + "$" +
         Hex(key.data(), key.size());
}

bool VerifyPassword(const std::string& password, const std::string& stored) {
  const std::string prefix = "pbkdf2-sha256$";
  if (stored.compare(0, prefix.size(), prefix) != 0) return false;
  // b is the '$' after the iteration count and c the '$' after the salt; if either is missing, c
  // is npos and the record is refused.
  size_t a = prefix.size(), b = stored.find('$', a), c = b == std::string::npos ? b : stored.find('$', b + 1);
  if (c == std::string::npos) return false;
  unsigned long iterations = 0;
  std::vector<unsigned char> salt, want, got;
  // Fails on an iteration count of 0 or above kMaxIterations, a salt under 8 bytes, a key that is
  // not 32 bytes, or bad hex.
  if (!ParseUInt(stored.substr(a, b - a), kMaxIterations, iterations) || iterations == 0 ||
      !Unhex(stored.substr(b + 1, c - b - 1), salt) || !Unhex(stored.substr(c + 1), want) ||
      salt.size() < 8 || want.size() != kKeyBytes ||
      !Derive(password, salt, static_cast<int>(iterations), want.size(), got))
    return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

bool ValidRole(const std::string& role) { return role == "admin" || role == "viewer"; }

// Limiting names to these ASCII characters also lets RunPasswdCommand print the name into JSON
// without escaping.
bool ValidUserName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '@' || c == '-';
    if (!ok) return false;
  }
  return true;
}

CWebSessions::CWebSessions(Clock now, int64_t idleSeconds, size_t maxSessions)
    : m_now(std::move(now)), m_idle(idleSeconds), m_max(maxSessions) {}

WebSession CWebSessions::Create(const std::string& user, const std::string& role) {
  WebSession s;
  s.token = RandomHex(32);
  s.csrf = RandomHex(32);
  s.user = user;
  s.role = role;
  std::lock_guard<std::mutex> lock(m_mu);
  s.lastUsed = m_now();
  for (auto it = m_byToken.begin(); it != m_byToken.end();) {
    // Uses the same idle test as Find, so a session idle for exactly m_idle seconds counts as
    // expired here too.
    it = s.lastUsed - it->second.lastUsed >= m_idle ? m_byToken.erase(it) : std::next(it);
  }
  // An m_max of 0 means no cap; otherwise the oldest sessions are removed until one slot is free.
  // With m_max 2 and two live sessions, the older one goes.
  while (m_max > 0 && m_byToken.size() >= m_max) {
    auto oldest = m_byToken.begin();
    for (auto it = m_byToken.begin(); it != m_byToken.end(); ++it) {
      if (it->second.lastUsed < oldest->second.lastUsed) oldest = it;
    }
    m_byToken.erase(oldest);
  }
  m_byToken[s.token] = s;
  return s;
}

bool CWebSessions::Find(const std::string& token, WebSession& out) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_byToken.find(token);
  if (it == m_byToken.end()) return false;
  int64_t now = m_now();
  // Expired sessions are dropped lazily on lookup; a hit moves lastUsed to now, so idleness is
  // measured from the last use.
  if (now - it->second.lastUsed >= m_idle) {
    m_byToken.erase(it);
    return false;
  }
  it->second.lastUsed = now;
  out = it->second;
  return true;
}

void CWebSessions::End(const std::string& token) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_byToken.erase(token);
}

}  // namespace vyksrv

namespace vyksrv {

namespace {

// One line without its line end; false at end of input or on a line over 1 KiB.
bool ReadLine(FILE* in, std::string& out) {
  out.clear();
  int c;
  while ((c = fgetc(in)) != EOF && c != '\n') {
    // A line over 1024 bytes fails, and the rest of that line is left unread.
    if (out.size() >= 1024) return false;
    out.push_back(static_cast<char>(c));
  }
  // Strips the carriage return of CRLF input.
  if (!out.empty() && out.back() == '\r') out.pop_back();
  // A last line without a newline still counts; only end of input with nothing read returns false.
  return c != EOF || !out.empty();
}

bool AskHidden(FILE* in, FILE* err, const char* prompt, std::string& out) {
  int fd = fileno(in);
  termios old{};
  // When the input is not a terminal, echo is left untouched.
  bool tty = tcgetattr(fd, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  fputs(prompt, err);
  fflush(err);
  bool ok = ReadLine(in, out);
  // Echo is restored even when the read failed.
  if (tty) tcsetattr(fd, TCSAFLUSH, &old);
  // The user's Enter was not echoed, so the newline is written here.
  fputc('\n', err);
  return ok;
}

}  // namespace

int RunPasswdCommand(CSrvStore& store, const std::string& user, const std::string& role, bool json, FILE* in,
                     FILE* out, FILE* err) {
  if (!ValidUserName(user)) {
    fprintf(err, "vyk-server: passwd: a user name is 1-64 characters of letters, digits, . _ @ -\n");
    return 2;
  }
  if (!ValidRole(role)) {
    fprintf(err, "vyk-server: passwd: --role admin|viewer\n");
    return 2;
  }
  std::string password, again;
  if (isatty(fileno(in))) {
    if (!AskHidden(in, err, "password: ", password) || !AskHidden(in, err, "again: ", again)) return 1;
    if (password != again) {
      fprintf(err, "vyk-server: passwd: the two passwords differ\n");
      return 1;
    }
  } else if (!ReadLine(in, password)) {
    fprintf(err, "vyk-server: passwd: no password on standard input (one line, at most 1024 bytes)\n");
    return 1;
  }
  // The minimum is counted in bytes, not characters.
  if (password.size() < 8) {
    fprintf(err, "vyk-server: passwd: a password has at least 8 characters\n");
    return 1;
  }
  std::string why;
  std::string hash = HashPassword(password);
  if (hash.empty() || !store.SaveWebUser(WebUser{user, role, hash}, why)) {
    fprintf(err, "vyk-server: passwd: %s\n", hash.empty() ? "libcrypto failed" : why.c_str());
    return 1;
  }
  if (json) {
    // Both values are safe to embed unescaped: the name passed ValidUserName and the role is one
    // of two fixed words.
    fprintf(out, "{\"user\":\"%s\",\"role\":\"%s\"}\n", user.c_str(), role.c_str());
  } else {
    fprintf(out, "password of %s (%s) set; it takes effect at the next login\n", user.c_str(), role.c_str());
  }
  return 0;
}

}  // namespace vyksrv
