// SPDX-License-Identifier: Apache-2.0
// The inbound queue: texts of accepted server datagrams, filled by the
// receiving thread and emptied by the packet-processing thread. Emptied
// whenever a channel is built, so nothing from an earlier session is acted on.
#pragma once

#include <string>

#include "VykTypes.h"

struct PktDataItem {
  USHORT usPktType = 0;
  bool bHasText = false;   // an empty body queues an item without text
  std::string strXmlData;  // UTF-8
  ULONG ulPktIdHigh = 0, ulPktIdLow = 0;  // the datagram's packet id
};

// Queues one inbound text (GBK, converted to UTF-8 here); text may be null.
// False when memory ran out (the item is dropped).
bool PutPktDataItem(USHORT type, const char* text, ULONG idHigh = 0, ULONG idLow = 0);
// Takes the oldest item; false when the queue is empty.
bool TakePktDataItem(PktDataItem& item);
void ClearPktDataItems();
size_t PktDataItemCount();
