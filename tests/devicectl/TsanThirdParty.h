// SPDX-License-Identifier: Apache-2.0
// Thread-sanitizer builds of the umockdev tests: races reported inside
// libraries built without it. libudev seeds its random pool without a lock
// (the test thread adds devices while libusb's event thread reads the
// monitor); umockdev's preload and its glib/gio threads share descriptors
// and tear their ioctl handlers down on their own threads.
// One definition per test program: include from the test source only.
#pragma once

extern "C" const char* __tsan_default_suppressions() {
  return "race:libudev.so.1\n"
         "race:libglib-2.0.so.0\n"
         "race:libgio-2.0.so.0\n"
         "race:libumockdev.so.0\n"
         "race:libumockdev-preload.so.0\n";
}
