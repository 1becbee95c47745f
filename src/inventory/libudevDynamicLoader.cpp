/*
 * Binds libudev at run time. LoadUdevLibrary opens the first library name that loads and fills one
 * atomic pointer per listed function. Each wrapper calls through its pointer or returns the
 * neutral value, and UnloadUdevLibrary clears the pointers before closing the library. UdevScan
 * builds on the wrappers to run one subsystem enumeration and feed each device to a callback, with
 * owning handles releasing the udev objects.
 */
#include "libudevDynamicLoader.h"

#include <dlfcn.h>

#include <iostream>

namespace {

std::vector<std::string>& LibraryNames() {
  // A function-local static is constructed on first use, so SetLibraryNames and the loader find
  // the default list in place whatever the static-initialization order.
  static std::vector<std::string> s_names{"libudev.so.1", "libudev.so.0"};
  return s_names;
}

}  // namespace

std::atomic<void*> UdevFacade::handle{nullptr};

void UdevFacade::SetLibraryNames(const std::vector<std::string>& names) { LibraryNames() = names; }

// Each wrapper loads its pointer with acquire, which pairs with the release store in the loader.
// While the pointer is null it returns the neutral value from the function table;
// udev_device_get_devnum, for example, then returns (dev_t)-1.
#define VYK_UDEV_DEFINE(ret, name, params, args, neutral)               \
  std::atomic<UdevFacade::name##_ptr> UdevFacade::name##_func{nullptr}; \
  ret UdevFacade::name params {                                         \
    name##_ptr fn = name##_func.load(std::memory_order_acquire);        \
    if (fn == nullptr) {                                                \
      std::cout << "UdevFacade::" #name " " #name "_func = NULL\n";     \
      return neutral;                                                   \
    }                                                                   \
    return fn args;                                                     \
  }
VYK_UDEV_FUNCTIONS(VYK_UDEV_DEFINE)
#undef VYK_UDEV_DEFINE

int UdevFacade::LoadUdevLibrary() {
  void* lib = nullptr;
  // Names are tried in order and the first that opens wins; a name that fails only prints
  // dlerror's message.
  for (const std::string& name : LibraryNames()) {
    // RTLD_NODELETE: a gatherer still inside libudev when the agent
    // unloads it at shutdown must not find its code unmapped.
    lib = dlopen(name.c_str(), RTLD_LAZY | RTLD_NODELETE);
    if (lib != nullptr) {
      break;
    }
    const char* err = dlerror();
    std::cout << "UdevFacade::LoadUdevLibrary dlopen failed for " << name << " errmsg "
              << (err != nullptr ? err : "") << '\n';
  }
  if (lib == nullptr) {
    return -1;
  }
  // The handle is published even if some symbols turn out to be missing, so a result of 0 only
  // means that a library was opened.
  handle.store(lib, std::memory_order_release);

// dlerror is cleared before each dlsym so that the check after it reflects only this lookup. A
// missing function stores null, and its wrapper then returns the neutral value.
#define VYK_UDEV_LOOKUP(ret, name, params, args, neutral)                            \
  {                                                                                  \
    dlerror();                                                                       \
    void* sym = dlsym(lib, #name);                                                   \
    name##_func.store(reinterpret_cast<name##_ptr>(sym), std::memory_order_release); \
    if (dlerror() != nullptr && sym == nullptr) {                                    \
      std::cout << "UdevFacade::LoadUdevLibrary: " #name " = NULL.\n";               \
    } else {                                                                         \
      std::cout << "UdevFacade::LoadUdevLibrary: " #name " = " << sym << '\n';       \
    }                                                                                \
  }
  VYK_UDEV_FUNCTIONS(VYK_UDEV_LOOKUP)
#undef VYK_UDEV_LOOKUP
  return 0;
}

int UdevFacade::UnloadUdevLibrary() {
  // Clear the pointers first so that no caller picks up a function of a
  // library being closed.
#define VYK_UDEV_CLEAR(ret, name, params, args, neutral) \
  name##_func.store(nullptr, std::memory_order_release);
  VYK_UDEV_FUNCTIONS(VYK_UDEV_CLEAR)
#undef VYK_UDEV_CLEAR
  void* lib = handle.exchange(nullptr, std::memory_order_acq_rel);
  if (lib != nullptr) {
    dlclose(lib);
  }
  return 0;
}

int UdevScan(const UdevScanSpec& spec, const std::function<int(struct udev_device*)>& parse) {
  const std::string who = spec.who;
  // The context, enumerator and device are declared in that order, so they are released in
  // reverse: each device at the end of its iteration, then the enumerator before the context it
  // was made from.
  UdevPtr ctx(UdevFacade::udev_new());
  if (!ctx) {
    std::cout << who << " udev_new failed.\n";
    return -1;
  }
  UdevEnumeratePtr enumerate(UdevFacade::udev_enumerate_new(ctx.get()));
  if (!enumerate) {
    std::cout << who << " udev_enumerate_new failed.\n";
    return -1;
  }
  // A failed match does not stop the scan; enumeration then runs with fewer filters.
  if (UdevFacade::udev_enumerate_add_match_subsystem(enumerate.get(), spec.subsystem) != 0) {
    std::cout << who << " add subsystem match " << spec.subsystem << " failed.\n";
  }
  if (spec.property != nullptr && UdevFacade::udev_enumerate_add_match_property(
                                      enumerate.get(), spec.property, spec.propertyValue) != 0) {
    std::cout << who << " add property match " << spec.propertyValue << " failed.\n";
  }
  if (UdevFacade::udev_enumerate_scan_devices(enumerate.get()) < 0) {
    std::cout << who << " udev_enumerate_scan_devices failed.\n";
    return -1;
  }
  for (struct udev_list_entry* entry = UdevFacade::udev_enumerate_get_list_entry(enumerate.get());
       entry != nullptr; entry = UdevFacade::udev_list_entry_get_next(entry)) {
    const char* syspathRaw = UdevFacade::udev_list_entry_get_name(entry);
    // A null name becomes an empty syspath, which is still passed on and reported if no device can
    // be made from it.
    const std::string syspath = syspathRaw != nullptr ? syspathRaw : "";
    UdevDevicePtr device(UdevFacade::udev_device_new_from_syspath(
        UdevFacade::udev_enumerate_get_udev(enumerate.get()), syspath.c_str()));
    if (!device) {
      std::cout << who << " failed to create device from syspath = " << syspath << '\n';
      continue;
    }
    std::cout << who << " parse result for device " << syspath << '\n';
    // A negative parse result only prints spec.rejected, and UdevScan still returns 0 even when
    // every device was rejected.
    if (parse(device.get()) < 0) {
      std::cout << who << " device " << syspath << spec.rejected << '\n';
    }
  }
  return 0;
}
