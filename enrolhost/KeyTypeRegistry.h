// The key-type registry of the SM2 engine: which SKF driver serves a key, given its key type
// ("SM2") and key name. Two sources: the process-wide USBKeyTypeList that script fills through
// MRAddUSBKeyType, and the optional file "QORKeyConfig.xml" in the system directory, read afresh
// at every consultation. Whether that file exists decides which source answers.
//
// The file: the text of the first element "SM2UserID" (any depth) is the user ID; every element
// whose tag is the key type (any depth, document order) describes one key: its first attribute's
// value is the SKF library name, the text of its child "name" the key name, and the text of the
// child node right after "name" the key library (the driver's file name).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class IECCHanlder;
class TiXmlDocument;

namespace QORIPC {

class CDebugLog;

// Codes of the key-type file reader and of the resolution.
inline constexpr uint32_t KEYCONFIG_CREATE_FAILED = 0x10000001;
inline constexpr uint32_t KEYCONFIG_LOAD_FAILED = 0x10000002;
inline constexpr uint32_t KEYTYPE_NOT_FOUND = 0x80002003;

struct USBKeyTypeRecord {
    std::u16string UserID;
    std::u16string KeyType;
    std::u16string DevName;
    std::u16string SKFDllName;
    std::u16string KeyDllName;
};

// One per process, in insertion order; no two records share both DevName and KeyType. It has no
// lock: the apartment-threaded objects call it from one thread.
class USBKeyTypeList {
public:
    static USBKeyTypeList& Instance();

    // Appends unless a record with the same DevName and KeyType (exact) is already there.
    void Add(const USBKeyTypeRecord& record);
    void Clear() { m_records.clear(); }
    size_t GetCount() const { return m_records.size(); }
    // The fields of record index; an empty text past the end.
    std::u16string GetUserID(size_t index) const;
    std::u16string GetKeyType(size_t index) const;
    std::u16string GetDevName(size_t index) const;
    std::u16string GetSKFDllName(size_t index) const;
    std::u16string GetKeyDllName(size_t index) const;
    // The first record of that DevName and KeyType, or null.
    const USBKeyTypeRecord* Find(const std::u16string& keyType, const std::u16string& devName) const;

private:
    std::vector<USBKeyTypeRecord> m_records;
};

// Reads the key-type file; one short-lived object per consultation.
class CKeyConfig {
public:
    CKeyConfig();
    ~CKeyConfig();
    CKeyConfig(const CKeyConfig&) = delete;
    CKeyConfig& operator=(const CKeyConfig&) = delete;

    // 0, KEYCONFIG_CREATE_FAILED or KEYCONFIG_LOAD_FAILED (missing, unreadable, not well-formed).
    uint32_t LoadConfigFile(const std::u16string& path);
    // The key name of the index-th element of the key type; past them, the DevName of list record
    // index - n. keyName is left as it was when there is none; the result is 0.
    uint32_t GetKeyName(const std::u16string& keyType, uint16_t index, std::u16string& keyName);
    // Always 0; the outputs are written only where a value is found (see the top of this file;
    // a list record of the pair answers first, and among file elements the last match wins).
    uint32_t FindKeyType(const std::u16string& keyType, const std::u16string& keyName, std::u16string& skfDllName,
                         std::u16string& keyDllName, std::u16string& userId);

private:
    std::unique_ptr<TiXmlDocument> m_pDoc;
    bool m_bLegacyEncoding = false;  // texts in the system code page rather than UTF-8
};

// The registry's operations as the SM2 engine runs them, logging into the engine's debug log.
class CKeyTypeRegistry {
public:
    explicit CKeyTypeRegistry(CDebugLog* log);

    // Builds the file path: the system directory, "\", "QORKeyConfig.xml". On failure the path
    // stays empty (the file then counts as absent) and the code is logged.
    uint32_t GetXMLConfigFileName();
    const std::u16string& ConfigFileName() const { return m_strConfigFile; }
    bool ConfigFileExists() const;

    // Adds a record unless the key name is already known for "SM2" (any source).
    void AddUSBKeyType(const std::u16string& keyType, const std::u16string& devName, const std::u16string& skfDllName,
                       const std::u16string& keyDllName, const std::u16string& userId);
    // Empties the list; also the handler's certificate list when there is a handler.
    void ClearKeyType(IECCHanlder* handler);
    // The index-th key name of the key type into keyName (unchanged when there is none); 0 or the
    // file's load failure.
    uint32_t EnumUSBKeyName(const std::u16string& keyType, uint16_t index, std::u16string& keyName);
    // The libraries and user ID of the pair: 0, KEYTYPE_NOT_FOUND (file absent, no record) or the
    // file's load failure. With the file, an unknown key leaves the outputs as they were.
    uint32_t FindUSBKeyType(const std::u16string& keyType, const std::u16string& keyName, std::u16string& skfDllName,
                            std::u16string& keyDllName, std::u16string& userId);

private:
    CDebugLog* m_pLog;
    std::u16string m_strConfigFile;
};

}  // namespace QORIPC
