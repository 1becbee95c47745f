#include "lineReader.h"

#include <cstring>

bool ReadBoundedLine(FILE* fp, size_t bufSize, std::string& line, bool& tooLong)
{
    // Byte by byte rather than fgets: a NUL byte inside a line must neither
    // cut the line short nor make the line after it look like its rest.
    const size_t maxLen = bufSize < 2 ? 1 : bufSize - 1;
    line.clear();
    tooLong = false;
    bool readAny = false;
    int c;
    flockfile(fp);
    while ((c = getc_unlocked(fp)) != EOF) {
        readAny = true;
        if (c == '\n') {
            break;
        }
        if (line.size() == maxLen) {
            // Longer than the buffer: drop the rest of it, keep the lines after it.
            tooLong = true;
            line.clear();
            while ((c = getc_unlocked(fp)) != EOF && c != '\n') {
            }
            break;
        }
        line.push_back(static_cast<char>(c));
    }
    funlockfile(fp);
    // At the end of input (or a read error) the last line may lack its '\n'.
    return readAny;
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
