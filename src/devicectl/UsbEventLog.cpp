// SPDX-License-Identifier: Apache-2.0
// The record file of the USB device events (layout in UsbEventLog.h).
#include "UsbEventLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "TavroUtility.h"
#include "VykAgentUtil.h"

CUsbEventLog g_usbEventLog;

namespace {

const char* const kTag = "DevManager";

// Stores v least significant byte first, whatever the host order: 0x01020304 becomes the bytes 04
// 03 02 01.
void PutLe32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint32_t GetLe32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// Example: kind 'D' with payload "3" gives a 10-byte frame whose length field at offset 1 is 1 and
// whose CRC-32 sits at offset 5.
std::string Frame(char kind, const std::string& payload) {
  std::string f(CUsbEventLog::kFrameHead, '\0');
  unsigned char* h = reinterpret_cast<unsigned char*>(&f[0]);
  h[0] = static_cast<unsigned char>(kind);
  PutLe32(h + 1, static_cast<uint32_t>(payload.size()));
  PutLe32(h + 5, static_cast<uint32_t>(
                     crc32(0L, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()))));
  return f + payload;
}

// Loops because write may take only part of the buffer. EINTR retries, and any other error or a
// zero-byte write returns false, possibly after a prefix was written.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Element(std::string& out, const char* name, const std::string& value) {
  out += '<';
  out += name;
  out += '>';
  out += ShiftStringForXmlFine(value);
  out += "</";
  out += name;
  out += '>';
}

std::string NewId() {
  uuid_t id;
  uuid_generate(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

}  // namespace

// Every element is written even when empty, except rule, which appears only when set. time and
// devClass become decimal text.
std::string UsbEventXml(const SUsbEvent& ev) {
  std::string x = "<usbEvent>";
  Element(x, "id", ev.strId);
  Element(x, "time", std::to_string(static_cast<long long>(ev.tTime)));
  Element(x, "action", ev.strAction);
  Element(x, "vid", ev.strVid);
  Element(x, "pid", ev.strPid);
  Element(x, "serial", ev.strSerial);
  Element(x, "devClass", std::to_string(ev.nDevClass));
  Element(x, "interfaceClasses", ev.strInterfaceClasses);
  Element(x, "kind", ev.strKind);
  if (!ev.strRule.empty()) Element(x, "rule", ev.strRule);
  Element(x, "user", ev.strUser);
  return x + "</usbEvent>";
}

// State is reset first, so a failed Open leaves the log closed and empty.
BOOL CUsbEventLog::Open(const std::string& path, size_t max) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_path = path;
  // A bound of 0 becomes 1, so Trim keeps at least the newest record.
  m_max = max == 0 ? 1 : max;
  m_items.clear();
  m_dropped = 0;
  m_framesInFile = 0;
  // O_APPEND puts every Record write at the current end. O_NOFOLLOW makes open fail when path is a
  // symbolic link.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    tavro::log(kTag, 1, "[UsbEventLog]open %s failed: %s", path.c_str(), std::strerror(errno));
    if (fd >= 0) close(fd);
    return FALSE;
  }
  std::vector<unsigned char> data(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  size_t pos = 0;
  while (pos + kFrameHead <= got) {
    const unsigned char* h = data.data() + pos;
    uint32_t len = GetLe32(h + 1);
    // The scan ends at the first frame with an unknown kind, a length over kMaxPayload, or a
    // payload that runs past the bytes read.
    if ((h[0] != 'E' && h[0] != 'D') || len > kMaxPayload || pos + kFrameHead + len > got) break;
    const unsigned char* body = h + kFrameHead;
    // A CRC mismatch also ends the scan, so later frames are dropped even if they are intact.
    if (GetLe32(h + 5) != static_cast<uint32_t>(crc32(0L, body, len))) break;
    std::string payload(reinterpret_cast<const char*>(body), len);
    // Records get sequence numbers in file order. Several 'D' frames add up, and text that is not
    // a number adds 0.
    if (h[0] == 'E') {
      m_items.push_back({m_nextSeq++, payload});
      ++m_framesInFile;
    } else {
      m_dropped += std::strtoull(payload.c_str(), nullptr, 10);
    }
    pos += kFrameHead + len;
  }
  // Example: frames ending at byte 80 of a 95-byte file leave pos 80, so 15 bytes are logged and
  // cut away.
  if (pos < static_cast<size_t>(st.st_size)) {
    tavro::log(kTag, 1, "[UsbEventLog]%s: %lld damaged bytes after %zu records dropped", path.c_str(),
               static_cast<long long>(st.st_size) - static_cast<long long>(pos), m_items.size());
    if (ftruncate(fd, static_cast<off_t>(pos)) != 0 || fdatasync(fd) != 0)
      tavro::log(kTag, 1, "[UsbEventLog]truncating %s failed: %s", path.c_str(), std::strerror(errno));
  }
  m_fd = fd;
  Trim();
  // With max 5000 the file is compacted once it holds 10001 record frames, counting those already
  // trimmed from memory.
  if (m_framesInFile > 2 * m_max) Rewrite();
  return TRUE;
}

void CUsbEventLog::Close() {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  m_items.clear();
  m_dropped = 0;
  m_framesInFile = 0;
}

BOOL CUsbEventLog::IsOpen() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_fd >= 0;
}

void CUsbEventLog::SetClock(std::function<time_t()> now) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_now = std::move(now);
}

// The caller holds m_lock. Only memory shrinks here: each removed record is counted in m_dropped
// and stays in the file until the next Rewrite.
void CUsbEventLog::Trim() {
  while (m_items.size() > m_max) {
    m_items.pop_front();
    ++m_dropped;
  }
}

// The frame is synced before the record enters memory, so TakeBatch only hands out records already
// on disk.
BOOL CUsbEventLog::Record(SUsbEvent ev) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_fd < 0) return FALSE;
  if (ev.strId.empty()) ev.strId = NewId();
  if (ev.tTime == 0) ev.tTime = m_now ? m_now() : time(nullptr);
  std::string xml = UsbEventXml(ev);
  // The record is refused whole, since Open stops at a frame longer than kMaxPayload and would
  // lose every record after it.
  if (xml.size() > kMaxPayload) {
    tavro::log(kTag, 1, "[UsbEventLog]record of %zu bytes refused", xml.size());
    return FALSE;
  }
  const off_t end = lseek(m_fd, 0, SEEK_END);
  if (!WriteAll(m_fd, Frame('E', xml)) || fdatasync(m_fd) != 0) {
    tavro::log(kTag, 1, "[UsbEventLog]append to %s failed: %s", m_path.c_str(), std::strerror(errno));
    // A half-written frame would hide every later record.
    if (end >= 0 && ftruncate(m_fd, end) != 0)
      tavro::log(kTag, 1, "[UsbEventLog]truncating %s failed: %s", m_path.c_str(), std::strerror(errno));
    return FALSE;
  }
  m_items.push_back({m_nextSeq++, xml});
  ++m_framesInFile;
  Trim();
  // The file keeps trimmed records until it holds twice the bound, so a
  // full log does not rewrite itself on every event.
  if (m_framesInFile > 2 * m_max) Rewrite();
  return TRUE;
}

// Nothing is removed here. The first record is taken whatever its size. With budget 1000 and
// records of 600, 300 and 200 bytes, two are taken.
BOOL CUsbEventLog::TakeBatch(size_t budget, Batch& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  out = Batch();
  out.dropped = m_dropped;
  for (const Item& item : m_items) {
    if (out.count > 0 && out.strEvents.size() + item.xml.size() > budget) break;
    out.strEvents += item.xml;
    out.lastSeq = item.seq;
    ++out.count;
  }
  return out.count > 0 || out.dropped > 0;
}

BOOL CUsbEventLog::Acknowledge(const Batch& batch) {
  std::lock_guard<std::mutex> guard(m_lock);
  while (!m_items.empty() && m_items.front().seq <= batch.lastSeq) m_items.pop_front();
  // Only the count the batch reported is removed, never below zero. Drops counted since then stay
  // for the next batch.
  m_dropped -= std::min(m_dropped, batch.dropped);
  return Rewrite();
}

// The removed records join m_dropped while the batch's own count is kept, so the next batch
// reports both.
BOOL CUsbEventLog::Discard(const Batch& batch) {
  std::lock_guard<std::mutex> guard(m_lock);
  while (!m_items.empty() && m_items.front().seq <= batch.lastSeq) {
    m_items.pop_front();
    ++m_dropped;
  }
  return Rewrite();
}

// The caller holds m_lock. The path is reopened afterwards because the old descriptor still refers
// to the replaced file.
BOOL CUsbEventLog::Rewrite() {
  if (m_fd < 0) return FALSE;
  std::string content;
  if (m_dropped > 0) content += Frame('D', std::to_string(m_dropped));
  for (const Item& item : m_items) content += Frame('E', item.xml);
  bool modeFailed = false;
  if (utl_WriteFileAtomic(m_path, content, 0644, &modeFailed) != 0) {
    // The old file is intact: at worst acknowledged records are sent again.
    tavro::log(kTag, 1, "[UsbEventLog]rewrite of %s failed: %s", m_path.c_str(), std::strerror(errno));
    return FALSE;
  }
  int fd = open(m_path.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  close(m_fd);
  if (fd < 0) {
    // Appends to the replaced file would be lost: recording fails instead.
    tavro::log(kTag, 1, "[UsbEventLog]reopen %s failed: %s", m_path.c_str(), std::strerror(errno));
    m_fd = -1;
    return FALSE;
  }
  m_fd = fd;
  m_framesInFile = m_items.size();
  return TRUE;
}

size_t CUsbEventLog::Count() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_items.size();
}

uint64_t CUsbEventLog::Dropped() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_dropped;
}
