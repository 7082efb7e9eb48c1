// What the control's tests share: PFX files made with OpenSSL (the openssl command for its two
// forms, the library for a CA certificate ahead of the user's), the authority's certificates with
// the machine-binding extensions, and a fake machine (disks, interfaces, routes) for the identifiers.
#pragma once

#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"
#include "testsupport/TestPki.h"

namespace pfxtest {

namespace fs = std::filesystem;
using vort::test::AuthorityCa;
using vort::test::CertSpec;
using vort::test::PkiEntity;

inline std::string B64(const std::vector<uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::vector<uint8_t> ReadBytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// DER of a UTF8String (long form from 128 bytes).
inline std::vector<uint8_t> Utf8String(const std::string& text) {
    std::vector<uint8_t> out = {0x0C};
    if (text.size() < 128) {
        out.push_back(static_cast<uint8_t>(text.size()));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<uint8_t>(text.size() >> 8));
        out.push_back(static_cast<uint8_t>(text.size()));
    }
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// `openssl pkcs12 -export` of the entity with the CA certificate, in the default or -legacy form;
// extra arguments (-CSP name) follow.
inline std::vector<uint8_t> OpensslPfx(const fs::path& dir, const PkiEntity& e, const PkiEntity& ca, bool legacy,
                                       const std::string& pass = "739426", std::vector<std::string> extra = {}) {
    fs::create_directories(dir);
    const fs::path cert = dir / (e.label + ".pem"), key = dir / (e.label + ".key"), chain = dir / "ca.pem",
                   out = dir / (e.label + (legacy ? "-legacy" : "") + ".pfx");
    std::ofstream(cert) << e.Pem();
    std::ofstream(key) << e.KeyPem();
    std::ofstream(chain) << ca.Pem();
    std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-in", cert.string(), "-inkey", key.string(),
                                     "-certfile", chain.string(), "-passout", "pass:" + pass, "-out", out.string()};
    if (legacy) argv.push_back("-legacy");
    argv.insert(argv.end(), extra.begin(), extra.end());
    EXPECT_EQ(vort::test::RunProgram(argv), 0);
    return ReadBytes(out);
}

// A PFX whose certificates are in the given order, with the given keys (OpenSSL's library).
inline std::vector<uint8_t> OrderedPfx(const std::vector<const PkiEntity*>& certs, const std::vector<EVP_PKEY*>& keys,
                                       const char* pass = "739426") {
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    for (const PkiEntity* e : certs) {
        const unsigned char* p = e->der.data();
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(e->der.size()));
        PKCS12_add_cert(&bags, x);
        X509_free(x);
    }
    for (EVP_PKEY* k : keys)
        PKCS12_add_key(&bags, k, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, pass);
    STACK_OF(PKCS7)* safes = nullptr;
    PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
    PKCS12* p12 = PKCS12_add_safes(safes, 0);
    sk_PKCS7_pop_free(safes, PKCS7_free);
    PKCS12_set_mac(p12, pass, -1, nullptr, 0, PKCS12_DEFAULT_ITER, nullptr);
    unsigned char* der = nullptr;
    int n = i2d_PKCS12(p12, &der);
    std::vector<uint8_t> out(der, der + (n > 0 ? n : 0));
    OPENSSL_free(der);
    PKCS12_free(p12);
    return out;
}

// A user certificate of the authority's root, with its own key, and extensions.
inline PkiEntity VortUser(const std::string& label, std::vector<std::pair<std::string, std::vector<uint8_t>>> ext = {},
                          const char* keyUsage = "critical,digitalSignature", long notAfterDays = 365,
                          time_t notAfterAt = 0, std::vector<uint8_t> serial = {}) {
    CertSpec spec;
    spec.label = label;
    spec.subject = {{"CN", label}};
    spec.keyUsage = keyUsage;
    spec.notAfterDays = notAfterDays;
    spec.notAfterAt = notAfterAt;
    spec.serial = std::move(serial);
    spec.rawExtensions = std::move(ext);
    return AuthorityCa::Get().Issue(spec, AuthorityCa::Get().root);
}

// The fake machine: sda a removable stick, sdb a disk whose serial starts with '-', sdc the
// system disk; eth-virt virtual, eth-noroute without a route, eth0 a 00-address, eth1 the one.
inline void MakeFakeMachine(const fs::path& root, bool onlyVirtual = false) {
    auto disk = [&root](const std::string& name, const std::string& dev, bool removable, const std::string& serial) {
        fs::create_directories(root / "sys/block" / name);
        std::ofstream(root / "sys/block" / name / "dev") << dev << "\n";
        std::ofstream(root / "sys/block" / name / "removable") << (removable ? "1" : "0") << "\n";
        fs::create_directories(root / "run/udev/data");
        std::ofstream(root / "run/udev/data" / ("b" + dev)) << "S:disk/by-id/x\nE:ID_SERIAL_SHORT=" << serial
                                                            << "\nE:ID_MODEL=Disk_" << name << "\n";
    };
    disk("sda", "8:0", true, "STICK0001");
    disk("sdb", "8:16", false, "-NOTUSED");
    disk("sdc", "8:32", false, "WD WX 12 34");
    disk("loop0", "7:0", false, "LOOP");
    fs::create_directories(root / "proc/net");
    fs::create_directories(root / "sys/devices/virtual/net/vmbr0");
    std::ofstream iface(root / "interfaces");
    std::ofstream route(root / "proc/net/route");
    route << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
    iface << "lo 00:00:00:00:00:00 127.0.0.1 255.0.0.0\n";
    iface << "vmbr0 52:54:00:11:22:33 10.0.0.1 255.255.255.0\n";
    route << "vmbr0\t00000000\t0100000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    if (onlyVirtual) return;
    iface << "eth2 1C:6F:65:00:00:01 192.168.2.5 255.255.255.0\n";  // no default route
    iface << "eth0 00:1A:2B:3C:4D:5E 192.168.1.5 255.255.255.0\n";
    iface << "eth1 1c:6f:65:12:ab:cd 192.168.1.6 255.255.255.0\n";
    route << "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    route << "eth1\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";
    route << "eth2\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n";
}

inline void SetFactsRoot(const fs::path& root) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const std::string text = root.string();
    RegSetValueExA(key, "MachineFactsRoot", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
}

}  // namespace pfxtest
