// Certificate stores: memory stores, the current user's persistent system stores ("MY", "ROOT",
// "CA", "AddressBook" or any other name) and the machine's "Root" store, enumeration, searches,
// adding and deleting.
//
// The machine's "Root" is one file under <machine root>/machine/stores/, kept like the user's
// stores; adding to it asks no consent. The user's "ROOT" also lists the machine's certificates
// (each once; at opening after the user's own), read-only: they cannot be deleted or changed
// through that view.
//
// A system store is one file per name under <machine root>/users/<user>/SystemCertificates/; it
// keeps the certificates in the order they were added, with their persistent properties, and its
// CRLs, as a journal of records that every change appends to under the file's lock (see SaveChange), so
// that programs with one store open at once keep each other's changes. All handles of one
// system store within a process share one open store, which keeps the view it read at opening
// plus its own changes.
#include "CertInternal.h"

#include <vort/MachineRoot.h>
#include <vort/StateFile.h>
#include "vort/crypt/RootStoreConsent.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

namespace fs = std::filesystem;

namespace vort::crypt::cert {

namespace {

std::map<std::string, StoreImpl*>& OpenSystemStores() {
    static std::map<std::string, StoreImpl*> m;
    return m;
}

std::string UpperName(const char* name) {
    std::string s(name);
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Store names come from callers: the file name keeps letters, digits, '-' and '_' and writes
// every other byte as %XX, so no name can reach outside the stores folder.
std::string FileNameOf(const std::string& upper) {
    std::string out;
    for (unsigned char c : upper) {
        if (std::isalnum(c) || c == '-' || c == '_') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out + ".store";
}

fs::path StoresFolder() {
    std::string user = "user";
    if (const passwd* pw = getpwuid(getuid())) user = pw->pw_name;
    return fs::path(vort::MachineRoot()) / "users" / user / "SystemCertificates";
}

fs::path MachineStoresFolder() { return fs::path(vort::MachineRoot()) / "machine" / "stores"; }

void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void PutU64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t U32At(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t U64At(const uint8_t* p) { return U32At(p) | (static_cast<uint64_t>(U32At(p + 4)) << 32); }

bool GetU32(const Bytes& b, size_t& pos, uint32_t& v) {
    if (b.size() - pos < 4 || pos > b.size()) return false;
    v = U32At(b.data() + pos);
    pos += 4;
    return true;
}

// Store file, version 4: a journal of records, so that adding one certificate or CRL appends
// one record and programs that change the store at once merge by appending under the file's lock.
//   header  "VCST", u32 version 4, u64 highest number ever given (as of the last rewrite),
//           16 bytes file id (random, new at every rewrite)
//   record  'R', u8 type, u32 n, n bytes, u32 FNV-1a of type and the n bytes
//           type 1 (put):        u64 number, u32 length, certificate, u32 count, count x (u32 id, u32 length, bytes)
//           type 2 (delete):     u64 number
//           type 3 (CRL put):    u64 number, u32 length, CRL
//           type 4 (CRL delete): u64 number
// Certificates and CRLs draw their numbers from one count. A put of a number already there
// replaces that certificate (CRL) in its place; the store order is the order of first puts. A
// record cut short at the end of the file (a crash while appending) is ignored and cut off by the
// next writer; any other bad record makes the file damaged. When half the records are dead
// (replaced or deleted), the file is rewritten with the live ones.
// The file id tells one file from the next: a program that knows the file up to some offset
// appends there only while the file at the path still carries the id it read. Device and inode
// alone do not tell: a file rewritten twice by other programs may get the inode number back.
// Older layouts are read, and rewritten as version 4 before a change is appended: version 2 and 3
// (the header without the file id; 3 may hold CRL records) and version 1 (u32 count, then the
// certificates). A program that knows such a file knows no id of it and reads the file afresh.
const char kMagic[4] = {'V', 'C', 'S', 'T'};
constexpr uint32_t kVersion = 4, kCertVersion = 2, kCrlVersion = 3;
constexpr size_t kHeaderV2 = 16, kIdSize = 16, kHeader = kHeaderV2 + kIdSize, kRecordHead = 6, kRecordTail = 4;
constexpr uint8_t kMark = 'R', kPut = 1, kDelete = 2, kCrlPut = 3, kCrlDelete = 4;
constexpr uint64_t kCompactAfter = 64;  // records before dead ones are worth a rewrite

uint32_t RecordCheck(uint8_t type, const uint8_t* p, size_t n) {
    uint32_t h = 2166136261u;
    h = (h ^ type) * 16777619u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

bool IsPersistentProp(DWORD id) {
    return id != CERT_KEY_PROV_HANDLE_PROP_ID && id != CERT_KEY_CONTEXT_PROP_ID && id != CERT_SHA1_HASH_PROP_ID &&
           id != CERT_MD5_HASH_PROP_ID;
}

// A put record's certificate and properties; false when malformed.
struct PutView {
    const uint8_t* der = nullptr;
    uint32_t derLen = 0;
    std::vector<std::pair<DWORD, Bytes>> props;
};

bool ParsePut(const uint8_t* p, size_t n, PutView* out) {
    size_t pos = 8;
    if (n < pos + 4) return false;
    uint32_t len = U32At(p + pos);
    pos += 4;
    if (len == 0 || len > n - pos) return false;
    if (out) {
        out->der = p + pos;
        out->derLen = len;
    }
    pos += len;
    if (n - pos < 4) return false;
    uint32_t count = U32At(p + pos);
    pos += 4;
    for (uint32_t k = 0; k < count; ++k) {
        if (n - pos < 8) return false;
        uint32_t id = U32At(p + pos), plen = U32At(p + pos + 4);
        pos += 8;
        if (plen > n - pos) return false;
        if (out) out->props.emplace_back(id, Bytes(p + pos, p + pos + plen));
        pos += plen;
    }
    return pos == n;
}

// A CRL put record's CRL; false when malformed.
bool ParseCrlPut(const uint8_t* p, size_t n, const uint8_t** der, uint32_t* derLen) {
    if (n < 12) return false;
    const uint32_t len = U32At(p + 8);
    if (len == 0 || len != n - 12) return false;
    if (der) *der = p + 12;
    if (derLen) *derLen = len;
    return true;
}

bool IsPutType(uint8_t type) { return type == kPut || type == kCrlPut; }

Bytes CrlPutPayload(PCCRL_CONTEXT crl, uint64_t number) {
    Bytes b;
    PutU64(b, number);
    PutU32(b, crl->cbCrlEncoded);
    b.insert(b.end(), crl->pbCrlEncoded, crl->pbCrlEncoded + crl->cbCrlEncoded);
    return b;
}

Bytes PutPayload(const CertElement* e) {
    Bytes b;
    PutU64(b, e->storeId);
    PutU32(b, static_cast<uint32_t>(e->der.size()));
    b.insert(b.end(), e->der.begin(), e->der.end());
    uint32_t n = 0;
    for (const auto& [id, v] : e->props)
        if (IsPersistentProp(id)) ++n;
    PutU32(b, n);
    for (const auto& [id, v] : e->props) {
        if (!IsPersistentProp(id)) continue;
        PutU32(b, id);
        PutU32(b, static_cast<uint32_t>(v.size()));
        b.insert(b.end(), v.begin(), v.end());
    }
    return b;
}

void PutRecord(Bytes& out, uint8_t type, const uint8_t* p, size_t n) {
    out.push_back(kMark);
    out.push_back(type);
    PutU32(out, static_cast<uint32_t>(n));
    out.insert(out.end(), p, p + n);
    PutU32(out, RecordCheck(type, p, n));
}

// The header of a file being written, under a new file id; false when no random bytes can be had.
bool Header(uint64_t maxId, Bytes& out) {
    uint8_t id[kIdSize];
    if (RAND_bytes(id, sizeof id) != 1) return false;
    out.assign(kMagic, kMagic + 4);
    PutU32(out, kVersion);
    PutU64(out, maxId);
    out.insert(out.end(), id, id + kIdSize);
    return true;
}

// What a walk over a file's records found.
struct Journal {
    bool damaged = false;
    uint32_t version = 0;
    Bytes id;        // the file id (empty before version 4)
    size_t end = 0;  // end of the last whole record
    uint64_t records = 0, maxId = 0;
    std::vector<uint64_t> order;                                 // numbers by first put
    std::map<uint64_t, std::pair<size_t, size_t>> live;          // number -> latest put (offset, length)
    std::vector<uint64_t> crlOrder;                              // the same for CRLs
    std::map<uint64_t, std::pair<size_t, size_t>> crls;
};

// Walks the records of b from `from` on, adding to j (offsets in j are offsets in b).
void WalkRecords(const Bytes& b, size_t from, Journal& j) {
    size_t pos = from;
    j.end = pos;
    while (pos < b.size()) {
        if (b.size() - pos < kRecordHead) break;  // cut short
        const uint8_t type = b[pos + 1];
        const size_t n = U32At(b.data() + pos + 2);
        if (b[pos] != kMark || type < kPut || type > kCrlDelete) {
            j.damaged = true;
            return;
        }
        if (n > b.size() - pos - kRecordHead || b.size() - pos - kRecordHead - n < kRecordTail) break;  // cut short
        const uint8_t* p = b.data() + pos + kRecordHead;
        if (U32At(p + n) != RecordCheck(type, p, n) || n < 8 || (!IsPutType(type) && n != 8) ||
            (type == kPut && !ParsePut(p, n, nullptr)) || (type == kCrlPut && !ParseCrlPut(p, n, nullptr, nullptr))) {
            j.damaged = true;
            return;
        }
        const uint64_t id = U64At(p);
        if (id == 0) {
            j.damaged = true;
            return;
        }
        if (type == kPut) {
            auto [it, added] = j.live.insert_or_assign(id, std::make_pair(pos + kRecordHead, n));
            if (added) j.order.push_back(id);
        } else if (type == kCrlPut) {
            auto [it, added] = j.crls.insert_or_assign(id, std::make_pair(pos + kRecordHead, n));
            if (added) j.crlOrder.push_back(id);
        } else if (type == kDelete) {
            j.live.erase(id);
        } else {
            j.crls.erase(id);
        }
        j.maxId = std::max(j.maxId, id);
        ++j.records;
        pos += kRecordHead + n + kRecordTail;
        j.end = pos;
    }
}

// Version 1: the certificates as put records of numbers 1, 2, ... in a journal of their own.
bool ReadVersion1(const Bytes& b, Bytes& records, Journal& j) {
    size_t pos = 8;
    uint32_t count = 0;
    if (!GetU32(b, pos, count)) return false;
    records.clear();
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t len = 0, nprops = 0;
        if (!GetU32(b, pos, len) || len > b.size() - pos) return false;
        Bytes payload;
        PutU64(payload, i + 1);
        PutU32(payload, len);
        payload.insert(payload.end(), b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + len));
        pos += len;
        if (!GetU32(b, pos, nprops)) return false;
        PutU32(payload, nprops);
        for (uint32_t k = 0; k < nprops; ++k) {
            uint32_t id = 0, plen = 0;
            if (!GetU32(b, pos, id) || !GetU32(b, pos, plen) || plen > b.size() - pos) return false;
            PutU32(payload, id);
            PutU32(payload, plen);
            payload.insert(payload.end(), b.begin() + static_cast<long>(pos), b.begin() + static_cast<long>(pos + plen));
            pos += plen;
        }
        PutRecord(records, kPut, payload.data(), payload.size());
    }
    if (pos != b.size()) return false;
    WalkRecords(records, 0, j);
    return !j.damaged && j.end == records.size();
}

// Reads a whole file through an open descriptor.
bool ReadFd(int fd, uint64_t from, Bytes& out) {
    out.clear();
    uint8_t buf[65536];
    for (off_t at = static_cast<off_t>(from);;) {
        ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.insert(out.end(), buf, buf + n);
        at += n;
    }
}

// Parses a whole store file. For version 1 the records are made in `records`; for later versions
// they are the file itself (records empty). false when the file is damaged.
bool ParseFile(const Bytes& b, Bytes& records, Journal& j) {
    j = Journal();
    if (b.size() < 8 || std::memcmp(b.data(), kMagic, 4) != 0) return false;
    j.version = U32At(b.data() + 4);
    if (j.version == 1) return ReadVersion1(b, records, j);
    records.clear();
    if (j.version == kVersion) {
        if (b.size() < kHeader) return false;
        j.id.assign(b.begin() + kHeaderV2, b.begin() + kHeader);
        WalkRecords(b, kHeader, j);
    } else if (j.version == kCertVersion || j.version == kCrlVersion) {
        if (b.size() < kHeaderV2) return false;
        WalkRecords(b, kHeaderV2, j);
    } else {
        return false;
    }
    j.maxId = std::max(j.maxId, U64At(b.data() + 8));
    return !j.damaged;
}

// Whether the file open as fd is of the current layout and carries the given file id.
bool CarriesId(int fd, const Bytes& id) {
    uint8_t head[kHeader];
    size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return id.size() == kIdSize && std::memcmp(head, kMagic, 4) == 0 && U32At(head + 4) == kVersion &&
           std::memcmp(head + kHeaderV2, id.data(), kIdSize) == 0;
}

// Remembers what the file holds as this process knows it.
void Track(StoreImpl* s, const struct stat& st, const Journal& j) {
    s->fileKnown = true;
    s->fileDev = st.st_dev;
    s->fileIno = st.st_ino;
    s->fileEnd = j.end;
    s->fileVersion = j.version;
    s->fileId = j.id;
    s->fileRecords = j.records;
    s->fileMaxId = std::max(s->fileMaxId, j.maxId);
    s->fileLive.clear();
    for (const auto& [id, where] : j.live) s->fileLive.insert(id);
    for (const auto& [id, where] : j.crls) s->fileLive.insert(id);
}

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads a store file; false when it exists but is damaged.
bool LoadStore(const fs::path& file, StoreImpl* s) {
    Fd f;
    f.fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return errno == ENOENT || errno == ENOTDIR;
    struct stat st;
    Bytes b, made;
    Journal j;
    if (::fstat(f.fd, &st) != 0 || !ReadFd(f.fd, 0, b) || !ParseFile(b, made, j)) return false;
    const Bytes& recs = j.version == 1 ? made : b;
    std::vector<CertElement*> loaded;
    auto fail = [&loaded]() {
        for (CertElement* e : loaded) DestroyElement(e);
        return false;
    };
    std::set<uint64_t> taken;
    for (uint64_t id : j.order) {
        auto it = j.live.find(id);
        if (it == j.live.end() || !taken.insert(id).second) continue;
        PutView v;
        ParsePut(recs.data() + it->second.first, it->second.second, &v);
        CertElement* e = NewElement(v.der, v.derLen);
        if (e == nullptr) return fail();
        loaded.push_back(e);
        e->storeId = id;
        for (auto& [pid, value] : v.props) e->props[pid] = std::move(value);
    }
    for (CertElement* e : loaded) {
        e->store = s;
        e->inStore = true;
        StoreAppend(s, e);
    }
    // A CRL that does not decode is left in the file but not put in the view.
    std::set<uint64_t> crlsTaken;
    for (uint64_t id : j.crlOrder) {
        auto it = j.crls.find(id);
        if (it == j.crls.end() || !crlsTaken.insert(id).second) continue;
        const uint8_t* der = nullptr;
        uint32_t len = 0;
        ParseCrlPut(recs.data() + it->second.first, it->second.second, &der, &len);
        if (PCCRL_CONTEXT c = NewStoreCrl(s, der, len)) {
            CrlStoreId(c) = id;
            s->crls.list.push_back(c);
        }
    }
    Track(s, st, j);
    if (j.version == 1) s->fileEnd = b.size();
    return true;
}

void FailWith(int err, const std::string& path) { SetLastError(vort::ErrorFromErrno(err, path)); }

// Rewrites the file with the live certificates and CRLs of the given journal (or, with no journal,
// of the open store's view), in the current layout under a new file id, and tracks the new file.
bool Rewrite(StoreImpl* s, const Bytes* recs, const Journal* j) {
    Bytes out;
    if (j != nullptr) {
        if (!Header(std::max(s->fileMaxId, j->maxId), out)) {
            SetLastError(static_cast<DWORD>(NTE_FAIL));
            return false;
        }
        std::set<uint64_t> taken;
        for (uint64_t id : j->order) {
            auto it = j->live.find(id);
            if (it != j->live.end() && taken.insert(id).second) PutRecord(out, kPut, recs->data() + it->second.first, it->second.second);
        }
        for (uint64_t id : j->crlOrder) {
            auto it = j->crls.find(id);
            if (it != j->crls.end() && taken.insert(id).second)
                PutRecord(out, kCrlPut, recs->data() + it->second.first, it->second.second);
        }
    } else {
        uint64_t maxId = s->fileMaxId;
        for (const CertElement* e : s->certs) maxId = std::max(maxId, e->storeId);
        for (PCCRL_CONTEXT c : s->crls.list) maxId = std::max(maxId, CrlStoreId(c));
        for (CertElement* e : s->certs)
            if (e->storeId == 0 && !e->fromMachine) e->storeId = ++maxId;
        for (PCCRL_CONTEXT c : s->crls.list)
            if (CrlStoreId(c) == 0) CrlStoreId(c) = ++maxId;
        if (!Header(maxId, out)) {
            SetLastError(static_cast<DWORD>(NTE_FAIL));
            return false;
        }
        for (const CertElement* e : s->certs) {
            if (e->fromMachine) continue;  // the machine's file keeps it
            Bytes p = PutPayload(e);
            PutRecord(out, kPut, p.data(), p.size());
        }
        for (PCCRL_CONTEXT c : s->crls.list) {
            Bytes p = CrlPutPayload(c, CrlStoreId(c));
            PutRecord(out, kCrlPut, p.data(), p.size());
        }
    }
    if (!vort::WriteFileAtomic(s->file, out.data(), out.size(), 0600, vort::FileMode::Force)) {
        FailWith(errno, s->file);
        return false;
    }
    struct stat st;
    Journal fresh;
    Bytes none;
    if (::stat(s->file.c_str(), &st) != 0 || !ParseFile(out, none, fresh)) {
        s->fileKnown = false;
        return true;
    }
    Track(s, st, fresh);
    return true;
}

// What one change writes: a certificate's or a CRL's records, its number (0 until written) and,
// for Replace, the number of the one it replaces.
struct Item {
    uint8_t putType, deleteType;
    uint64_t& storeId;
    uint64_t oldId;
    std::function<Bytes(uint64_t)> payload;  // the put record's payload under a number
};

bool AppendChange(StoreImpl* s, StoreChange change, Item item);

}  // namespace

bool SaveChange(StoreImpl* s, StoreChange change, CertElement* e, CertElement* old) {
    if (e->fromMachine) {
        // The user's view of a machine certificate changes nothing of it.
        SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
        return false;
    }
    Item item{kPut, kDelete, e->storeId, old != nullptr ? old->storeId : 0, [e](uint64_t number) {
                  const uint64_t was = e->storeId;
                  e->storeId = number;
                  Bytes p = PutPayload(e);
                  e->storeId = was;
                  return p;
              }};
    return AppendChange(s, change, item);
}

bool SaveCrlChange(StoreImpl* s, StoreChange change, PCCRL_CONTEXT crl, PCCRL_CONTEXT old) {
    Item item{kCrlPut, kCrlDelete, CrlStoreId(crl), old != nullptr ? CrlStoreId(old) : 0,
              [crl](uint64_t number) { return CrlPutPayload(crl, number); }};
    return AppendChange(s, change, item);
}

namespace {

bool AppendChange(StoreImpl* s, StoreChange change, Item item) {
    if (s->file.empty()) return true;
    const fs::path file = s->file;
    // A folder that cannot be made shows when the file is written.
    vort::MakePrivateFolders(file.parent_path().string());
    chmod(file.parent_path().c_str(), 0700);
    vort::StateLock lock;
    if (!lock.Acquire(vort::LockPathFor(s->file))) {
        FailWith(lock.Error(), s->file);
        return false;
    }
    Fd f;
    f.fd = ::open(s->file.c_str(), O_RDWR | O_CLOEXEC);
    if (f.fd < 0) {
        if (errno != ENOENT) {
            FailWith(errno, s->file);
            return false;
        }
        // No file (never written, or removed): it is made from this store's view.
        if (change == StoreChange::Replace && item.oldId != 0) item.storeId = item.oldId;
        return Rewrite(s, nullptr, nullptr);
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0) {
        FailWith(errno, s->file);
        return false;
    }
    // The end this program knows is trusted only in the very file it read: the same inode, no
    // shorter, and carrying the same file id (an inode number alone may have been given anew).
    const bool same = s->fileKnown && s->fileVersion == kVersion && static_cast<uint64_t>(st.st_dev) == s->fileDev &&
                      static_cast<uint64_t>(st.st_ino) == s->fileIno &&
                      static_cast<uint64_t>(st.st_size) >= s->fileEnd && CarriesId(f.fd, s->fileId);
    if (!same) {
        // Another program rewrote the file, or it was never read: read it whole.
        Bytes b, made;
        Journal j;
        if (!ReadFd(f.fd, 0, b)) {
            FailWith(errno, s->file);
            return false;
        }
        if (!ParseFile(b, made, j)) {
            SetLastError(static_cast<DWORD>(CRYPT_E_FILE_ERROR));
            return false;
        }
        Track(s, st, j);
        if (j.version != kVersion) {
            // An old file takes the current layout, and so a file id, before anything is appended.
            if (!Rewrite(s, j.version == 1 ? &made : &b, &j)) return false;
            f = Fd();
            f.fd = ::open(s->file.c_str(), O_RDWR | O_CLOEXEC);
            if (f.fd < 0 || ::fstat(f.fd, &st) != 0) {
                FailWith(errno, s->file);
                return false;
            }
        }
    } else if (static_cast<uint64_t>(st.st_size) > s->fileEnd) {
        // Records other programs appended since: only the new ones are read.
        Bytes tail;
        if (!ReadFd(f.fd, s->fileEnd, tail)) {
            FailWith(errno, s->file);
            return false;
        }
        Journal j;
        WalkRecords(tail, 0, j);
        if (j.damaged) {
            SetLastError(static_cast<DWORD>(CRYPT_E_FILE_ERROR));
            return false;
        }
        s->fileEnd += j.end;
        s->fileRecords += j.records;
        s->fileMaxId = std::max(s->fileMaxId, j.maxId);
        // Replayed in file order: a delete and a put of the same number keep their order.
        for (size_t pos = 0; pos < j.end;) {
            const uint8_t type = tail[pos + 1];
            const size_t n = U32At(tail.data() + pos + 2);
            const uint64_t id = U64At(tail.data() + pos + kRecordHead);
            if (IsPutType(type)) s->fileLive.insert(id);
            else s->fileLive.erase(id);
            pos += kRecordHead + n + kRecordTail;
        }
    }
    // A record cut short by a crash is cut off before anything follows it.
    if (static_cast<uint64_t>(st.st_size) > s->fileEnd && ::ftruncate(f.fd, static_cast<off_t>(s->fileEnd)) != 0) {
        FailWith(errno, s->file);
        return false;
    }

    Bytes out;
    uint64_t maxId = s->fileMaxId;
    uint64_t putId = 0, deleteId = 0;
    switch (change) {
    case StoreChange::Add:
        putId = ++maxId;
        break;
    case StoreChange::Update:
        if (s->fileLive.count(item.storeId)) putId = item.storeId;
        break;
    case StoreChange::Replace:
        putId = (item.oldId != 0 && s->fileLive.count(item.oldId)) ? item.oldId : ++maxId;
        break;
    case StoreChange::Delete:
        if (s->fileLive.count(item.storeId)) deleteId = item.storeId;
        break;
    }
    if (putId != 0) {
        Bytes p = item.payload(putId);
        PutRecord(out, item.putType, p.data(), p.size());
    } else if (deleteId != 0) {
        Bytes p;
        PutU64(p, deleteId);
        PutRecord(out, item.deleteType, p.data(), p.size());
    }
    if (out.empty()) return true;  // the certificate (CRL) is gone from the file already
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::pwrite(f.fd, out.data() + done, out.size() - done, static_cast<off_t>(s->fileEnd + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done != out.size() || ::fsync(f.fd) != 0) {
        const int err = done != out.size() && errno == 0 ? EIO : errno;
        if (::ftruncate(f.fd, static_cast<off_t>(s->fileEnd)) == 0) ::fsync(f.fd);
        SetLastError(err == EIO ? static_cast<DWORD>(ERROR_WRITE_FAULT) : vort::ErrorFromErrno(err, s->file));
        return false;
    }
    if (putId != 0) {
        item.storeId = putId;
        s->fileLive.insert(putId);
    }
    if (deleteId != 0) s->fileLive.erase(deleteId);
    s->fileEnd += out.size();
    s->fileRecords += 1;
    s->fileMaxId = maxId;

    // Half the records dead: the file is rewritten with the live ones. The change is kept either
    // way, so a rewrite that fails is left for the next change.
    if (s->fileRecords >= kCompactAfter && 2 * (s->fileRecords - s->fileLive.size()) >= s->fileRecords) {
        Bytes b, made;
        Journal j;
        if (ReadFd(f.fd, 0, b) && ParseFile(b, made, j) && j.version != 1) Rewrite(s, &b, &j);
    }
    return true;
}

}  // namespace

const Bytes& ElementSha1(CertElement* e) {
    if (e->sha1.empty()) e->sha1 = Sha1Of(e->der);
    return e->sha1;
}

namespace {
std::string HashKey(const Bytes& h) { return std::string(h.begin(), h.end()); }

void Unindex(StoreImpl* s, CertElement* e) {
    auto [from, to] = s->bySha1.equal_range(HashKey(ElementSha1(e)));
    for (auto it = from; it != to; ++it) {
        if (it->second == e) {
            s->bySha1.erase(it);
            return;
        }
    }
}
}  // namespace

void StoreAppend(StoreImpl* s, CertElement* e) {
    e->pos = s->certs.size();
    s->certs.push_back(e);
    s->bySha1.emplace(HashKey(ElementSha1(e)), e);
}

void StoreInsertAt(StoreImpl* s, size_t at, CertElement* e) {
    s->certs.insert(s->certs.begin() + static_cast<long>(at), e);
    for (size_t i = at; i < s->certs.size(); ++i) s->certs[i]->pos = i;
    s->bySha1.emplace(HashKey(ElementSha1(e)), e);
}

void StoreEraseAt(StoreImpl* s, size_t at) {
    Unindex(s, s->certs[at]);
    s->certs.erase(s->certs.begin() + static_cast<long>(at));
    for (size_t i = at; i < s->certs.size(); ++i) s->certs[i]->pos = i;
}

void StoreReplaceAt(StoreImpl* s, size_t at, CertElement* e) {
    Unindex(s, s->certs[at]);
    s->certs[at] = e;
    e->pos = at;
    s->bySha1.emplace(HashKey(ElementSha1(e)), e);
}

void DestroyStore(StoreImpl* s) {
    if (!s->file.empty()) {
        auto& open = OpenSystemStores();
        auto it = open.find(s->file);
        if (it != open.end() && it->second == s) open.erase(it);
    }
    for (CertElement* e : s->certs) {
        e->inStore = false;
        if (e->refs == 0) DestroyElement(e);
    }
    delete s;
}

}  // namespace vort::crypt::cert

namespace vort::crypt {

// Of external linkage, so that a program and the shared libraries that carry this layer too
// share one question.
std::atomic<RootStoreConsent> g_rootStoreConsent{nullptr};

void SetRootStoreConsent(RootStoreConsent consent) { g_rootStoreConsent = consent; }

bool AskRootStoreConsent(PCCERT_CONTEXT certificate, bool add) {
    RootStoreConsent consent = g_rootStoreConsent;
    return consent != nullptr && consent(certificate, add);
}

}  // namespace vort::crypt

namespace {
// A change of the user's "ROOT" store needs the user's consent (see RootStoreConsent.h); the
// machine's asks none.
bool IsRootStore(const vort::crypt::cert::StoreImpl* s) {
    return s != nullptr && s->systemName == "ROOT" && !s->machine;
}

using vort::crypt::cert::CertElement;
using vort::crypt::cert::StoreImpl;

// Puts a machine "Root" certificate into a user "ROOT" view, unless the view has it already.
void ShowMachineCert(StoreImpl* user, CertElement* m) {
    const vort::crypt::cert::Bytes& sha1 = vort::crypt::cert::ElementSha1(m);
    auto [from, to] = user->bySha1.equal_range(std::string(sha1.begin(), sha1.end()));
    for (auto it = from; it != to; ++it)
        if (it->second->der == m->der) return;
    CertElement* e = vort::crypt::cert::NewElement(m->der.data(), static_cast<DWORD>(m->der.size()));
    if (e == nullptr) return;
    for (const auto& [id, v] : m->props)
        if (id != CERT_KEY_PROV_HANDLE_PROP_ID && id != CERT_KEY_CONTEXT_PROP_ID) e->props[id] = v;
    e->fromMachine = true;
    e->store = user;
    e->inStore = true;
    vort::crypt::cert::StoreAppend(user, e);
}

// Opens a persistent system store of the given file (shared by every handle of the process).
StoreImpl* OpenStoreFile(const fs::path& file, const std::string& name, bool machine);

fs::path MachineRootFile() {
    return vort::crypt::cert::MachineStoresFolder() / vort::crypt::cert::FileNameOf("ROOT");
}

// The user's "ROOT" view open in this process, or null.
StoreImpl* OpenUserRoot() {
    auto& open = vort::crypt::cert::OpenSystemStores();
    auto it = open.find((vort::crypt::cert::StoresFolder() / vort::crypt::cert::FileNameOf("ROOT")).string());
    return it == open.end() ? nullptr : it->second;
}

// A change of the machine's "Root" shows in the user's "ROOT" view open in this process.
void MirrorMachineChange(StoreImpl* machine, CertElement* e, bool added) {
    if (!machine->machine) return;
    StoreImpl* user = OpenUserRoot();
    if (user == nullptr) return;
    if (added) {
        ShowMachineCert(user, e);
        return;
    }
    for (size_t i = 0; i < user->certs.size(); ++i) {
        CertElement* shown = user->certs[i];
        if (shown->fromMachine && shown->der == e->der) {
            shown->removedAt = i;
            vort::crypt::cert::StoreEraseAt(user, i);
            shown->inStore = false;
            if (shown->refs == 0) vort::crypt::cert::DestroyElement(shown);
            return;
        }
    }
}
}  // namespace

using namespace vort::crypt::cert;
namespace certder = vort::crypt::certder;

HCERTSTORE WINAPI CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                                DWORD dwFlags, const void* pvPara) {
    const uintptr_t kind = reinterpret_cast<uintptr_t>(lpszStoreProvider);
    bool memory = kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_MEMORY) ||
                  (kind > 0xFFFF && std::strcmp(lpszStoreProvider, sz_CERT_STORE_PROV_MEMORY) == 0);
    bool systemA = kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_A);
    if (memory) {
        std::lock_guard<std::recursive_mutex> g(Lock());
        auto* s = new StoreImpl();
        s->refs = 1;
        return s;
    }
    std::string wideName;
    if (kind == reinterpret_cast<uintptr_t>(CERT_STORE_PROV_SYSTEM_W) && pvPara != nullptr) {
        wideName = WideToAnsi(static_cast<const WCHAR*>(pvPara));
        systemA = true;
        pvPara = wideName.c_str();
    }
    if (systemA) {
        const DWORD location = dwFlags & CERT_SYSTEM_STORE_LOCATION_MASK;
        if (location == CERT_SYSTEM_STORE_LOCAL_MACHINE && pvPara != nullptr &&
            vort::crypt::cert::UpperName(static_cast<LPCSTR>(pvPara)) == "ROOT") {
            std::lock_guard<std::recursive_mutex> g(Lock());
            return OpenStoreFile(MachineRootFile(), "ROOT", true);
        }
        if (location != 0 && location != CERT_SYSTEM_STORE_CURRENT_USER) {
            SetLastError(static_cast<DWORD>(E_INVALIDARG));
            return nullptr;
        }
        return CertOpenSystemStoreA(hCryptProv, static_cast<LPCSTR>(pvPara));
    }
    SetLastError(static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    return nullptr;
}

HCERTSTORE WINAPI CertOpenSystemStoreA(HCRYPTPROV_LEGACY, LPCSTR szSubsystemProtocol) {
    if (szSubsystemProtocol == nullptr || *szSubsystemProtocol == 0) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    std::string name = vort::crypt::cert::UpperName(szSubsystemProtocol);
    std::lock_guard<std::recursive_mutex> g(Lock());
    return OpenStoreFile(vort::crypt::cert::StoresFolder() / vort::crypt::cert::FileNameOf(name), name, false);
}

namespace {
StoreImpl* OpenStoreFile(const fs::path& file, const std::string& name, bool machine) {
    // Open stores are shared by their file, so a store of another machine root is another store.
    auto& open = vort::crypt::cert::OpenSystemStores();
    auto it = open.find(file.string());
    if (it != open.end()) {
        ++it->second->refs;
        return it->second;
    }
    auto* s = new StoreImpl();
    s->systemName = name;
    s->machine = machine;
    s->file = file.string();
    if (!vort::crypt::cert::LoadStore(file, s)) {
        delete s;
        SetLastError(static_cast<DWORD>(CRYPT_E_FILE_ERROR));
        return nullptr;
    }
    if (!machine && name == "ROOT") {
        // The machine's certificates as its file holds them now (a damaged file shows none).
        auto* m = new StoreImpl();
        m->refs = 1;
        if (vort::crypt::cert::LoadStore(MachineRootFile(), m))
            for (CertElement* e : m->certs) ShowMachineCert(s, e);
        vort::crypt::cert::DestroyStore(m);
    }
    s->refs = 1;
    open[s->file] = s;
    return s;
}
}  // namespace

HCERTSTORE WINAPI CertDuplicateStore(HCERTSTORE hCertStore) {
    if (hCertStore == nullptr) return nullptr;
    std::lock_guard<std::recursive_mutex> g(Lock());
    ++static_cast<StoreImpl*>(hCertStore)->refs;
    return hCertStore;
}

BOOL WINAPI CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    if (hCertStore == nullptr) return TRUE;
    std::lock_guard<std::recursive_mutex> g(Lock());
    auto* s = static_cast<StoreImpl*>(hCertStore);
    if (--s->refs == 0) {
        DestroyStore(s);
        return TRUE;
    }
    if (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) {
        // Contexts of the store are still in use; the store stays until the last one is freed.
        SetLastError(static_cast<DWORD>(CRYPT_E_PENDING_CLOSE));
        return FALSE;
    }
    return TRUE;
}

namespace {

// Position after which an enumeration continues: the index of prev + 1.
bool NextIndex(StoreImpl* s, PCCERT_CONTEXT prev, size_t& index) {
    if (prev == nullptr) {
        index = 0;
        return true;
    }
    CertElement* p = ElementOf(prev);
    if (p->store != s) return false;
    if (!p->inStore) {
        index = p->removedAt;
        return true;
    }
    if (p->pos >= s->certs.size() || s->certs[p->pos] != p) return false;
    index = p->pos + 1;
    return true;
}

// The first element at or after `from` in store order whose SHA-1 is `hash` (and whose encoding
// is `der` when given), through the store's index.
CertElement* FirstByHash(StoreImpl* s, const Bytes& hash, size_t from, const Bytes* der) {
    CertElement* best = nullptr;
    auto [lo, hi] = s->bySha1.equal_range(std::string(hash.begin(), hash.end()));
    for (auto it = lo; it != hi; ++it) {
        CertElement* e = it->second;
        if (e->pos < from || (der != nullptr && e->der != *der)) continue;
        if (best == nullptr || e->pos < best->pos) best = e;
    }
    return best;
}

// Simple name texts in lower case, made once per element.
void LowerNames(CertElement* e) {
    if (e->namesLowered) return;
    const CERT_INFO& info = e->dec.info;
    for (int k = 0; k < 2; ++k) {
        const CERT_NAME_BLOB& n = k == 0 ? info.Subject : info.Issuer;
        std::string& text = k == 0 ? e->lowerSubject : e->lowerIssuer;
        if (!NameToString(n.pbData, n.cbData, CERT_SIMPLE_NAME_STR, text)) text.clear();
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    e->namesLowered = true;
}

bool ContainsNoCase(const std::string& lowerHay, const char* needle) {
    std::string n = needle;
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowerHay.find(n) != std::string::npos;
}

// Subject key identifier: the property if set, else the extension's value.
bool KeyIdOf(const CertElement* e, Bytes& out) {
    auto it = e->props.find(CERT_KEY_IDENTIFIER_PROP_ID);
    if (it != e->props.end()) {
        out = it->second;
        return true;
    }
    const DecodedCert& d = e->dec;
    for (size_t i = 0; i < d.extOids.size(); ++i) {
        if (d.extOids[i] == "2.5.29.14") {
            certder::Tlv t;
            if (!certder::ReadSingle(certder::View{d.extValues[i].data(), d.extValues[i].size()}, t) ||
                t.tag != certder::kOctetString)
                return false;
            out = t.content.bytes();
            return true;
        }
    }
    return false;
}

bool BlobEquals(const CRYPT_DATA_BLOB* b, const Bytes& v) {
    return b != nullptr && b->cbData == v.size() && (v.empty() || std::memcmp(b->pbData, v.data(), v.size()) == 0);
}

// Whether an element matches a search; *bad is set for an unknown find type.
bool Matches(CertElement* e, DWORD type, const void* para, bool* bad) {
    const CERT_INFO& info = e->dec.info;
    switch (type) {
    case CERT_FIND_ANY:
        return true;
    case CERT_FIND_SHA1_HASH:
        return BlobEquals(static_cast<const CRYPT_HASH_BLOB*>(para), ElementSha1(e));
    case CERT_FIND_MD5_HASH: {
        DWORD n = 16;
        Bytes h(16);
        CertGetCertificateContextProperty(&e->ctx, CERT_MD5_HASH_PROP_ID, h.data(), &n);
        return BlobEquals(static_cast<const CRYPT_HASH_BLOB*>(para), h);
    }
    case CERT_FIND_SUBJECT_NAME:
        return CertCompareCertificateName(X509_ASN_ENCODING, const_cast<PCERT_NAME_BLOB>(&info.Subject),
                                          static_cast<PCERT_NAME_BLOB>(const_cast<void*>(para)));
    case CERT_FIND_ISSUER_NAME:
        return CertCompareCertificateName(X509_ASN_ENCODING, const_cast<PCERT_NAME_BLOB>(&info.Issuer),
                                          static_cast<PCERT_NAME_BLOB>(const_cast<void*>(para)));
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_A: {
        const char* needle = static_cast<const char*>(para);
        if (needle == nullptr) return false;
        LowerNames(e);
        return ContainsNoCase(type == CERT_FIND_SUBJECT_STR_A ? e->lowerSubject : e->lowerIssuer, needle);
    }
    case CERT_FIND_EXISTING: {
        PCCERT_CONTEXT other = static_cast<PCCERT_CONTEXT>(para);
        return other != nullptr && other->cbCertEncoded == e->der.size() &&
               std::memcmp(other->pbCertEncoded, e->der.data(), e->der.size()) == 0;
    }
    case CERT_FIND_SUBJECT_CERT:
        return para != nullptr && CertCompareCertificate(X509_ASN_ENCODING, const_cast<PCERT_INFO>(&info),
                                                         static_cast<PCERT_INFO>(const_cast<void*>(para)));
    case CERT_FIND_ISSUER_OF: {
        PCCERT_CONTEXT subject = static_cast<PCCERT_CONTEXT>(para);
        return subject != nullptr &&
               CertCompareCertificateName(X509_ASN_ENCODING, const_cast<PCERT_NAME_BLOB>(&info.Subject),
                                          &subject->pCertInfo->Issuer);
    }
    case CERT_FIND_CERT_ID: {
        const CERT_ID* id = static_cast<const CERT_ID*>(para);
        if (id == nullptr) return false;
        if (id->dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
            CERT_INFO want{};
            want.Issuer = id->IssuerSerialNumber.Issuer;
            want.SerialNumber = id->IssuerSerialNumber.SerialNumber;
            return CertCompareCertificate(X509_ASN_ENCODING, const_cast<PCERT_INFO>(&info), &want);
        }
        if (id->dwIdChoice == CERT_ID_SHA1_HASH) return BlobEquals(&id->HashId, ElementSha1(e));
        if (id->dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
            Bytes kid;
            return KeyIdOf(e, kid) && BlobEquals(&id->KeyId, kid);
        }
        *bad = true;
        return false;
    }
    case CERT_FIND_PROPERTY: {
        const DWORD* id = static_cast<const DWORD*>(para);
        if (id == nullptr) return false;
        DWORD n = 0;
        return CertGetCertificateContextProperty(&e->ctx, *id, nullptr, &n) != FALSE;
    }
    case CERT_FIND_KEY_SPEC: {
        const DWORD* spec = static_cast<const DWORD*>(para);
        return spec != nullptr && KeySpecOf(e) == *spec;
    }
    case CERT_FIND_PUBLIC_KEY: {
        const CERT_PUBLIC_KEY_INFO* k = static_cast<const CERT_PUBLIC_KEY_INFO*>(para);
        if (k == nullptr || k->Algorithm.pszObjId == nullptr) return false;
        const CERT_PUBLIC_KEY_INFO& mine = info.SubjectPublicKeyInfo;
        return std::strcmp(k->Algorithm.pszObjId, mine.Algorithm.pszObjId) == 0 &&
               k->PublicKey.cbData == mine.PublicKey.cbData &&
               std::memcmp(k->PublicKey.pbData, mine.PublicKey.pbData, mine.PublicKey.cbData) == 0;
    }
    default:
        *bad = true;
        return false;
    }
}

// The first element of the store with the same encoding as src.
CertElement* FindSame(StoreImpl* s, CertElement* src, size_t* index) {
    CertElement* e = FirstByHash(s, ElementSha1(src), 0, &src->der);
    if (e != nullptr) *index = e->pos;
    return e;
}

// The SHA-1 a search asks for, when it asks by SHA-1 (of a hash blob, a certificate ID, or an
// existing certificate, whose hash is made in `scratch`); null for other searches.
const Bytes* IndexedHash(DWORD type, const void* para, Bytes& scratch) {
    if (para == nullptr) return nullptr;
    const CRYPT_HASH_BLOB* blob = nullptr;
    if (type == CERT_FIND_SHA1_HASH) blob = static_cast<const CRYPT_HASH_BLOB*>(para);
    if (type == CERT_FIND_CERT_ID && static_cast<const CERT_ID*>(para)->dwIdChoice == CERT_ID_SHA1_HASH)
        blob = &static_cast<const CERT_ID*>(para)->HashId;
    if (blob != nullptr) {
        if (blob->cbData != 20 || blob->pbData == nullptr) return nullptr;  // no match: the walk says so
        scratch.assign(blob->pbData, blob->pbData + 20);
        return &scratch;
    }
    if (type == CERT_FIND_EXISTING) {
        auto* other = static_cast<PCCERT_CONTEXT>(para);
        if (other->pbCertEncoded == nullptr) return nullptr;
        scratch = Sha1Of(Bytes(other->pbCertEncoded, other->pbCertEncoded + other->cbCertEncoded));
        return &scratch;
    }
    return nullptr;
}

// NotBefore of a FILETIME as one number.
uint64_t Ft(const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

}  // namespace

PCCERT_CONTEXT WINAPI CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
    return CertFindCertificateInStore(hCertStore, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr,
                                      pPrevCertContext);
}

PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                                 const void* pvFindPara, PCCERT_CONTEXT pPrevCertContext) {
    std::lock_guard<std::recursive_mutex> g(Lock());
    auto* s = static_cast<StoreImpl*>(hCertStore);
    if (s == nullptr) {
        if (pPrevCertContext != nullptr) Release(pPrevCertContext);
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    size_t i = 0;
    bool ok = NextIndex(s, pPrevCertContext, i);
    Bytes hashOfExisting;
    // Hold the store while the previous context is let go.
    ++s->refs;
    if (pPrevCertContext != nullptr) Release(pPrevCertContext);
    PCCERT_CONTEXT found = nullptr;
    DWORD err = static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    if (!ok) {
        err = static_cast<DWORD>(E_INVALIDARG);
    } else if (const Bytes* hash = IndexedHash(dwFindType, pvFindPara, hashOfExisting)) {
        // Searches by hash go through the index instead of walking the store.
        const Bytes* der = nullptr;
        Bytes existing;
        if (dwFindType == CERT_FIND_EXISTING) {
            auto* other = static_cast<PCCERT_CONTEXT>(pvFindPara);
            existing.assign(other->pbCertEncoded, other->pbCertEncoded + other->cbCertEncoded);
            der = &existing;
        }
        if (CertElement* e = FirstByHash(s, *hash, i, der)) found = HandOut(e);
    } else {
        bool bad = false;
        for (; i < s->certs.size(); ++i) {
            if (Matches(s->certs[i], dwFindType, pvFindPara, &bad)) {
                found = HandOut(s->certs[i]);
                break;
            }
            if (bad) {
                err = static_cast<DWORD>(E_INVALIDARG);
                break;
            }
        }
    }
    if (--s->refs == 0) DestroyStore(s);
    if (found == nullptr) SetLastError(err);
    return found;
}

BOOL WINAPI CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                             DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext != nullptr) *ppStoreContext = nullptr;
    if (hCertStore == nullptr || pCertContext == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    if (dwAddDisposition < CERT_STORE_ADD_NEW || dwAddDisposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> g(Lock());
    auto* s = static_cast<StoreImpl*>(hCertStore);
    CertElement* src = ElementOf(pCertContext);
    size_t at = 0;
    CertElement* same = dwAddDisposition == CERT_STORE_ADD_ALWAYS ? nullptr : FindSame(s, src, &at);
    if (same != nullptr) {
        switch (dwAddDisposition) {
        case CERT_STORE_ADD_NEW:
            SetLastError(static_cast<DWORD>(CRYPT_E_EXISTS));
            return FALSE;
        case CERT_STORE_ADD_USE_EXISTING:
            if (same != src && !same->fromMachine) {
                const std::map<DWORD, Bytes> before = same->props;
                for (const auto& [id, v] : src->props) same->props.emplace(id, v);
                if (!SaveChange(s, StoreChange::Update, same)) {
                    same->props = before;
                    return FALSE;
                }
            }
            if (ppStoreContext != nullptr) *ppStoreContext = HandOut(same);
            return TRUE;
        case CERT_STORE_ADD_NEWER:
        case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES:
            if (Ft(same->dec.info.NotBefore) >= Ft(src->dec.info.NotBefore)) {
                SetLastError(static_cast<DWORD>(CRYPT_E_EXISTS));
                return FALSE;
            }
            break;
        default:
            break;
        }
    }
    if (same == src) {
        // Replacing a certificate by itself changes nothing.
        if (ppStoreContext != nullptr) *ppStoreContext = HandOut(same);
        return TRUE;
    }
    if (IsRootStore(s) && !vort::crypt::AskRootStoreConsent(pCertContext, true)) {
        SetLastError(static_cast<DWORD>(ERROR_CANCELLED));
        return FALSE;
    }
    CertElement* e = NewElement(src->der.data(), static_cast<DWORD>(src->der.size()));
    if (e == nullptr) return FALSE;
    for (const auto& [id, v] : src->props)
        if (id != CERT_KEY_PROV_HANDLE_PROP_ID && id != CERT_KEY_CONTEXT_PROP_ID) e->props[id] = v;
    e->store = s;
    e->inStore = true;
    if (same != nullptr) {
        bool inherit = dwAddDisposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES ||
                       dwAddDisposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES;
        if (inherit)
            for (const auto& [id, v] : same->props) e->props.emplace(id, v);
        // The replacement takes the old one's place, so the store order stays as it was.
        StoreReplaceAt(s, at, e);
    } else {
        StoreAppend(s, e);
    }
    if (!SaveChange(s, same != nullptr ? StoreChange::Replace : StoreChange::Add, e, same)) {
        // The store stays as it is on disk.
        if (same != nullptr)
            StoreReplaceAt(s, at, same);
        else
            StoreEraseAt(s, s->certs.size() - 1);
        const DWORD err = GetLastError();
        DestroyElement(e);
        SetLastError(err);
        return FALSE;
    }
    if (same != nullptr) {
        same->inStore = false;
        same->removedAt = at + 1;
        if (same->refs == 0) DestroyElement(same);
    }
    MirrorMachineChange(s, e, true);
    if (ppStoreContext != nullptr) *ppStoreContext = HandOut(e);
    return TRUE;
}

BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                             const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                             DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext) {
    if (ppCertContext != nullptr) *ppCertContext = nullptr;
    PCCERT_CONTEXT c = CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded, cbCertEncoded);
    if (c == nullptr) return FALSE;
    BOOL ok = CertAddCertificateContextToStore(hCertStore, c, dwAddDisposition, ppCertContext);
    DWORD err = GetLastError();
    CertFreeCertificateContext(c);
    if (!ok) SetLastError(err);
    return ok;
}

BOOL WINAPI CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
    if (pCertContext == nullptr) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    std::lock_guard<std::recursive_mutex> g(Lock());
    CertElement* e = ElementOf(pCertContext);
    StoreImpl* s = e->store;
    bool saved = true;
    if (e->inStore && e->fromMachine) {
        // The machine's certificate stays; only its own store deletes it.
        Release(pCertContext);
        SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
        return FALSE;
    }
    if (e->inStore && IsRootStore(s) && !vort::crypt::AskRootStoreConsent(pCertContext, false)) {
        // Refused: the certificate stays, and the context passed in is freed all the same.
        Release(pCertContext);
        SetLastError(static_cast<DWORD>(ERROR_CANCELLED));
        return FALSE;
    }
    if (e->inStore) {
        e->removedAt = e->pos;
        StoreEraseAt(s, e->pos);
        e->inStore = false;
        saved = SaveChange(s, StoreChange::Delete, e);
        if (!saved) {
            // The certificate stays where it was, as on disk.
            StoreInsertAt(s, e->removedAt, e);
            e->inStore = true;
        } else {
            MirrorMachineChange(s, e, false);
        }
    }
    // The context passed in is always freed.
    const DWORD err = GetLastError();
    Release(pCertContext);
    if (!saved) {
        SetLastError(err);
        return FALSE;
    }
    return TRUE;
}
