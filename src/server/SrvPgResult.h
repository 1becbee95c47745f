// SPDX-License-Identifier: Apache-2.0
// The PostgreSQL engine's statement outcome, shared by the files that
// implement CPgStore.
#pragma once

#include <libpq-fe.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "SrvPgStore.h"

namespace vyksrv {

// Owns a PGresult; values come back as text (the statements cast nothing).
class CPgStore::Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : m_r(r) {}
  ~Result() { PQclear(m_r); }
  Result(Result&& o) noexcept : m_r(o.m_r) { o.m_r = nullptr; }
  Result& operator=(Result&& o) noexcept {
    if (this != &o) {
      PQclear(m_r);
      m_r = o.m_r;
      o.m_r = nullptr;
    }
    return *this;
  }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  bool Ok() const {
    ExecStatusType s = m_r ? PQresultStatus(m_r) : PGRES_FATAL_ERROR;
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  explicit operator bool() const { return Ok(); }
  int Rows() const { return Ok() ? PQntuples(m_r) : 0; }
  std::string Text(int row, int col) const {
    if (PQgetisnull(m_r, row, col)) return std::string();
    return std::string(PQgetvalue(m_r, row, col), static_cast<size_t>(PQgetlength(m_r, row, col)));
  }
  std::string_view View(int row, int col) const {
    return std::string_view(PQgetvalue(m_r, row, col), static_cast<size_t>(PQgetlength(m_r, row, col)));
  }
  int64_t Int(int row, int col) const {
    if (PQgetisnull(m_r, row, col)) return 0;
    return std::strtoll(PQgetvalue(m_r, row, col), nullptr, 10);
  }
  // Rows an INSERT, UPDATE or DELETE changed.
  int Affected() const { return Ok() ? std::atoi(PQcmdTuples(m_r)) : 0; }
  std::string Error() const { return m_r ? PQresultErrorMessage(m_r) : "no result"; }
  std::string Status() const { return m_r ? PQcmdStatus(m_r) : ""; }
  std::string SqlState() const {
    const char* s = m_r ? PQresultErrorField(m_r, PG_DIAG_SQLSTATE) : nullptr;
    return s ? s : "";
  }

 private:
  PGresult* m_r = nullptr;
};

}  // namespace vyksrv
