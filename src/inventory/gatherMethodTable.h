// SPDX-License-Identifier: Apache-2.0
// Gatherers that know several ways to obtain a value keep them in a table of
// (name, member operation) and try the entries in order until one works.
#pragma once

#include <iostream>
#include <string>
#include <utility>
#include <vector>

template <class Method>
using GatherMethodTable = std::vector<std::pair<std::string, Method>>;

// Calls the entries of `table` on `self` in order. After a negative result
// prints prefix + name + " failed." and goes on; at the first result that is
// not negative prints prefix + name + successWord and returns 0. Returns -1
// when every entry failed or the table is empty (the caller prints its own
// all-failed line).
template <class Gatherer, class Method, class... Args>
int DriveMethodTable(Gatherer& self, const GatherMethodTable<Method>& table, const char* prefix,
                     const char* successWord, Args&... args) {
  for (const auto& entry : table) {
    if ((self.*entry.second)(args...) >= 0) {
      std::cout << prefix << entry.first << successWord << '\n';
      return 0;
    }
    std::cout << prefix << entry.first << " failed.\n";
  }
  return -1;
}
