// SPDX-License-Identifier: Apache-2.0
// key=value settings reader. Keys and values are trimmed of blanks (space,
// tab, CR, LF), so the "\t\n" line ends of the agent's own files read back
// clean. A UTF-8 byte-order mark is ignored. Blank lines and lines starting with '#' are skipped; a line without
// '=' or with an empty key is skipped and logged (level 2), never fatal. A key
// given twice keeps its last value. Holds at most `capacity` settings: the
// first `capacity` are kept and the load reports CFG_ERR_CAPACITY.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

enum EnumCfgErr {
  CFG_OK = 0,
  CFG_ERR_OPEN = -1,      // file missing or unreadable
  CFG_ERR_READ = -2,      // read error in the middle of the file
  CFG_ERR_CAPACITY = -3,  // more settings than the capacity; the first ones are kept
  CFG_ERR_NO_KEY = -4,    // GetValue: key not present
  CFG_ERR_TOO_LONG = -5,  // GetValue: value does not fit the buffer
  CFG_ERR_NOT_NUM = -6,   // GetValue: value is not a number of the asked range
  CFG_ERR_PARAM = -7,     // null or empty argument
  CFG_ERR_MISSING = -8,   // LoadOwnCfgFile: the file does not exist
  CFG_ERR_REFUSED = -9,   // LoadOwnCfgFile: a link, FIFO, directory, ... or not ours
};

// Opens one of the agent's own files (settings in /etc/Vyk, the report queue,
// the snapshot and their temporaries) without following a link at the last
// component and without blocking on a FIFO or device, and accepts it only
// when it is a regular file owned by the agent's user (root). `flags` are
// open(2) flags (O_CREAT allowed, with `mode`); O_NOFOLLOW, O_NONBLOCK and
// O_CLOEXEC are added, and O_NONBLOCK is cleared again once the file is
// accepted. The descriptor, or -1 with errno set (ENOENT missing, ELOOP a
// link, EISDIR a directory, EINVAL another kind of file, EPERM another
// owner, or open's own error) and *why (if given) saying it in words.
int utl_OpenOwnFile(const char* path, int flags, unsigned int mode, std::string* why);

class CCfgFile {
 public:
  explicit CCfgFile(int capacity);

  // Replace the contents with the file's settings. 0 on success, else an
  // EnumCfgErr with GetError() saying why.
  int LoadCfgFile(const char* path);
  // The same for files of other programs (INI style): "[section]" lines and
  // ';' comments are skipped as well; keys of all sections share one table.
  int LoadCfgFileEx(const char* path);
  // The same for the agent's own settings files, opened with
  // utl_OpenOwnFile: CFG_ERR_MISSING when the file does not exist,
  // CFG_ERR_REFUSED (logged at level 1) when it is not a regular file of ours,
  // CFG_ERR_OPEN when it cannot be opened otherwise (permission, I/O).
  int LoadOwnCfgFile(const char* path);
  // The same over an open stream (fmemopen in tests, an fd checked by the
  // caller); `name` only labels messages. The stream stays open.
  int LoadCfgStream(FILE* fp, const char* name, bool iniStyle = false);

  int GetVarCount() const;
  // All settings in file order.
  const std::vector<std::pair<std::string, std::string>>& GetVars() const { return m_vars; }
  // Text of the last error ("" after a clean load or lookup).
  const char* GetError() const;

  // 0 on success; the output is untouched on failure. An empty value is a
  // success for the text form (""), a CFG_ERR_NOT_NUM for the numbers.
  // outSize is the room of `out` including the NUL.
  int GetValue(const char* key, char* out, int outSize);
  int GetValue(const char* key, int& out);
  int GetValue(const char* key, unsigned char& out);
  // Convenience form for C++ callers.
  int GetValue(const char* key, std::string& out);

  // Used by the utility layer to fill a file's worth of values directly.
  void SetValue(const std::string& key, const std::string& value);
  void Clear();

 private:
  int Load(const char* path, bool iniStyle);
  int Parse(FILE* fp, const char* name, bool iniStyle);
  const std::string* Find(const char* key);

  int m_capacity;
  std::vector<std::pair<std::string, std::string>> m_vars;
  std::string m_error;
};
