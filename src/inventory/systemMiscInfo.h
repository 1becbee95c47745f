// SPDX-License-Identifier: Apache-2.0
// Operating system (osInfo.cpp), miscellaneous system data: host name,
// login records, desktop owner (systemMiscInfo.cpp), and the desktop user's
// screen-saver settings (screenSaverInfo.cpp).
//
// Every system file is read through vyk::RootedPath(); diagnostics go to
// standard output, one message per line.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "asset.h"
#include "cmdTool.h"
#include "gatherMethodTable.h"

class CCfgFile;

// "other" as held inside the agent: UTF-8 of U+5176 U+5B83, which leaves the
// agent as the GBK bytes C6 E4 CB FC with the rest of the document.
extern const char* const kOsLanguageOther;

// key = text before the first '=', value = everything after it, verbatim
// (double quotes stay). The first of repeated keys wins. Lines without '='
// are reported and skipped. An unreadable file gives an empty map.
std::map<std::string, std::string> parse_os_release_file(const std::string& path);
// The first line without its line end, or "" when unreadable or empty.
std::string parse_redhat_release_file(const std::string& path);
// The longest line once every backslash escape ("\n", "\l", ...) is removed;
// the first of equally long lines.
std::string parse_issue_file(const std::string& path);

// Login accounting records: fixed 384-byte records of the host's utmp layout.
struct UtmpLogin {
    int type = 0;
    std::string line;
    std::string user;
    std::string host;
};
constexpr size_t kUtmpRecordSize = 384;
// Decodes one record (kUtmpRecordSize bytes); text fields are read up to
// their width, NUL-terminated or not.
UtmpLogin decode_utmp_record(const unsigned char* record);
// user + "(" + line + ")" + "@" + host
std::string compose_login_user(const UtmpLogin& login);
// Prints the record's type, and for a user-login record its composed text.
void dump_utmp(const UtmpLogin& login);
// Walks the whole records of `data`, dumping each and appending the composed
// text of each user-login record (type 7) to `loginUsers`, in file order.
// Returns the number of bytes of a trailing incomplete record (0 normally).
size_t parse_utmp_records(const unsigned char* data, size_t len,
                          std::vector<std::string>& loginUsers);

// Where the front end's process values ("USER", "HOME") come from. Non-zero
// on success. Tests install their own; nullptr restores utl_LoadFrontEndProcInfo.
using FrontEndProcInfoLoader = int (*)(CCfgFile& cfg);
FrontEndProcInfoLoader SetFrontEndProcInfoLoader(FrontEndProcInfoLoader loader);
// The value of `key` among the front end's process values; false when the
// values or the key are missing or the value is empty.
bool GetFrontEndProcValue(const char* key, std::string& value);

class COSInfoGather {
public:
    using Method = int (COSInfoGather::*)();

    COSInfoGather();

    // Always 0; `out` receives all eight fields.
    int gather(COSInfo& out);
    int gather();
    const COSInfo& getResult() const { return os; }

    // Tries the methods in table order until one succeeds; -1 when all fail.
    int gather_by_all_method();
    int gahter_by_os_release_file();
    int gather_by_redhat_realease_file();
    int gather_by_issue_file();
    int gather_by_fake();
    int gather_os_lang_by_enviroment_var();
    int gather_os_installed_time_by_file_attr(const char* path);

private:
    // The fields every file method sets once it found a name.
    void complete_from_release_file(const std::string& path);

    COSInfo os;
    GatherMethodTable<Method> method_table;
};

class CMiscInfoGather {
public:
    // Always 0; `out` receives host name, desktop owner and login users.
    int gather(CMiscellaneousInfo& out);
    int gather();
    const CMiscellaneousInfo& getResult() const { return misc; }

    int getHostName();
    // Reads "/var/run/utmp"; -1 when it cannot be opened or read.
    int getLoginUser();
    // The front end's "USER", "root" when unknown; always 0.
    int getUIowner();

private:
    CMiscellaneousInfo misc;
};

// Splits one gsettings line (up to its first '\n') into tokens separated by
// spaces; a single-quoted part is one token with its spaces, without the
// quotes; no empty tokens.
std::vector<std::string> split_screen_saver_info_line(const char* line);

// The loop shared by the gsettings parsers: echoes each line ("LINE:..."),
// hands lines of three or more tokens to on_setting, then prints "EOF"
// and/or "ERROR".
class CGsettingsLineParser : public CCmdOutParser {
public:
    explicit CGsettingsLineParser(const std::string& opt) : cmd_opt(opt) {}
    int popenParser(FILE* fp) override;
    std::string getOpt() const override { return cmd_opt; }
    const CScreenSaverInfo& getResult() const { return screen_saver; }

protected:
    // tokens: schema, key, value[, value ...]
    virtual void on_setting(const std::vector<std::string>& tokens) = 0;
    // The result of popenParser once the output is read.
    virtual int on_end(size_t linesRead) { (void)linesRead; return 0; }

    CScreenSaverInfo screen_saver;
    std::string cmd_opt;
};

// org.gnome.desktop.screensaver: lock-enabled, lock-delay, idle-activation-enabled.
class CFedoraScreenSaverInfoParser : public CGsettingsLineParser {
public:
    CFedoraScreenSaverInfoParser()
        : CGsettingsLineParser("list-recursively org.gnome.desktop.screensaver")
    {
    }

protected:
    void on_setting(const std::vector<std::string>& tokens) override;
};

// org.ukui.screensaver or org.mate.screensaver: lock-enabled,
// idle-activation-enabled. Output without any line is rejected.
class CKylinScreenSaverInfoParser : public CGsettingsLineParser {
public:
    explicit CKylinScreenSaverInfoParser(
        const std::string& opt = "list-recursively org.ukui.screensaver")
        : CGsettingsLineParser(opt)
    {
    }

protected:
    void on_setting(const std::vector<std::string>& tokens) override;
    int on_end(size_t linesRead) override;
};

// org.mate.session: idle-delay in minutes, held in seconds.
class CKylinSessionInfoParser : public CGsettingsLineParser {
public:
    CKylinSessionInfoParser() : CGsettingsLineParser("list-recursively org.mate.session") {}

protected:
    void on_setting(const std::vector<std::string>& tokens) override;
};

// com.deepin.dde.power: line-power-screensaver-delay (0 = screen saver off).
class CUosScreenSaverInfoParser : public CGsettingsLineParser {
public:
    CUosScreenSaverInfoParser() : CGsettingsLineParser("list-recursively com.deepin.dde.power") {}

protected:
    void on_setting(const std::vector<std::string>& tokens) override;
};

class CScreenSaverInfoGather {
public:
    using Method = int (CScreenSaverInfoGather::*)();

    CScreenSaverInfoGather();

    // Always 0; `out` receives the three fields.
    int gather(CScreenSaverInfo& out);
    int gather();
    const CScreenSaverInfo& getResult() const { return scrsaver; }

    int gather_by_all_method();
    // Picks the desktop family by the OS name; -1 when the name is unknown
    // to the OS gatherer, -2 when no family matches.
    int gather_by_gsettings();
    int gather_by_fake();
    int gather_by_gsettings_for_fedora();
    int gather_by_gsettings_for_kylin();
    int gather_by_gsettings_for_uos();

private:
    CScreenSaverInfo scrsaver;
    GatherMethodTable<Method> method_table;
    GatherMethodTable<Method> gsettings_os_table;
};
