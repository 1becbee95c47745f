// SPDX-License-Identifier: Apache-2.0
// USB detection: the hot-plug thread, the enumeration of attached devices,
// and the classification of a device by its interfaces.
//
// libusb forbids synchronous transfers from its own event handling (a serial
// read inside a hot-plug callback fails with LIBUSB_ERROR_BUSY), so the
// arrival callback only records the device; it is read and decided after
// libusb_handle_events_* has returned, on the same thread.
#include <libusb.h>
#include <sys/time.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "DevManager.h"
#include "TavroUtility.h"
#include "VykAgentCommon.h"

namespace {

const char* const kTag = "DevManager";

// Guards only the installed seam, not the libusb call itself.
std::mutex s_initLock;
DevUsbInitFn s_usbInit;

int UsbInit(libusb_context** ctx) {
  DevUsbInitFn fn;
  {
    std::lock_guard<std::mutex> guard(s_initLock);
    // Copied under the lock and called after it is released, so the seam runs without s_initLock
    // held and may be replaced meanwhile.
    fn = s_usbInit;
  }
  return fn ? fn(ctx) : libusb_init(ctx);
}

std::string Hex4(unsigned int id) {
  char text[8];
  // Masked to 16 bits and padded, e.g. 0x781 gives "0781", the form IsDeviceId accepts.
  std::snprintf(text, sizeof(text), "%04x", id & 0xFFFFu);
  return text;
}

int dump_altsetting(const libusb_interface_descriptor* alt) {
  tavro::log(kTag, 4,
             "[InterfaceInfo]\n bLength<%u>\n bDescriptorType<%u>\n bInterfaceNumber<%u>\n"
             " bAlternateSetting<%u>\n bNumEndpoints<%u>\n bInterfaceClass<0x%x>\n"
             " bInterfaceSubClass<%u>\n bInterfaceProtocol<%u>",
             static_cast<unsigned>(alt->bLength), static_cast<unsigned>(alt->bDescriptorType),
             static_cast<unsigned>(alt->bInterfaceNumber), static_cast<unsigned>(alt->bAlternateSetting),
             static_cast<unsigned>(alt->bNumEndpoints), static_cast<unsigned>(alt->bInterfaceClass),
             static_cast<unsigned>(alt->bInterfaceSubClass), static_cast<unsigned>(alt->bInterfaceProtocol));
  return alt->bInterfaceClass;
}

int dump_interface(const libusb_interface* itf) {
  int cls = 0;
  // Returns the class of the last alternate setting, or 0 when the interface has none.
  for (int i = 0; i < itf->num_altsetting; ++i) cls = dump_altsetting(&itf->altsetting[i]);
  return cls;
}

enum { READ_OK = 0, READ_NO_DESC = 1, READ_NO_OPEN = 2 };

// Reads one device: descriptor, serial string, interface walk. `who` is the
// prefix of the device line ("[usb_arrived_callback]", "[getDevListUpdate]").
int ReadUsbDevice(libusb_device* dev, _SDeviceInfo& info, const char* who) {
  // Reset first so a failed read never leaves fields of an earlier device in `info`.
  info.reset();
  libusb_device_descriptor desc;
  if (libusb_get_device_descriptor(dev, &desc) != 0) return READ_NO_DESC;
  info.nDevClass = desc.bDeviceClass;
  info.strVid = Hex4(desc.idVendor);
  info.strPid = Hex4(desc.idProduct);

  libusb_device_handle* handle = nullptr;
  // On failure the class and ids are already filled, but the serial and the interface walk are
  // skipped and the caller gets READ_NO_OPEN.
  if (libusb_open(dev, &handle) != 0) {
    tavro::log(kTag, 2, "libusb_open failed\n");
    return READ_NO_OPEN;
  }
  if (desc.iSerialNumber != 0) {
    unsigned char serial[256] = {0};
    // At most 255 bytes are read, so the zeroed buffer stays terminated; a result of 0 or less
    // leaves the serial empty.
    int n = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, serial, sizeof(serial) - 1);
    if (n > 0) info.strSerial.assign(reinterpret_cast<const char*>(serial), static_cast<size_t>(n));
  }
  tavro::log(kTag, 4,
             "%s Vid/Pid<%s:%s>,SerialNum<%s>,bNumConfigurations<%d>, bDeviceClass<0x%x>, "
             "bDeviceSubClass<0x%x>,bDeviceProtocol<0x%x>.",
             who, info.strVid.c_str(), info.strPid.c_str(), info.strSerial.c_str(),
             static_cast<int>(desc.bNumConfigurations), static_cast<unsigned>(desc.bDeviceClass),
             static_cast<unsigned>(desc.bDeviceSubClass), static_cast<unsigned>(desc.bDeviceProtocol));

  // `current` starts at class 0 and `changes` counts each interface whose class differs from the
  // one before, across all configurations: classes 8 give 1 change, 8,3 give 2, 3,3 give 1, and a
  // first class 0 counts none.
  int current = 0;
  int changes = 0;
  for (unsigned i = 0; i < desc.bNumConfigurations; ++i) {
    libusb_config_descriptor* config = nullptr;
    // An unreadable configuration is skipped: its interfaces are neither counted nor listed.
    if (libusb_get_config_descriptor(dev, static_cast<uint8_t>(i), &config) != 0) {
      tavro::log(kTag, 4, "Couldn't get configuration descriptor <%lu>, some information will be missing\n",
                 static_cast<unsigned long>(i));
      continue;
    }
    tavro::log(kTag, 4, "bNumberInterfaces<%u>,bConfigurationValue<%u>\n",
               static_cast<unsigned>(config->bNumInterfaces), static_cast<unsigned>(config->bConfigurationValue));
    for (unsigned j = 0; j < config->bNumInterfaces; ++j) {
      int cls = dump_interface(&config->interface[j]);
      if (!info.strInterfaceClasses.empty()) info.strInterfaceClasses += ',';
      info.strInterfaceClasses += std::to_string(cls);
      if (cls != current) {
        ++changes;
        current = cls;
      }
    }
    libusb_free_config_descriptor(config);
  }
  info.nInterfaceClass = current;
  info.nInterfaceNum = changes;
  libusb_close(handle);
  return READ_OK;
}

// Devices recorded by the arrival callback, handled after the event call.
struct HotPlugArrivals {
  std::vector<libusb_device*> devices;
  struct Left {
    int devClass;
    std::string vid, pid;
  };
  std::vector<Left> left;
};

int LIBUSB_CALL usb_arrived_callback(libusb_context* /*ctx*/, libusb_device* dev, libusb_hotplug_event /*event*/,
                                     void* user) {
  tavro::log(kTag, 4, "[usb_arrived_callback]HI--------");
  // A reference is taken because the device is read after the callback returns; the loop drops it
  // after OnDeviceArrived, or at thread end.
  static_cast<HotPlugArrivals*>(user)->devices.push_back(libusb_ref_device(dev));
  return 0;
}

int LIBUSB_CALL usb_left_callback(libusb_context* /*ctx*/, libusb_device* dev, libusb_hotplug_event /*event*/,
                                  void* user) {
  tavro::log(kTag, 4, "[usb_left_callback]HI--------");
  libusb_device_descriptor desc;
  // Only the class and ids are copied, as the device is gone; a removal whose descriptor cannot be
  // read is not reported.
  if (libusb_get_device_descriptor(dev, &desc) == 0) {
    tavro::log(kTag, 2, "[usb_left_callback]nDevClass = %d, vid=%s,pid=%s,strPid=%s",
               static_cast<int>(desc.bDeviceClass), Hex4(desc.idVendor).c_str(), Hex4(desc.idProduct).c_str(),
               std::to_string(desc.iSerialNumber).c_str());
    static_cast<HotPlugArrivals*>(user)->left.push_back(
        {desc.bDeviceClass, Hex4(desc.idVendor), Hex4(desc.idProduct)});
  }
  // Returning 0 keeps the callback registered; libusb deregisters a callback that returns nonzero.
  return 0;
}

}  // namespace

DevUsbInitFn SetDevUsbInitFn(DevUsbInitFn fn) {
  std::lock_guard<std::mutex> guard(s_initLock);
  // The previous seam is handed back; an empty function makes UsbInit use libusb_init again.
  DevUsbInitFn previous = std::move(s_usbInit);
  s_usbInit = std::move(fn);
  return previous;
}

int CDevManager::getUSBDevType(_SDeviceInfo dev) {
  // Order decides: more than one class change means phone before the storage test, so classes 8,3
  // give phone while 8 alone gives storage; the hub class counts only when the interfaces decided
  // nothing.
  if (dev.nInterfaceNum > 1) return USB_KIND_PHONE;
  if (dev.nInterfaceClass == LIBUSB_CLASS_IMAGE) return USB_KIND_PHONE;
  if (dev.nInterfaceClass == LIBUSB_CLASS_MASS_STORAGE) return USB_KIND_STORAGE;
  if (dev.nDevClass == LIBUSB_CLASS_HUB) return USB_KIND_HUB;
  return USB_KIND_OTHER;
}

void CDevManager::AppendDevInfo(const _SDeviceInfo& dev) {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  // Capped at kMaxDevInfo by dropping the oldest entries.
  m_lstDevInfo.push_back(dev);
  while (m_lstDevInfo.size() > kMaxDevInfo) m_lstDevInfo.pop_front();
}

int CDevManager::getDevListUpdate(ListDevInfo& lst) {
  tavro::log(kTag, 4, "[getDevListUpdate]HI------");
  ListDevInfo fresh;
  libusb_context* ctx = nullptr;
  // A context of its own, separate from the hot-plug thread's.
  int rc = libusb_init(&ctx);
  if (rc < 0) {
    tavro::log(kTag, 1, "[getDevListUpdate]libusb_init failed: %s", libusb_error_name(rc));
    std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
    // On failure the caller's list is emptied and the negative libusb code returned.
    lst.clear();
    return rc;
  }
  libusb_device** devs = nullptr;
  ssize_t count = libusb_get_device_list(ctx, &devs);
  if (count < 0) {
    libusb_exit(ctx);
    std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
    lst.clear();
    return static_cast<int>(count);
  }
  int result = 0;
  for (ssize_t i = 0; i < count; ++i) {
    _SDeviceInfo info;
    int r = ReadUsbDevice(devs[i], info, "[getDevListUpdate]");
    // One device that cannot be read must not hide the ones after it.
    if (r == READ_NO_DESC) {
      tavro::log(kTag, 1, "[getDevListUpdate]device descriptor of device %ld not readable, skipped",
                 static_cast<long>(i));
      // The result becomes 1 while the list still gets every readable device; unopenable devices
      // are skipped without changing the result.
      result = 1;
      continue;
    }
    if (r == READ_NO_OPEN) continue;
    tavro::log(kTag, 4, "stDevInfo.nDevClass<%x>,stDevInfo.nInterfaceNum<%u>\n",
               static_cast<unsigned>(info.nDevClass), static_cast<unsigned>(info.nInterfaceNum));
    fresh.push_back(info);
    if (fresh.size() > kMaxDevInfo) fresh.pop_front();
  }
  // The 1 drops the list's reference to each device.
  libusb_free_device_list(devs, 1);
  libusb_exit(ctx);
  {
    std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
    // The caller's list is replaced in one swap under the device mutex, so a reader holding it
    // sees the old or the new list whole.
    lst.swap(fresh);
  }
  tavro::log(kTag, 4, "[getDevListUpdate]end");
  return result;
}

void CDevManager::OnDeviceArrived(libusb_device* dev) {
  _SDeviceInfo info;
  // The device is read before taking the mutex, so USB I/O never holds it; an unreadable or
  // unopenable arrival is neither decided nor recorded.
  if (ReadUsbDevice(dev, info, "[usb_arrived_callback]") != READ_OK) return;
  // The decision and the replay see one policy: a switch waits for them,
  // and they wait for a switch.
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  int kind = getUSBDevType(info);
  bool blocked = IsNeedDisableDevice(info, kind);
  if (blocked) ReloadUdev(info, kind == USB_KIND_PHONE ? 0 : 2);
  // A pair blocked before is kept out by its rule already.
  blocked = blocked || IsInBlackUsbItem(info, kind);
  // AppendDevInfo takes the recursive mutex again on this thread.
  AppendDevInfo(info);
  RecordUsbEvent(info, kind, blocked ? "blocked" : "attached");
  tavro::log(kTag, 4, "[usb_arrived_callback]end--------");
}

int DevMonHotPlug(void* arg) {
  CDevManager* mgr = static_cast<CDevManager*>(arg);
  tavro::log(kTag, 4, "[DevMonHotPlug]HI-------");

  libusb_context* ctx = nullptr;
  int rc = UsbInit(&ctx);
  if (rc < 0) {
    tavro::log(kTag, 1, "[DevMonHotPlug]libusb_init failed: %s", libusb_error_name(rc));
    mgr->m_bIsMon = FALSE;  // the next policy starts a new thread
    return 0;
  }
  HotPlugArrivals arrivals;
  libusb_hotplug_callback_handle arrivedHandle = 0;
  libusb_hotplug_callback_handle leftHandle = 0;
  // Flag 0 requests no enumeration, so devices attached before registration are not reported;
  // `arrivals` lives on this thread and the callbacks run only inside its event handling.
  if (libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, static_cast<libusb_hotplug_flag>(0),
                                       LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                       usb_arrived_callback, &arrivals, &arrivedHandle) != LIBUSB_SUCCESS) {
    tavro::log(kTag, 4, "Error to register usb arrived callback\n");
    libusb_exit(ctx);
    mgr->m_bIsMon = FALSE;
    return 0;
  }
  if (libusb_hotplug_register_callback(ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, static_cast<libusb_hotplug_flag>(0),
                                       LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                       usb_left_callback, &arrivals, &leftHandle) != LIBUSB_SUCCESS) {
    tavro::log(kTag, 4, "Error to register usb left callbackk\n");
    libusb_hotplug_deregister_callback(ctx, arrivedHandle);
    libusb_exit(ctx);
    mgr->m_bIsMon = FALSE;
    return 0;
  }
  {
    std::lock_guard<std::mutex> guard(mgr->m_ctxLock);
    // Published only once both callbacks are registered, so IsHotPlugReady true means arrivals are
    // reported and StopMon can wake the wait.
    mgr->m_pHotPlugCtx = ctx;
  }

  bool logLoop = true;
  while (!g_bQuitProc.load() && !mgr->m_bStopMon.load()) {
    if (logLoop) tavro::log(kTag, 4, "[DevMonHotPlug]while in-------");
    // At most a second per wait, so a stop is seen even without a wake-up.
    struct timeval tv = {1, 0};
    rc = libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    // An interrupted wait is StopMon's wake-up and the loop re-checks the flags; any other error
    // ends monitoring.
    if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED) {
      tavro::log(kTag, 1, "[DevMonHotPlug]handling events failed: %s", libusb_error_name(rc));
      break;
    }
    std::vector<libusb_device*> batch;
    // Swapped out so callbacks of the next event call append to empty vectors; no lock is needed
    // because the callbacks run only on this thread.
    batch.swap(arrivals.devices);
    std::vector<HotPlugArrivals::Left> gone;
    gone.swap(arrivals.left);
    logLoop = !batch.empty() || !gone.empty();
    for (libusb_device* dev : batch) {
      mgr->OnDeviceArrived(dev);
      // Drops the reference taken in usb_arrived_callback.
      libusb_unref_device(dev);
    }
    for (const HotPlugArrivals::Left& l : gone) mgr->OnDeviceLeft(l.devClass, l.vid, l.pid);
  }
  // Tells a requested stop from monitoring lost through an event error.
  bool stopped = g_bQuitProc.load() || mgr->m_bStopMon.load();

  {
    std::lock_guard<std::mutex> guard(mgr->m_ctxLock);
    // Cleared under m_ctxLock before libusb_exit, so StopMon never interrupts a context being
    // freed.
    mgr->m_pHotPlugCtx = nullptr;
  }
  libusb_hotplug_deregister_callback(ctx, leftHandle);
  libusb_hotplug_deregister_callback(ctx, arrivedHandle);
  // Devices recorded by an event call that ended in an error were never handled; their references
  // are dropped here.
  for (libusb_device* dev : arrivals.devices) libusb_unref_device(dev);
  libusb_exit(ctx);
  tavro::log(kTag, 4, "[DevMonHotPlug]end, %s", stopped ? "stopped" : "monitoring lost");
  // Only a loss clears m_bIsMon here; on a stop StopMon clears it after the join.
  if (!stopped) mgr->m_bIsMon = FALSE;
  return 0;
}

void CDevManager::OnDeviceLeft(int devClass, const std::string& vid, const std::string& pid) {
  std::lock_guard<std::recursive_mutex> guard(m_mtxDev);
  // The device is gone: serial and interfaces come from its last arrival.
  _SDeviceInfo info;
  info.nDevClass = devClass;
  info.strVid = vid;
  info.strPid = pid;
  // Kind 0 marks a device not in the list, distinct from the hub and the three known kinds.
  int kind = 0;  // unknown: never seen arriving
  // Searched newest first for the last arrival with the same ids; the serial is not compared, so
  // two devices of one model share the latest entry.
  for (auto it = m_lstDevInfo.rbegin(); it != m_lstDevInfo.rend(); ++it) {
    if (it->strVid == vid && it->strPid == pid) {
      info = *it;
      kind = getUSBDevType(info);
      break;
    }
  }
  RecordUsbEvent(info, kind, "removed");
}

BOOL CDevManager::IsHotPlugReady() {
  std::lock_guard<std::mutex> guard(m_ctxLock);
  return m_pHotPlugCtx != nullptr;
}

void CDevManager::StopMon() {
  // Held for the whole stop so thread creation under the same lock cannot interleave with it.
  std::lock_guard<std::mutex> thrdGuard(m_thrdLock);
  m_bStopMon = TRUE;
  {
    std::lock_guard<std::mutex> guard(m_ctxLock);
    // Wakes a thread blocked in event handling; before the context is published the thread still
    // sees m_bStopMon within its one-second wait.
    if (m_pHotPlugCtx != nullptr) libusb_interrupt_event_handler(m_pHotPlugCtx);
  }
  if (m_thrdHotPlug.joinable()) m_thrdHotPlug.join();
  // m_bStopMon is left set on return.
  m_bIsMon = FALSE;
}
