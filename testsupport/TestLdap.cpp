// The test directory server: see TestLdap.h.
#include "TestLdap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace vort::test {

namespace {

constexpr char kSlapd[] = "/usr/sbin/slapd";
constexpr char kSlapadd[] = "/usr/sbin/slapadd";
constexpr char kModuleDir[] = "/usr/lib/ldap";

// The directory's schema, all of it written here (cn, name, uid and description are built into
// slapd): the standard attributes and object classes the entries use, with the standard OIDs and
// syntaxes; and the authority's user entry with its parallel number lists (texts of decimal
// numbers and commas), its DN text, serial numbers (uid) and certificates. The certificate
// attributes have no equality rule, so the server keeps whatever bytes a test loads (slapadd -q
// skips the syntax checks): clients must not trust a value to be a certificate.
constexpr char kSchema[] =
    "attributetype ( 2.5.4.6 NAME ( 'c' 'countryName' ) SUP name SYNTAX 1.3.6.1.4.1.1466.115.121.1.11 SINGLE-VALUE )\n"
    "attributetype ( 2.5.4.7 NAME ( 'l' 'localityName' ) SUP name )\n"
    "attributetype ( 2.5.4.8 NAME ( 'st' 'stateOrProvinceName' ) SUP name )\n"
    "attributetype ( 2.5.4.10 NAME ( 'o' 'organizationName' ) SUP name )\n"
    "attributetype ( 2.5.4.11 NAME ( 'ou' 'organizationalUnitName' ) SUP name )\n"
    "attributetype ( 0.9.2342.19200300.100.1.3 NAME ( 'mail' 'rfc822Mailbox' ) EQUALITY caseIgnoreIA5Match\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.26{256} )\n"
    "attributetype ( 2.5.4.36 NAME 'userCertificate' SYNTAX 1.3.6.1.4.1.1466.115.121.1.8 )\n"
    "attributetype ( 2.5.4.37 NAME 'cACertificate' SYNTAX 1.3.6.1.4.1.1466.115.121.1.8 )\n"
    "attributetype ( 2.5.4.39 NAME 'certificateRevocationList' SYNTAX 1.3.6.1.4.1.1466.115.121.1.9 )\n"
    "objectclass ( 2.5.6.2 NAME 'country' SUP top STRUCTURAL MUST c MAY description )\n"
    "objectclass ( 2.5.6.3 NAME 'locality' SUP top STRUCTURAL MAY ( st $ l $ description ) )\n"
    "objectclass ( 2.5.6.4 NAME 'organization' SUP top STRUCTURAL MUST o MAY ( st $ l $ description ) )\n"
    "objectclass ( 2.5.6.5 NAME 'organizationalUnit' SUP top STRUCTURAL MUST ou MAY ( st $ l $ description ) )\n"
    "objectclass ( 2.5.6.11 NAME 'applicationProcess' SUP top STRUCTURAL MUST cn MAY ( ou $ l $ description ) )\n"
    "objectclass ( 2.5.6.22 NAME 'pkiCA' SUP top AUXILIARY MAY ( certificateRevocationList $ cACertificate ) )\n"
    "attributetype ( 1.3.6.1.4.1.61966.1.1 NAME 'qorusertype' EQUALITY caseExactMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "attributetype ( 1.3.6.1.4.1.61966.1.2 NAME 'qoruserstatus' EQUALITY caseExactMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "attributetype ( 1.3.6.1.4.1.61966.1.3 NAME 'qorcertpos' EQUALITY caseExactMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "attributetype ( 1.3.6.1.4.1.61966.1.4 NAME 'qordn' EQUALITY caseExactMatch\n"
    "  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )\n"
    "objectclass ( 1.3.6.1.4.1.61966.2.1 NAME 'qorUser' SUP top STRUCTURAL MUST cn\n"
    "  MAY ( qorusertype $ qoruserstatus $ qorcertpos $ qordn $ uid $ mail $ userCertificate ) )\n";

// The suffix and the parents of the CA base.
constexpr char kBaseLdif[] =
    "dn: c=cn\nobjectClass: country\nc: cn\n\n"
    "dn: st=Kestra,c=cn\nobjectClass: locality\nst: Kestra\n\n"
    "dn: l=Dornholt,st=Kestra,c=cn\nobjectClass: locality\nl: Dornholt\n\n"
    "dn: o=Kestra Digital Certificate Authority Management Co.Ltd,l=Dornholt,st=Kestra,c=cn\n"
    "objectClass: organization\no: Kestra Digital Certificate Authority Management Co.Ltd\n\n"
    "dn: ou=vort,o=Kestra Digital Certificate Authority Management Co.Ltd,l=Dornholt,st=Kestra,c=cn\n"
    "objectClass: organizationalUnit\nou: vort\n\n";

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool WriteAll(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

long long NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Starts argv with standard output and error appended to logPath; the child dies with the
// thread that started it. Everything the child needs is made before the fork.
pid_t Spawn(const std::vector<std::string>& args, const std::string& logPath) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        const int devnull = open("/dev/null", O_RDONLY);
        if (devnull >= 0) dup2(devnull, 0);
        dup2(log, 1);
        dup2(log, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(log);
    return pid;
}

// Waits for the child at most timeoutMs: its exit status, -1 when a signal ended it, or -2 when it
// still ran at the limit (it is then killed and reaped).
int WaitBounded(pid_t pid, int timeoutMs) {
    const long long end = NowMs() + timeoutMs;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (NowMs() >= end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        usleep(10000);
    }
}

// A loopback port that nothing listens on now.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace

TestLdap::~TestLdap() { Stop(); }

std::string TestLdap::Base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string TestLdap::BinaryLine(const std::string& attribute, const std::string& bytes) {
    return attribute + ":: " + Base64(bytes) + "\n";
}

std::string TestLdap::Log() const { return folder_.empty() ? std::string() : ReadAll(fs::path(folder_) / "slapd.log"); }

::testing::AssertionResult TestLdap::Start(const std::string& ldif, const Options& options) {
    Stop();
    if (access(kSlapd, X_OK) != 0 || access(kSlapadd, X_OK) != 0)
        return ::testing::AssertionFailure() << "slapd is not installed (Debian package slapd, scripts/setup)";
    char pattern[] = "/tmp/vort-ldap-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return ::testing::AssertionFailure() << "mkdtemp failed: " << errno;
    folder_ = pattern;
    const fs::path dir = folder_;
    fs::create_directory(dir / "db");
    std::string conf = "include " + (dir / "vort.schema").string() + "\n" +
                       "pidfile " + (dir / "slapd.pid").string() + "\nargsfile " + (dir / "slapd.args").string() + "\n";
    if (fs::exists(fs::path(kModuleDir) / "back_mdb.so"))
        conf += std::string("modulepath ") + kModuleDir + "\nmoduleload back_mdb\n";
    conf += "database mdb\nsuffix \"" + std::string(kSuffix) + "\"\ndirectory " + (dir / "db").string() +
            "\nmaxsize 268435456\nindex objectClass eq\nindex uid eq\n";
    if (!WriteAll(dir / "vort.schema", kSchema) || !WriteAll(dir / "slapd.conf", conf) ||
        !WriteAll(dir / "data.ldif", std::string(kBaseLdif) + ldif))
        return ::testing::AssertionFailure() << "cannot write the server's files in " << folder_;

    const std::string addLog = (dir / "slapadd.log").string();
    const pid_t add = Spawn({kSlapadd, "-q", "-f", (dir / "slapd.conf").string(), "-l", (dir / "data.ldif").string()}, addLog);
    if (add < 0 || WaitBounded(add, 60000) != 0)
        return ::testing::AssertionFailure() << "slapadd failed:\n" << ReadAll(addLog);

    const std::string log = (dir / "slapd.log").string();
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = FreePort();
        if (port_ == 0) continue;
        const std::string url = "ldap://" + host_ + ":" + std::to_string(port_) + "/";
        const std::size_t logStart = ReadAll(log).size();
        pid_ = Spawn({kSlapd, "-h", url, "-f", (dir / "slapd.conf").string(), "-d", options.logLevel}, log);
        if (pid_ < 0) return ::testing::AssertionFailure() << "cannot start slapd";
        const long long end = NowMs() + options.startTimeoutMs;
        bool exited = false;
        while (NowMs() < end) {
            // Ours listens once it says so: another test's server may have taken the port meanwhile.
            if (ReadAll(log).find("slapd starting", logStart) != std::string::npos && Accepts(port_))
                return ::testing::AssertionSuccess();
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;
                break;
            }
            usleep(20000);
        }
        if (!exited) {
            Stop();
            return ::testing::AssertionFailure() << "slapd did not listen within " << options.startTimeoutMs
                                                 << " ms; its log:\n" << ReadAll(log);
        }
        pid_ = -1;  // it ended (the port was taken meanwhile): another port
    }
    return ::testing::AssertionFailure() << "slapd did not start; its log:\n" << ReadAll(log);
}

void TestLdap::Stop() {
    if (pid_ > 0) {
        kill(pid_, SIGCONT);  // a test may have stopped it
        kill(pid_, SIGTERM);
        WaitBounded(pid_, 5000);  // reaps it, killing it at the limit
        pid_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ec;
        fs::remove_all(folder_, ec);
        folder_.clear();
    }
    port_ = 0;
}

}  // namespace vort::test
