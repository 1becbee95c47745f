// SPDX-License-Identifier: Apache-2.0
// A usbfs ioctl handler for umockdev test beds: enough of usbfs for
// libusb_open and string descriptors (the serial), for the USB tests.
#pragma once

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// usbfs as far as libusb_open and string descriptors need it: control URBs
// for GET_DESCRIPTOR(STRING) are answered at once and handed back on reap.
// Runs on umockdev's own thread.
struct UsbfsStrings {
  std::string serial;
  std::mutex lock;
  // URBs submitted but not yet reaped, in submission order; each keeps the reference taken by
  // resolve until a reap or the destructor drops it.
  std::deque<UMockdevIoctlData*> done;

  // Drops URBs that were never reaped.
  ~UsbfsStrings() {
    for (UMockdevIoctlData* d : done) g_object_unref(d);
  }

  static gboolean Handle(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user) {
    auto* self = static_cast<UsbfsStrings*>(user);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (umockdev_ioctl_client_get_request(client)) {
      case USBDEVFS_GET_CAPABILITIES: {
        // Capabilities are reported as zero: no optional usbfs features.
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (caps != nullptr) *reinterpret_cast<uint32_t*>(caps->data) = 0;
        umockdev_ioctl_client_complete(client, 0, 0);
        if (caps != nullptr) g_object_unref(caps);
        return TRUE;
      }
      case USBDEVFS_SUBMITURB: {
        UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        // An unreadable URB falls through to the ENOTTY answer.
        if (urbData == nullptr) break;
        auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
        UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                                             static_cast<gsize>(urb->buffer_length), nullptr);
        // A stall with no data is the answer to every URB except a string-descriptor request.
        urb->status = -EPIPE;
        urb->actual_length = 0;
        // A control URB's buffer begins with the 8-byte setup packet; reply bytes go after it, so
        // the room is buffer_length - 8.
        if (buf != nullptr && urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->buffer_length >= 8) {
          uint8_t* b = buf->data;
          int room = urb->buffer_length - 8;
          if (b[1] == 6 && b[3] == 3) {  // GET_DESCRIPTOR, STRING
            std::vector<uint8_t> d = {4, 3, 0x09, 0x04};  // languages: en-US
            // Index 0 asks for the language list; any other index gets the serial as UTF-16LE with
            // a high byte of 0. For "VYK-0042" the descriptor is 2 + 2*8 = 18 bytes.
            if (b[2] != 0) {
              d = {uint8_t(2 + 2 * self->serial.size()), 3};
              for (char c : self->serial) d.insert(d.end(), {uint8_t(c), 0});
            }
            // The reply is cut to the smallest of its size, the room and wLength (bytes 6 and 7):
            // with an 18-byte serial and wLength 255, 18 bytes go back.
            int n = std::min<int>(static_cast<int>(d.size()), std::min<int>(room, b[6] | (b[7] << 8)));
            std::memcpy(b + 8, d.data(), static_cast<size_t>(n));
            urb->actual_length = n;
            urb->status = 0;
          }
        }
        if (buf != nullptr) g_object_unref(buf);
        {
          std::lock_guard<std::mutex> guard(self->lock);
          // The URB completes at once and waits here for the reap, which hands it back.
          self->done.push_back(urbData);
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        UMockdevIoctlData* urbData = nullptr;
        {
          std::lock_guard<std::mutex> guard(self->lock);
          if (!self->done.empty()) {
            urbData = self->done.front();
            self->done.pop_front();
          }
        }
        if (urbData == nullptr) {
          // With nothing to reap, both reap requests answer EAGAIN instead of blocking.
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
          return TRUE;
        }
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        // The reaped URB's pointer goes into the caller's slot, as the reap ioctl returns it.
        if (slot != nullptr) umockdev_ioctl_data_set_ptr(slot, 0, urbData);
        umockdev_ioctl_client_complete(client, 0, 0);
        if (slot != nullptr) g_object_unref(slot);
        g_object_unref(urbData);
        return TRUE;
      }
      // Claiming and releasing an interface succeed without doing anything.
      case USBDEVFS_CLAIMINTERFACE:
      case USBDEVFS_RELEASEINTERFACE:
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      default:
        break;
    }
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
  }
};

