// SPDX-License-Identifier: Apache-2.0
// The desktop user's screen-saver settings: gsettings line parsers and the
// gatherer that runs gsettings (or reads the settings file) as that user.
#include "systemMiscInfo.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "CfgFile.h"
#include "RootedPath.h"
#include "gatherMethodTable.h"

// ---------------------------------------------------------------- gsettings parsers

std::vector<std::string> split_screen_saver_info_line(const char* line)
{
    // Splits one gsettings line into words. A space outside single quotes ends a word, each quote
    // also ends the current word, and reading stops at the first newline. "schema lock-delay
    // uint32 0" gives four words, and "schema picture-uri 'a b'" gives schema, picture-uri and "a
    // b".
    std::vector<std::string> tokens;
    std::string token;
    bool quoted = false;
    // Empty words are never stored, so repeated spaces and an empty quoted value '' add nothing.
    auto flush = [&tokens, &token]() {
        if (!token.empty()) {
            tokens.push_back(token);
            token.clear();
        }
    };
    for (const char* p = line; *p != '\0' && *p != '\n'; ++p) {
        if (*p == '\'') {
            flush();
            quoted = !quoted;
        } else if (*p == ' ' && !quoted) {
            flush();
        } else {
            token += *p;
        }
    }
    flush();
    return tokens;
}

int CGsettingsLineParser::popenParser(FILE* fp)
{
    std::string line;
    size_t lines = 0;
    while (ReadCmdOutLine(fp, line)) {
        ++lines;
        std::cout << "LINE:" << line;
        if (line.empty() || line.back() != '\n') {
            std::cout << '\n';
        }
        std::cout.flush();
        std::vector<std::string> tokens = split_screen_saver_info_line(line.c_str());
        // A setting needs a schema, a key and a value, so lines of two words or fewer are only
        // echoed.
        if (tokens.size() > 2) {
            on_setting(tokens);
        }
    }
    if (feof(fp)) {
        std::cout << "EOF" << std::endl;
    }
    if (ferror(fp)) {
        std::cout << "ERROR" << std::endl;
    }
    // lines counts every line read, including lines that carried no setting.
    return on_end(lines);
}

void CFedoraScreenSaverInfoParser::on_setting(const std::vector<std::string>& tokens)
{
    const std::string& key = tokens[1];
    if (key == "lock-enabled") {
        screen_saver.needLogin = tokens[2];
    } else if (key == "lock-delay" && tokens.size() > 3) {
        screen_saver.idelTime = tokens[3];  // "uint32 <seconds>"
    } else if (key == "idle-activation-enabled") {
        screen_saver.active = tokens[2];
    }
}

void CKylinScreenSaverInfoParser::on_setting(const std::vector<std::string>& tokens)
{
    const std::string& key = tokens[1];
    if (key == "lock-enabled") {
        screen_saver.needLogin = tokens[2];
    } else if (key == "idle-activation-enabled") {
        screen_saver.active = tokens[2];
    }
}

int CKylinScreenSaverInfoParser::on_end(size_t linesRead)
{
    // gsettings prints nothing on standard output for a schema it lacks.
    if (linesRead == 0) {
        std::cout << "kylin cannot get result" << std::endl;
        return -1;
    }
    return 0;
}

void CKylinSessionInfoParser::on_setting(const std::vector<std::string>& tokens)
{
    if (tokens[1] != "idle-delay") {
        return;
    }
    const char* text = tokens[2].c_str();
    char* end = nullptr;
    errno = 0;
    // idle-delay is in minutes and is stored as seconds, so "5" becomes "300". Text that is not a
    // whole number, or a value whose seconds would fall outside the int range, gives "0".
    long minutes = strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || minutes > INT_MAX / 60 ||
        minutes < INT_MIN / 60) {
        minutes = 0;
    }
    screen_saver.idelTime = std::to_string(minutes * 60);
}

void CUosScreenSaverInfoParser::on_setting(const std::vector<std::string>& tokens)
{
    if (tokens[1] != "line-power-screensaver-delay") {
        return;
    }
    screen_saver.idelTime = tokens[2];
    // A non-zero delay marks the screen saver active; a "0" delay leaves active as the parser
    // already had it.
    if (tokens[2] != "0") {
        screen_saver.active = "true";
    }
}

// ---------------------------------------------------------------- CScreenSaverInfoGather

CScreenSaverInfoGather::CScreenSaverInfoGather()
{
    // Each entry pairs a method name with a member function for DriveMethodTable; gsettings is
    // listed before the fake fallback.
    method_table.emplace_back("gsettings", &CScreenSaverInfoGather::gather_by_gsettings);
    method_table.emplace_back("fake", &CScreenSaverInfoGather::gather_by_fake);

    // os-release keeps the double quotes of a NAME value, so both forms occur.
    gsettings_os_table.emplace_back("\"uos\"", &CScreenSaverInfoGather::gather_by_gsettings_for_uos);
    gsettings_os_table.emplace_back("\"Kylin\"",
                                    &CScreenSaverInfoGather::gather_by_gsettings_for_kylin);
    // gather_by_gsettings compares names by exact equality and takes the first match, so the
    // quoted and unquoted forms each need their own entry.
    gsettings_os_table.emplace_back("Fedora", &CScreenSaverInfoGather::gather_by_gsettings_for_fedora);
    gsettings_os_table.emplace_back("uos", &CScreenSaverInfoGather::gather_by_gsettings_for_uos);
    gsettings_os_table.emplace_back("Kylin", &CScreenSaverInfoGather::gather_by_gsettings_for_kylin);
}

int CScreenSaverInfoGather::gather(CScreenSaverInfo& out)
{
    // The result of gather is ignored; out receives whatever scrsaver holds afterwards.
    gather();
    out.active = scrsaver.active;
    out.needLogin = scrsaver.needLogin;
    out.idelTime = scrsaver.idelTime;
    return 0;
}

int CScreenSaverInfoGather::gather()
{
    if (gather_by_all_method() < 0) {
        std::cout << "CScreenSaverInfoGather::gather: gather_by_all_method failed." << std::endl;
    }
    return 0;
}

int CScreenSaverInfoGather::gather_by_all_method()
{
    return DriveMethodTable(*this, method_table, "CScreenSaverInfoGather::gather_by_all_method try ",
                            " successfully.");
}

int CScreenSaverInfoGather::gather_by_gsettings()
{
    COSInfo os;
    // A fresh COSInfoGather reads the OS name on every call.
    COSInfoGather().gather(os);
    if (os.name.empty()) {
        std::cout << "CScreenSaverInfoGather::gather_by_gsettings can't get os name." << std::endl;
        return -1;
    }
    std::cout << "CScreenSaverInfoGather::gather_by_gsettings osname = " << os.name << std::endl;
    for (const auto& entry : gsettings_os_table) {
        if (entry.first == os.name) {
            // Calls the matching per-OS gatherer through the member pointer and returns its result
            // unchanged.
            return (this->*(entry.second))();
        }
    }
    std::cout << "CScreenSaverInfoGather::gather_by_gsettings not support osname " << os.name
              << std::endl;
    // -1 means no OS name was found; -2 means the OS name has no entry in gsettings_os_table.
    return -2;
}

int CScreenSaverInfoGather::gather_by_fake()
{
    // Sets every field to "Unknown" and cannot fail.
    scrsaver.active = "Unknown";
    scrsaver.needLogin = "Unknown";
    scrsaver.idelTime = "Unknown";
    return 0;
}

// The desktop user whose settings are read, "root" when the front end gave none.
static std::string DesktopUser(const std::string& who)
{
    std::string user;
    if (GetFrontEndProcValue("USER", user)) {
        std::cout << who << " user = " << user << std::endl;
    } else {
        user = "root";
        std::cout << who << " no user info, use root as default." << std::endl;
    }
    return user;
}

// gsettings as `user`, with that user's home; the user name stays one literal argument.
static int RunGsettingsAs(const std::string& user, CGsettingsLineParser& parser)
{
    CGsettingsToolRunAs tool(user, parser.getOpt(), parser);
    return CPopenLauncher().launch(tool);
}

int CScreenSaverInfoGather::gather_by_gsettings_for_fedora()
{
    const std::string who = "CScreenSaverInfoGather::gather_by_gsettings_for_fedora";
    std::string user = DesktopUser(who);
    CFedoraScreenSaverInfoParser parser;
    if (RunGsettingsAs(user, parser) < 0) {
        std::cout << who << " CPopenLauncher::launch failed." << std::endl;
        return -1;
    }
    // The three fields are copied over scrsaver together, including any the parser never set.
    scrsaver.active = parser.getResult().active;
    scrsaver.needLogin = parser.getResult().needLogin;
    scrsaver.idelTime = parser.getResult().idelTime;
    return 0;
}

int CScreenSaverInfoGather::gather_by_gsettings_for_kylin()
{
    const std::string who = "CScreenSaverInfoGather::gather_by_gsettings_for_kylin";
    std::string user = DesktopUser(who);
    CKylinScreenSaverInfoParser ukui("list-recursively org.ukui.screensaver");
    CKylinScreenSaverInfoParser mate("list-recursively org.mate.screensaver");
    // The ukui schema is tried first. mate is run only when launching with ukui fails, and the
    // settings come from whichever parser succeeded.
    const CKylinScreenSaverInfoParser* found = &ukui;
    if (RunGsettingsAs(user, ukui) < 0) {
        std::cout << who << " CPopenLauncher::launch 1 failed and try 2." << std::endl;
        if (RunGsettingsAs(user, mate) < 0) {
            std::cout << who << " CPopenLauncher::launch 1 failed 2." << std::endl;
            return -1;
        }
        found = &mate;
    }
    scrsaver.active = found->getResult().active;
    scrsaver.needLogin = found->getResult().needLogin;

    // The idle time comes from a separate gsettings run with the session parser. If that run
    // fails, active and needLogin stay set, but the method returns -1.
    CKylinSessionInfoParser session;
    if (RunGsettingsAs(user, session) < 0) {
        std::cout << who << " CPopenLauncher::launch 2 failed." << std::endl;
        return -1;
    }
    scrsaver.idelTime = session.getResult().idelTime;
    return 0;
}

int CScreenSaverInfoGather::gather_by_gsettings_for_uos()
{
    const std::string who = "CScreenSaverInfoGather::gather_by_gsettings_for_uos";
    std::string user = DesktopUser(who);
    CUosScreenSaverInfoParser parser;
    if (RunGsettingsAs(user, parser) < 0) {
        std::cout << who << " CPopenLauncher::launch failed." << std::endl;
        return -1;
    }
    scrsaver.active = parser.getResult().active;
    // needLogin is not taken from gsettings here; it is read below from the user's deepin
    // screensaver config file.
    scrsaver.idelTime = parser.getResult().idelTime;

    std::string home;
    if (GetFrontEndProcValue("HOME", home)) {
        std::cout << who << " home = " << home << std::endl;
    } else {
        // Without a HOME value from the front end, the home directory is taken to be /home/<user>.
        home = "/home/" + user;
        std::cout << who << " no home info, use " << home << " as default." << std::endl;
    }
    std::string path = vyk::RootedPath(home + "/.config/deepin/deepin-screensaver.conf");
    CCfgFile conf(50);
    if (conf.LoadCfgFileEx(path.c_str()) != 0) {
        // An unreadable config file is not an error: needLogin becomes "false" and the method
        // still returns 0.
        scrsaver.needLogin = "false";
        std::cout << who << " failed to load " << path << std::endl;
        return 0;
    }
    char value[1024] = {0};
    // A missing or empty lockScreenAtAwake value leaves needLogin unchanged and is only logged.
    if (conf.GetValue("lockScreenAtAwake", value, sizeof(value)) == 0 && value[0] != '\0') {
        scrsaver.needLogin = value;
    } else {
        std::cout << who << ": can't find if need passwd when recover from screensaver."
                  << std::endl;
    }
    return 0;
}
