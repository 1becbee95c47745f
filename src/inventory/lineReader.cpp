#include "lineReader.h"

#include <cstring>
#include <vector>

bool ReadBoundedLine(FILE* fp, size_t bufSize, std::string& line, bool& tooLong)
{
    std::vector<char> buf(bufSize < 2 ? 2 : bufSize);
    line.clear();
    tooLong = false;
    if (fgets(buf.data(), static_cast<int>(buf.size()), fp) == nullptr) {
        return false;
    }
    size_t len = strlen(buf.data());
    if (len > 0 && buf[len - 1] == '\n') {
        line.assign(buf.data(), len - 1);
        return true;
    }
    if (feof(fp) || ferror(fp)) {
        line.assign(buf.data(), len);  // last line without a line end
        return true;
    }
    int c = fgetc(fp);
    if (c == '\n' || c == EOF) {
        line.assign(buf.data(), len);  // exactly filled the buffer
        return true;
    }
    // Longer than the buffer: drop the rest of it, keep the lines after it.
    tooLong = true;
    while ((c = fgetc(fp)) != EOF && c != '\n') {
    }
    return true;
}

static std::string TrimBlanks(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) {
        return std::string();
    }
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

void SplitProcfsNameValue(const std::string& line, std::string& name, std::string& value)
{
    size_t colon = line.find(':');
    if (colon == std::string::npos) {
        name.clear();
        value.clear();
        return;
    }
    name = TrimBlanks(line.substr(0, colon));
    value = TrimBlanks(line.substr(colon + 1));
}
