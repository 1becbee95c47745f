#include "systemMiscInfo.h"

#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iostream>

#include "CfgFile.h"
#include "RootedPath.h"
#include "TavroUtility.h"
#include "gatherMethodTable.h"
#include "lineReader.h"

// The utmp reader decodes the host's own record layout by offset.
static_assert(sizeof(struct utmpx) == kUtmpRecordSize, "utmp record size changed");
static_assert(offsetof(struct utmpx, ut_type) == 0, "utmp layout changed");
static_assert(offsetof(struct utmpx, ut_line) == 8, "utmp layout changed");
static_assert(offsetof(struct utmpx, ut_user) == 44, "utmp layout changed");
static_assert(offsetof(struct utmpx, ut_host) == 76, "utmp layout changed");

const char* const kOsLanguageOther = "\xE5\x85\xB6\xE5\xAE\x83";

static const size_t kReleaseLineBuf = 1024;
static const int kUtmpUserProcess = 7;

static bool Readable(const std::string& path)
{
    return access(path.c_str(), R_OK) == 0;
}

// The rooted form of the first readable candidate, "" when none is.
static std::string FirstReadable(std::initializer_list<const char*> candidates)
{
    for (const char* candidate : candidates) {
        std::string path = vyk::RootedPath(candidate);
        if (Readable(path)) {
            return path;
        }
    }
    return std::string();
}

// ---------------------------------------------------------------- release files

std::map<std::string, std::string> parse_os_release_file(const std::string& path)
{
    std::map<std::string, std::string> values;
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        std::cout << "parse_os_release_file failed to open " << path << std::endl;
        return values;
    }
    std::string line;
    bool too_long = false;
    while (ReadBoundedLine(fp, kReleaseLineBuf, line, too_long)) {
        if (too_long) {
            std::cout << "parse_os_release_file: skip a line longer than 1023 characters"
                      << std::endl;
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            std::cout << "parse_os_release_file: invalid line: " << line << std::endl;
            continue;
        }
        std::cout << "parse_os_release_file: deal line " << line << std::endl;
        values.emplace(line.substr(0, eq), line.substr(eq + 1));  // first value stays
    }
    fclose(fp);
    return values;
}

std::string parse_redhat_release_file(const std::string& path)
{
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        std::cout << "parse_redhat_release_file failed to open " << path << std::endl;
        return std::string();
    }
    char buf[kReleaseLineBuf] = {0};
    std::string line;
    if (fgets(buf, sizeof(buf), fp) != nullptr) {
        line = buf;
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
    }
    fclose(fp);
    return line;
}

std::string parse_issue_file(const std::string& path)
{
    FILE* fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        std::cout << "parse_issue_file: failed to open " << path << std::endl;
        return std::string();
    }
    std::string longest, line;
    bool too_long = false;
    while (ReadBoundedLine(fp, kReleaseLineBuf, line, too_long)) {
        if (too_long) {
            std::cout << "parse_issue_file: skip a line longer than 1023 characters" << std::endl;
            continue;
        }
        // The login prompt expands "\n", "\l", ...; they name nothing here.
        std::string plain;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\\') {
                ++i;
                continue;
            }
            plain += line[i];
        }
        if (plain.size() > longest.size()) {
            longest = plain;
        }
    }
    fclose(fp);
    return longest;
}

// ---------------------------------------------------------------- COSInfoGather

COSInfoGather::COSInfoGather()
{
    method_table.emplace_back("os-release", &COSInfoGather::gahter_by_os_release_file);
    method_table.emplace_back("redhat-release", &COSInfoGather::gather_by_redhat_realease_file);
    method_table.emplace_back("issue", &COSInfoGather::gather_by_issue_file);
    method_table.emplace_back("fake", &COSInfoGather::gather_by_fake);
}

int COSInfoGather::gather(COSInfo& out)
{
    gather();
    out = os;
    return 0;
}

int COSInfoGather::gather()
{
    if (gather_by_all_method() < 0) {
        std::cout << "COSInfoGather::gather gather_by_all_method failed." << std::endl;
    }
    return 0;
}

int COSInfoGather::gather_by_all_method()
{
    return DriveMethodTable(*this, method_table, "COSInfoGather::gather_by_all_method try ",
                            " successfully.");
}

void COSInfoGather::complete_from_release_file(const std::string& path)
{
    os.patch = "Unknown";
    gather_os_lang_by_enviroment_var();
    gather_os_installed_time_by_file_attr(path.c_str());
    os.serialNum = "Open Source Project";
    os.time = "Unknown";
    os.bootTime = "Unknown";
}

int COSInfoGather::gahter_by_os_release_file()
{
    std::string path = FirstReadable({"/etc/os-release", "/usr/lib/os-release"});
    if (path.empty()) {
        std::cout << "COSInfoGather::gahter_by_os_release_file can't find os-release file."
                  << std::endl;
        return -1;
    }
    std::cout << "COSInfoGather::gahter_by_os_release_file os-release file " << path << std::endl;
    std::map<std::string, std::string> values = parse_os_release_file(path);
    os.name = values["NAME"];
    os.version = values["VERSION"];
    if (os.name.empty()) {
        std::cout << "COSInfoGather::gahter_by_os_release_file: not found os name." << std::endl;
        return -1;
    }
    complete_from_release_file(path);
    return 0;
}

int COSInfoGather::gather_by_redhat_realease_file()
{
    std::string path = FirstReadable({"/etc/redhat-release", "/etc/system-release"});
    if (path.empty()) {
        std::cout << "COSInfoGather::gather_by_redhat_realease_file can't find os-release file."
                  << std::endl;
        return -1;
    }
    std::cout << "COSInfoGather::gather_by_redhat_realease_file release file " << path << std::endl;
    std::string name = parse_redhat_release_file(path);
    if (name.empty()) {
        std::cout << "COSInfoGather::gather_by_redhat_realease_file not found os info." << std::endl;
        return -1;
    }
    os.name = name;
    os.version = "Unknown";
    complete_from_release_file(path);
    return 0;
}

int COSInfoGather::gather_by_issue_file()
{
    std::string path = vyk::RootedPath("/etc/issue");
    if (!Readable(path)) {
        std::cout << "COSInfoGather::gather_by_issue_file not found issue file " << path
                  << std::endl;
        return -1;
    }
    std::string name = parse_issue_file(path);
    if (name.empty()) {
        std::cout << "COSInfoGather::gather_by_issue_file: not found os info" << std::endl;
        return -1;
    }
    os.name = name;
    os.version = "Unknown";
    complete_from_release_file(path);
    return 0;
}

int COSInfoGather::gather_by_fake()
{
    os.name = "Linux";
    os.version = "Unknown";
    gather_os_lang_by_enviroment_var();
    os.installDate = "2021-01-01T00:00:00";
    os.serialNum = "Open Source Project";
    os.time = "Unknown";
    os.bootTime = "Unknown";
    return 0;
}

int COSInfoGather::gather_os_lang_by_enviroment_var()
{
    const char* lang = getenv("LANG");
    if (lang != nullptr && strncmp(lang, "zh", 2) == 0) {
        os.language = "2052";
    } else if (lang != nullptr && strncmp(lang, "en", 2) == 0) {
        os.language = "1033";
    } else {
        os.language = kOsLanguageOther;
    }
    std::cout << "int COSInfoGather::gather_os_lang_by_enviroment_var() os.language = "
              << os.language << std::endl;
    return 0;
}

int COSInfoGather::gather_os_installed_time_by_file_attr(const char* path)
{
    static const char* const kSignature =
        "int COSInfoGather::gather_os_installed_time_by_file_attr(const char*)";
    struct stat st;
    if (stat(path, &st) != 0) {
        std::cout << kSignature << ":stat failed on file: " << path << std::endl;
    } else {
        os.installDate = AssetItemDate(st.st_mtime);
    }
    // Printed either way: after a failed stat it shows the date kept.
    std::cout << kSignature << " os.installDate = " << os.installDate << std::endl;
    return 0;
}

// ---------------------------------------------------------------- login records

static std::string FixedText(const unsigned char* field, size_t width)
{
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, width));
}

UtmpLogin decode_utmp_record(const unsigned char* record)
{
    UtmpLogin login;
    int16_t type = 0;
    memcpy(&type, record + offsetof(struct utmpx, ut_type), sizeof(type));
    login.type = type;
    login.line = FixedText(record + offsetof(struct utmpx, ut_line), sizeof(utmpx::ut_line));
    login.user = FixedText(record + offsetof(struct utmpx, ut_user), sizeof(utmpx::ut_user));
    login.host = FixedText(record + offsetof(struct utmpx, ut_host), sizeof(utmpx::ut_host));
    return login;
}

std::string compose_login_user(const UtmpLogin& login)
{
    return login.user + "(" + login.line + ")" + "@" + login.host;
}

void dump_utmp(const UtmpLogin& login)
{
    std::cout << "type = " << login.type << std::endl;
    if (login.type == kUtmpUserProcess) {
        std::cout << compose_login_user(login) << std::endl;
    }
    std::cout << "----------------------" << std::endl;
}

size_t parse_utmp_records(const unsigned char* data, size_t len,
                          std::vector<std::string>& loginUsers)
{
    size_t pos = 0;
    for (; pos + kUtmpRecordSize <= len; pos += kUtmpRecordSize) {
        UtmpLogin login = decode_utmp_record(data + pos);
        dump_utmp(login);
        if (login.type == kUtmpUserProcess) {
            loginUsers.push_back(compose_login_user(login));
        }
    }
    return len - pos;
}

// ---------------------------------------------------------------- front-end values

static FrontEndProcInfoLoader s_procInfoLoader = nullptr;

FrontEndProcInfoLoader SetFrontEndProcInfoLoader(FrontEndProcInfoLoader loader)
{
    FrontEndProcInfoLoader previous = s_procInfoLoader;
    s_procInfoLoader = loader;
    return previous;
}

bool GetFrontEndProcValue(const char* key, std::string& value)
{
    CCfgFile cfg(50);
    FrontEndProcInfoLoader loader = s_procInfoLoader ? s_procInfoLoader : &utl_LoadFrontEndProcInfo;
    if (loader(cfg) == 0) {
        return false;
    }
    char buf[1024] = {0};
    if (cfg.GetValue(key, buf, sizeof(buf)) != 0 || buf[0] == '\0') {
        return false;
    }
    value = buf;
    return true;
}

// ---------------------------------------------------------------- CMiscInfoGather

int CMiscInfoGather::gather(CMiscellaneousInfo& out)
{
    gather();
    out.hostname = misc.hostname;
    out.UIowner = misc.UIowner;
    out.loginUsers = misc.loginUsers;
    return 0;
}

int CMiscInfoGather::gather()
{
    if (getHostName() < 0) {
        std::cout << "get host name failed." << std::endl;
    }
    if (getLoginUser() < 0) {
        std::cout << "get login user failed." << std::endl;
    }
    if (getUIowner() < 0) {
        std::cout << "get UI owner failed." << std::endl;
    }
    return 0;
}

int CMiscInfoGather::getHostName()
{
    char buf[1024 + 1] = {0};
    if (gethostname(buf, 1024) != 0) {
        std::cerr << "gethostname err " << strerror(errno) << std::endl;
        return -1;
    }
    misc.hostname = buf;
    return 0;
}

int CMiscInfoGather::getLoginUser()
{
    std::string path = vyk::RootedPath("/var/run/utmp");
    FILE* fp = fopen(path.c_str(), "rb");
    if (fp == nullptr) {
        std::cout << "failed to open: " << "/var/run/utmp" << std::endl;
        return -1;
    }
    std::vector<unsigned char> data;
    unsigned char chunk[kUtmpRecordSize * 16];
    size_t got;
    while ((got = fread(chunk, 1, sizeof(chunk), fp)) > 0) {
        data.insert(data.end(), chunk, chunk + got);
    }
    bool read_error = ferror(fp) != 0;
    fclose(fp);

    size_t rest = parse_utmp_records(data.data(), data.size(), misc.loginUsers);
    if (rest != 0) {
        std::cout << "CMiscInfoGather::getLoginUser: ignore " << rest
                  << " bytes of an incomplete record at the end of " << path << std::endl;
    }
    if (read_error) {
        std::cout << "ERR" << std::endl;
        return -1;
    }
    return 0;
}

int CMiscInfoGather::getUIowner()
{
    std::string user;
    if (GetFrontEndProcValue("USER", user)) {
        misc.UIowner = user;
        std::cout << "CMiscInfoGather::getUIowner user = " << user << std::endl;
    } else {
        misc.UIowner = "root";
        std::cout << "CMiscInfoGather::getUIowner no user info, use root as default." << std::endl;
    }
    return 0;
}

// ---------------------------------------------------------------- gsettings parsers

std::vector<std::string> split_screen_saver_info_line(const char* line)
{
    std::vector<std::string> tokens;
    std::string token;
    bool quoted = false;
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
    if (tokens[2] != "0") {
        screen_saver.active = "true";
    }
}

// ---------------------------------------------------------------- CScreenSaverInfoGather

CScreenSaverInfoGather::CScreenSaverInfoGather()
{
    method_table.emplace_back("gsettings", &CScreenSaverInfoGather::gather_by_gsettings);
    method_table.emplace_back("fake", &CScreenSaverInfoGather::gather_by_fake);

    // os-release keeps the double quotes of a NAME value, so both forms occur.
    gsettings_os_table.emplace_back("\"uos\"", &CScreenSaverInfoGather::gather_by_gsettings_for_uos);
    gsettings_os_table.emplace_back("\"Kylin\"",
                                    &CScreenSaverInfoGather::gather_by_gsettings_for_kylin);
    gsettings_os_table.emplace_back("Fedora", &CScreenSaverInfoGather::gather_by_gsettings_for_fedora);
    gsettings_os_table.emplace_back("uos", &CScreenSaverInfoGather::gather_by_gsettings_for_uos);
    gsettings_os_table.emplace_back("Kylin", &CScreenSaverInfoGather::gather_by_gsettings_for_kylin);
}

int CScreenSaverInfoGather::gather(CScreenSaverInfo& out)
{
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
    COSInfoGather().gather(os);
    if (os.name.empty()) {
        std::cout << "CScreenSaverInfoGather::gather_by_gsettings can't get os name." << std::endl;
        return -1;
    }
    std::cout << "CScreenSaverInfoGather::gather_by_gsettings osname = " << os.name << std::endl;
    for (const auto& entry : gsettings_os_table) {
        if (entry.first == os.name) {
            return (this->*(entry.second))();
        }
    }
    std::cout << "CScreenSaverInfoGather::gather_by_gsettings not support osname " << os.name
              << std::endl;
    return -2;
}

int CScreenSaverInfoGather::gather_by_fake()
{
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
    scrsaver.idelTime = parser.getResult().idelTime;

    std::string home;
    if (GetFrontEndProcValue("HOME", home)) {
        std::cout << who << " home = " << home << std::endl;
    } else {
        home = "/home/" + user;
        std::cout << who << " no home info, use " << home << " as default." << std::endl;
    }
    std::string path = vyk::RootedPath(home + "/.config/deepin/deepin-screensaver.conf");
    CCfgFile conf(50);
    if (conf.LoadCfgFileEx(path.c_str()) != 0) {
        scrsaver.needLogin = "false";
        std::cout << who << " failed to load " << path << std::endl;
        return 0;
    }
    char value[1024] = {0};
    if (conf.GetValue("lockScreenAtAwake", value, sizeof(value)) == 0 && value[0] != '\0') {
        scrsaver.needLogin = value;
    } else {
        std::cout << who << ": can't find if need passwd when recover from screensaver."
                  << std::endl;
    }
    return 0;
}
