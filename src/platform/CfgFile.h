// key=value settings reader. Values are trimmed, so the "\t\n" line ends of
// the agent's own files read back clean. Holds at most `capacity` lines.
#pragma once

#include <string>
#include <utility>
#include <vector>

class CCfgFile {
 public:
  explicit CCfgFile(int capacity);

  // 0 on success, else a negative code with GetError() saying why.
  int LoadCfgFile(const char* path);
  int LoadCfgFileEx(const char* path);

  int GetVarCount() const;
  const char* GetError() const;

  // 0 on success; the output is untouched on failure.
  int GetValue(const char* key, char* out, int outSize);
  int GetValue(const char* key, int& out);
  int GetValue(const char* key, unsigned char& out);

  // Used by the utility layer to fill a file's worth of values directly.
  void SetValue(const std::string& key, const std::string& value);

 private:
  int m_capacity;
  std::vector<std::pair<std::string, std::string>> m_vars;
  std::string m_error;
};
