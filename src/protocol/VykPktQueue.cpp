/*
 * Keeps one process-wide first-in, first-out queue of inbound packet items behind a single mutex.
 * PutPktDataItem builds an item outside the lock, converting its text from GBK to UTF-8, appends
 * it under the lock and then wakes the session threads. TakePktDataItem pops the oldest item.
 * ClearPktDataItems and PktDataItemCount work on the same deque, and every access to s_items goes
 * through s_lock.
 */
#include "VykPktQueue.h"

#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <mutex>

#include "TavroUtility.h"
#include "VykAgentUtil.h"
#include "VykPktChannel.h"

namespace {
const char* const kTag = "vykPkt";
std::mutex s_lock;
std::deque<PktDataItem> s_items;
}  // namespace

bool PutPktDataItem(USHORT type, const char* text, ULONG idHigh, ULONG idLow) {
  tavro::log(kTag, 4, "PutPktDataItem HI---- ");
  // Out of memory drops this item only; the receiving thread goes on.
  try {
    PktDataItem item;
    item.usPktType = type;
    item.ulPktIdHigh = idHigh;
    item.ulPktIdLow = idLow;
    if (text != nullptr) {
      item.bHasText = true;
      char* utf8 = nullptr;
      int utf8Len = 0;
      const int rc = GBKToUTF8(text, static_cast<int>(std::strlen(text)), utf8, utf8Len);
      // The unique_ptr takes over whatever buffer the conversion returned and frees it with
      // delete[] on every exit, including when assign throws bad_alloc.
      std::unique_ptr<char[]> utf8Owner(utf8);
      if (rc == 0 && utf8 != nullptr) {
        item.strXmlData.assign(utf8, static_cast<size_t>(utf8Len));
      } else {
        tavro::log(kTag, 1, "PutPktDataItem: convert to utf8 failed.");
        // When conversion fails, the raw bytes are queued unchanged, so the item still carries its
        // text.
        item.strXmlData = text;
      }
      if (utl_GetLogLevel() > 4) {
        tavro::log(kTag, 5, "received pkt [%x] %s", type, utl_XmlFormat(item.strXmlData).c_str());
      }
    }
    std::lock_guard<std::mutex> guard(s_lock);
    s_items.push_back(std::move(item));
  } catch (const std::bad_alloc&) {
    tavro::log(kTag, 1, "PutPktDataItem: out of memory, [%x] dropped.", type);
    return false;
  }
  // Called outside the lock and only after a successful push, so any woken thread finds the new
  // item already queued.
  VykWakeSessionThreads();
  return true;
}

bool TakePktDataItem(PktDataItem& item) {
  std::lock_guard<std::mutex> guard(s_lock);
  if (s_items.empty()) return false;
  item = std::move(s_items.front());
  s_items.pop_front();
  return true;
}

void ClearPktDataItems() {
  std::lock_guard<std::mutex> guard(s_lock);
  s_items.clear();
}

size_t PktDataItemCount() {
  std::lock_guard<std::mutex> guard(s_lock);
  return s_items.size();
}
