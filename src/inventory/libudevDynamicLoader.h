// SPDX-License-Identifier: Apache-2.0
// libudev opened at run time. The agent is not linked against libudev, so a
// machine without it (or with an old one lacking some functions) still runs:
// the wrapper of a function that was not found prints one line and returns a
// neutral value, and the udev-based gatherers then report their failure.
//
// Load once before any thread starts, unload once after the agent stopped.
// Between the two the pointers are only read; they are atomics so that a
// gatherer still running at shutdown sees either the function or NULL.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// libudev's opaque handles, used through pointers only.
struct udev;
struct udev_device;
struct udev_enumerate;
struct udev_list_entry;

// The wrapped functions in declaration and look-up order:
// X(result, name, (parameters), (arguments), value when not loaded)
#define VYK_UDEV_FUNCTIONS(X)                                                                      \
  X(struct udev*, udev_ref, (struct udev * u), (u), nullptr)                                       \
  X(struct udev*, udev_unref, (struct udev * u), (u), nullptr)                                     \
  X(struct udev*, udev_new, (), (), nullptr)                                                       \
  X(struct udev_device*, udev_device_ref, (struct udev_device * d), (d), nullptr)                  \
  X(struct udev_device*, udev_device_unref, (struct udev_device * d), (d), nullptr)                \
  X(struct udev*, udev_device_get_udev, (struct udev_device * d), (d), nullptr)                    \
  X(struct udev_device*, udev_device_new_from_syspath, (struct udev * u, const char* syspath),     \
    (u, syspath), nullptr)                                                                         \
  X(struct udev_device*, udev_device_new_from_devnum, (struct udev * u, char type, dev_t devnum),  \
    (u, type, devnum), nullptr)                                                                    \
  X(struct udev_device*, udev_device_new_from_subsystem_sysname,                                   \
    (struct udev * u, const char* subsystem, const char* sysname), (u, subsystem, sysname),        \
    nullptr)                                                                                       \
  X(struct udev_device*, udev_device_new_from_device_id, (struct udev * u, const char* id),        \
    (u, id), nullptr)                                                                              \
  X(struct udev_device*, udev_device_new_from_environment, (struct udev * u), (u), nullptr)        \
  X(struct udev_device*, udev_device_get_parent, (struct udev_device * d), (d), nullptr)           \
  X(struct udev_device*, udev_device_get_parent_with_subsystem_devtype,                            \
    (struct udev_device * d, const char* subsystem, const char* devtype), (d, subsystem, devtype), \
    nullptr)                                                                                       \
  X(const char*, udev_device_get_devpath, (struct udev_device * d), (d), nullptr)                  \
  X(const char*, udev_device_get_subsystem, (struct udev_device * d), (d), nullptr)                \
  X(const char*, udev_device_get_devtype, (struct udev_device * d), (d), nullptr)                  \
  X(const char*, udev_device_get_syspath, (struct udev_device * d), (d), nullptr)                  \
  X(const char*, udev_device_get_sysname, (struct udev_device * d), (d), nullptr)                  \
  X(const char*, udev_device_get_sysnum, (struct udev_device * d), (d), nullptr)                   \
  X(const char*, udev_device_get_devnode, (struct udev_device * d), (d), nullptr)                  \
  X(int, udev_device_get_is_initialized, (struct udev_device * d), (d), 0)                         \
  X(struct udev_list_entry*, udev_device_get_devlinks_list_entry, (struct udev_device * d), (d),   \
    nullptr)                                                                                       \
  X(struct udev_list_entry*, udev_device_get_properties_list_entry, (struct udev_device * d), (d), \
    nullptr)                                                                                       \
  X(struct udev_list_entry*, udev_device_get_tags_list_entry, (struct udev_device * d), (d),       \
    nullptr)                                                                                       \
  X(struct udev_list_entry*, udev_device_get_sysattr_list_entry, (struct udev_device * d), (d),    \
    nullptr)                                                                                       \
  X(const char*, udev_device_get_property_value, (struct udev_device * d, const char* key),        \
    (d, key), nullptr)                                                                             \
  X(const char*, udev_device_get_driver, (struct udev_device * d), (d), nullptr)                   \
  X(dev_t, udev_device_get_devnum, (struct udev_device * d), (d), static_cast<dev_t>(-1))          \
  X(const char*, udev_device_get_action, (struct udev_device * d), (d), nullptr)                   \
  X(unsigned long long, udev_device_get_seqnum, (struct udev_device * d), (d),                     \
    static_cast<unsigned long long>(-1))                                                           \
  X(unsigned long long, udev_device_get_usec_since_initialized, (struct udev_device * d), (d),     \
    static_cast<unsigned long long>(-1))                                                           \
  X(const char*, udev_device_get_sysattr_value, (struct udev_device * d, const char* sysattr),     \
    (d, sysattr), nullptr)                                                                         \
  X(int, udev_device_set_sysattr_value,                                                            \
    (struct udev_device * d, const char* sysattr, const char* value), (d, sysattr, value), -1)     \
  X(int, udev_device_has_tag, (struct udev_device * d, const char* tag), (d, tag), -1)             \
  X(struct udev_enumerate*, udev_enumerate_ref, (struct udev_enumerate * e), (e), nullptr)         \
  X(struct udev_enumerate*, udev_enumerate_unref, (struct udev_enumerate * e), (e), nullptr)       \
  X(struct udev*, udev_enumerate_get_udev, (struct udev_enumerate * e), (e), nullptr)              \
  X(struct udev_enumerate*, udev_enumerate_new, (struct udev * u), (u), nullptr)                   \
  X(int, udev_enumerate_add_match_subsystem, (struct udev_enumerate * e, const char* subsystem),   \
    (e, subsystem), -1)                                                                            \
  X(int, udev_enumerate_add_nomatch_subsystem, (struct udev_enumerate * e, const char* subsystem), \
    (e, subsystem), -1)                                                                            \
  X(int, udev_enumerate_add_match_sysattr,                                                         \
    (struct udev_enumerate * e, const char* sysattr, const char* value), (e, sysattr, value), -1)  \
  X(int, udev_enumerate_add_nomatch_sysattr,                                                       \
    (struct udev_enumerate * e, const char* sysattr, const char* value), (e, sysattr, value), -1)  \
  X(int, udev_enumerate_add_match_property,                                                        \
    (struct udev_enumerate * e, const char* property, const char* value), (e, property, value),    \
    -1)                                                                                            \
  X(int, udev_enumerate_add_match_sysname, (struct udev_enumerate * e, const char* sysname),       \
    (e, sysname), -1)                                                                              \
  X(int, udev_enumerate_add_match_tag, (struct udev_enumerate * e, const char* tag), (e, tag), -1) \
  X(int, udev_enumerate_add_match_parent,                                                          \
    (struct udev_enumerate * e, struct udev_device * parent), (e, parent), -1)                     \
  X(int, udev_enumerate_add_match_is_initialized, (struct udev_enumerate * e), (e), -1)            \
  X(int, udev_enumerate_add_syspath, (struct udev_enumerate * e, const char* syspath),             \
    (e, syspath), -1)                                                                              \
  X(int, udev_enumerate_scan_devices, (struct udev_enumerate * e), (e), -1)                        \
  X(int, udev_enumerate_scan_subsystems, (struct udev_enumerate * e), (e), -1)                     \
  X(struct udev_list_entry*, udev_enumerate_get_list_entry, (struct udev_enumerate * e), (e),      \
    nullptr)                                                                                       \
  X(struct udev_list_entry*, udev_list_entry_get_next, (struct udev_list_entry * l), (l), nullptr) \
  X(struct udev_list_entry*, udev_list_entry_get_by_name,                                          \
    (struct udev_list_entry * l, const char* name), (l, name), nullptr)                            \
  X(const char*, udev_list_entry_get_name, (struct udev_list_entry * l), (l), nullptr)             \
  X(const char*, udev_list_entry_get_value, (struct udev_list_entry * l), (l), nullptr)

class UdevFacade {
 public:
  UdevFacade() = delete;

  // 0 when a library was opened (whatever symbols it lacks), -1 when none.
  static int LoadUdevLibrary();
  // Always 0.
  static int UnloadUdevLibrary();

  // The names tried in order by LoadUdevLibrary; "libudev.so.1" then
  // "libudev.so.0" unless replaced (tests point the loader elsewhere).
  static void SetLibraryNames(const std::vector<std::string>& names);

#define VYK_UDEV_DECLARE(ret, name, params, args, neutral) \
  typedef ret(*name##_ptr) params;                         \
  static std::atomic<name##_ptr> name##_func;              \
  static ret name params;
  VYK_UDEV_FUNCTIONS(VYK_UDEV_DECLARE)
#undef VYK_UDEV_DECLARE

  static std::atomic<void*> handle;
};

// Owning handles for libudev objects: the deleters release through the facade.
struct UdevUnref {
  void operator()(struct udev* u) const { UdevFacade::udev_unref(u); }
};
struct UdevEnumerateUnref {
  void operator()(struct udev_enumerate* e) const { UdevFacade::udev_enumerate_unref(e); }
};
struct UdevDeviceUnref {
  void operator()(struct udev_device* d) const { UdevFacade::udev_device_unref(d); }
};
typedef std::unique_ptr<struct udev, UdevUnref> UdevPtr;
typedef std::unique_ptr<struct udev_enumerate, UdevEnumerateUnref> UdevEnumeratePtr;
typedef std::unique_ptr<struct udev_device, UdevDeviceUnref> UdevDevicePtr;

// One udev enumeration as every udev-based gatherer runs it: the subsystem
// match, optionally one property match, then each device in order handed to
// `parse`. `who` starts every message ("CDiskInfoGather::gather_by_udev");
// `rejected` follows "<who> device <syspath>" when `parse` returns negative.
// A failing match only prints and the scan goes on. Returns 0, or -1 when
// the context, the enumerator or the scan could not be had.
struct UdevScanSpec {
  const char* who;
  const char* subsystem;
  const char* property;       // NULL: no property match
  const char* propertyValue;  // also names the match in its failure message
  const char* rejected;
};
int UdevScan(const UdevScanSpec& spec, const std::function<int(struct udev_device*)>& parse);
