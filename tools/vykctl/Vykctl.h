// SPDX-License-Identifier: Apache-2.0
// vykctl's shared pieces: the front end's records and how they are read,
// written and printed, used by every command family.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "VykaSharedMemMng.h"
#include "pipc.h"

namespace vykctl {

// Above the agent's 3-second grace, below the unit's stop time-out.
const int kWaitExitMs = 15000;

// The usage of every command.
void Usage(FILE* out);
long MonotonicMs();

// stop / reset (Stop.cpp)
int Stop(int argc, char** argv);
int Reset();

}  // namespace vykctl

// The front end's side of the exchange, for administrators and tests: the
// agent's records read from their segments, and what the front end writes
// (its information record, configuration record and registration answers)
// written through the same records and events.
namespace fe {

using vykctl::MonotonicMs;
using vykctl::Usage;

const int kPollMs = 100;
const int kDefaultRegisterTimeoutS = 600;
const int kConfirmLevelMs = 3000;

extern volatile sig_atomic_t s_interrupted;
void CatchInterrupts();

// JSON string literal of UTF-8 text.
std::string Json(const std::string& s);

// One line of output: named fields shown as "name: value" lines or as one
// JSON object. Fields are printed in the order added.
class Output {
 public:
  explicit Output(bool json) : m_json(json) {}
  Output& Text(const char* key, const char* label, const std::string& value) {
    m_fields.push_back({key, label, value, Json(value)});
    return *this;
  }
  Output& Number(const char* key, const char* label, unsigned long long value) {
    std::string v = std::to_string(value);
    m_fields.push_back({key, label, v, v});
    return *this;
  }
  // A field whose JSON form is given as is (arrays, booleans, null).
  Output& Raw(const char* key, const char* label, const std::string& value, const std::string& json) {
    m_fields.push_back({key, label, value, json});
    return *this;
  }
  void Print() {
    if (m_json) {
      std::string line = "{";
      for (const Field& f : m_fields)
        if (!f.key.empty()) line += (line.size() > 1 ? "," : "") + Json(f.key) + ":" + f.json;
      printf("%s}\n", line.c_str());
    } else {
      for (const Field& f : m_fields)
        if (f.label != nullptr) printf("%-14s %s\n", (std::string(f.label) + ":").c_str(), f.value.c_str());
    }
    fflush(stdout);
    m_fields.clear();
  }

 private:
  struct Field {
    std::string key;    // empty: text only
    const char* label;  // null: JSON only
    std::string value, json;
  };
  bool m_json;
  std::vector<Field> m_fields;
};

const char* OnlineWord(DWORD s);
const char* RegWord(DWORD s);
const char* IpModeWord(DWORD m);
extern const char* const kTypeWords[5];
const char* TypeWord(DWORD t);

template <typename T>
bool ReadRecord(const char* name, T* rec) {
  return ReadSharedMem(name, rec, sizeof(T)) == 0;
}

template <typename T>
std::unique_ptr<T> NewRecord() {
  std::unique_ptr<T> p(new T());
  memset(p.get(), 0, sizeof(T));
  return p;
}

// Writes a record into a segment and signals its event. The agent's own
// segments must exist already; the front end's information segment is made
// here when missing, as the front end does.
bool WriteAndSignal(const char* shm, const void* rec, size_t size, const char* event, bool create);
// A change mark newer than the one in the segment.
DWORD NewMark(DWORD previous);
void AddStatus(Output& out, const ShareMemSrvcToUiStatusInfo& st);
bool HasFlag(int argc, char** argv, const char* flag);
bool ParseUnsigned(const char* text, unsigned long max, unsigned long* value);

// The commands, one family per file.
int Status(int argc, char** argv);     // Status.cpp
int SetServer(int argc, char** argv);  // Settings.cpp
int SetUser(int argc, char** argv);
int LogLevel(int argc, char** argv);
int Hint(int argc, char** argv);
int Register(int argc, char** argv);  // Register.cpp

}  // namespace fe
