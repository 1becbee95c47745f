// SPDX-License-Identifier: Apache-2.0
// The SQLite engine's kept prepared statement, shared by the files that
// implement CSqliteStore.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

#include "SrvSqliteStore.h"

namespace vyksrv {

// A kept prepared statement, reset and unbound on every path so that it holds
// no read snapshot and no stale parameter.
class CSqliteStore::Stmt {
 public:
  Stmt(CSqliteStore* store, const std::string& sql) : m_st(store->Kept(sql)) {}
  ~Stmt() {
    if (m_st != nullptr) {
      sqlite3_reset(m_st);
      sqlite3_clear_bindings(m_st);
    }
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  explicit operator bool() const { return m_st != nullptr; }
  sqlite3_stmt* get() { return m_st; }
  Stmt& Bind(int i, const std::string& v) {
    sqlite3_bind_text(m_st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindView(int i, std::string_view v) {
    sqlite3_bind_text(m_st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(int i, int64_t v) {
    sqlite3_bind_int64(m_st, i, v);
    return *this;
  }
  Stmt& BindBlob(int i, const std::string& v) {
    sqlite3_bind_blob(m_st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& BindNullIfEmpty(int i, const std::string& v) {
    if (v.empty()) {
      sqlite3_bind_null(m_st, i);
    } else {
      Bind(i, v);
    }
    return *this;
  }
  int Step() { return sqlite3_step(m_st); }
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(m_st, col);
    int n = sqlite3_column_bytes(m_st, col);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string();
  }
  // Valid until the next step or reset.
  std::string_view View(int col) {
    const unsigned char* t = sqlite3_column_text(m_st, col);
    int n = sqlite3_column_bytes(m_st, col);
    return t ? std::string_view(reinterpret_cast<const char*>(t), static_cast<size_t>(n)) : std::string_view();
  }
  int64_t Int(int col) { return sqlite3_column_int64(m_st, col); }
  std::string Blob(int col) {
    const void* b = sqlite3_column_blob(m_st, col);
    int n = sqlite3_column_bytes(m_st, col);
    return b ? std::string(static_cast<const char*>(b), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3_stmt* m_st = nullptr;
};

}  // namespace vyksrv
