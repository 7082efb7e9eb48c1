// A real directory server for tests: Debian's slapd, run by the test itself on a free loopback
// port, never the machine's service. Each server lives in a folder of its own (mkdtemp) with its
// own configuration, the schema of the authority's directory (written here: the object class
// "qorUser" with its number lists and certificates, and the few standard attributes and classes
// the entries use) and an mdb database loaded with slapadd from the LDIF the test gives. The
// certificate attributes keep any bytes, so tests can load values that are no certificates. Its log (binds,
// search filters and, at the default level, the protocol version of each bind) is kept in that
// folder and handed to failing tests.
//
// Nothing here can hang a test: the start waits for the port at most startTimeoutMs and fails
// with the log; the server dies with the test program (parent-death signal); Stop ends it by its
// PID (TERM, then KILL after a bounded wait) and removes the folder.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>

namespace vort::test {

class TestLdap {
public:
    // The suffix of the database: the users' base "c=cn", which also holds the authority's CA base.
    static constexpr const char* kSuffix = "c=cn";
    // The authority's CA entry and the entry below it that holds the CRL.
    static constexpr const char* kCaBase =
        "CN=VORT,OU=vort,O=Kestra Digital Certificate Authority Management Co.Ltd,L=Dornholt,ST=Kestra,C=CN";

    struct Options {
        // slapd's debug levels: "stats" logs binds and filters, "trace" the version of each bind.
        std::string logLevel = "stats,trace";
        int startTimeoutMs = 15000;
    };

    TestLdap() = default;
    ~TestLdap();
    TestLdap(const TestLdap&) = delete;
    TestLdap& operator=(const TestLdap&) = delete;

    // Loads the LDIF (after the suffix entry and the CA base's parents, which are always there)
    // and starts the server. A failure names the step and carries slapadd's or slapd's output.
    ::testing::AssertionResult Start(const std::string& ldif, const Options& options);
    ::testing::AssertionResult Start(const std::string& ldif) { return Start(ldif, Options{}); }
    // Ends the server by its PID (bounded) and removes the folder; safe to call twice.
    void Stop();

    const std::string& host() const { return host_; }
    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    const std::string& folder() const { return folder_; }
    // What slapd has logged so far.
    std::string Log() const;

    // LDIF helpers: a value as base64 ("attr:: ..."), and the lines of a binary value.
    static std::string Base64(const std::string& bytes);
    static std::string BinaryLine(const std::string& attribute, const std::string& bytes);

private:
    std::string folder_;
    std::string host_ = "127.0.0.1";
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace vort::test
