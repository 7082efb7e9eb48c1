/*
 * Resolves a key type and key name to the SKF library, key library and user ID, and enumerates key
 * names. CKeyTypeRegistry tests at each lookup whether the XML file exists: without it the
 * process-wide USBKeyTypeList answers alone, with it a fresh CKeyConfig loads the file and
 * combines its elements with that same list. Enumeration puts the file's elements before the list
 * records, while a lookup asks the list first. Running past the last name is no error: the output
 * stays as it was and 0 comes back, so callers start with an empty text and test it.
 */
#include "enrolhost/KeyTypeRegistry.h"

#include <io.h>
#include <windows.h>

#include "enrolhost/CspCall.h"
#include "enrolhost/DebugLog.h"
#include "enrolhost/skf/SKF_HandlerImp.h"
#include "vort/MachineRoot.h"

#include <tinyxml.h>

#include <strings.h>

namespace QORIPC {

namespace {

constexpr const char* kSource = "QORECCEnroll";
constexpr const char16_t* kConfigFileName = u"QORKeyConfig.xml";

// The elements of that tag at any depth, in document order.
void CollectElements(const TiXmlNode* node, const std::string& tag, std::vector<const TiXmlElement*>& out) {
    // An element is pushed before its own subtree is searched, which gives document order; a match
    // nested inside another match is listed too.
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
        const TiXmlElement* e = child->ToElement();
        if (!e) continue;
        if (tag == e->Value()) out.push_back(e);
        CollectElements(e, tag, out);
    }
}

// A node's name as a DOM reports it: the tag of an element, "#text" or "#comment" otherwise.
std::string NodeName(const TiXmlNode* node) {
    switch (node->Type()) {
    case TiXmlNode::TINYXML_ELEMENT: return node->Value();
    case TiXmlNode::TINYXML_TEXT: return node->ToText()->CDATA() ? "#cdata-section" : "#text";
    case TiXmlNode::TINYXML_COMMENT: return "#comment";
    default: return "#other";
    }
}

// A node's text: its own for a text or comment node, else the text nodes below it joined.
void AppendNodeText(const TiXmlNode* node, std::string& out) {
    // A comment passed in directly yields its own text, but comments below an element are skipped:
    // <lib>ab<!--x-->cd</lib> gives "abcd".
    if (node->Type() == TiXmlNode::TINYXML_TEXT || node->Type() == TiXmlNode::TINYXML_COMMENT) {
        out += node->Value();
        return;
    }
    for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
        if (child->Type() != TiXmlNode::TINYXML_COMMENT) AppendNodeText(child, out);
}

}  // namespace

// ---- USBKeyTypeList ----

USBKeyTypeList& USBKeyTypeList::Instance() {
    static USBKeyTypeList list;
    return list;
}

void USBKeyTypeList::Add(const USBKeyTypeRecord& record) {
    // The first record of a pair wins: adding it again with other library names changes nothing
    // until Clear.
    if (Find(record.KeyType, record.DevName)) return;
    m_records.push_back(record);
}

const USBKeyTypeRecord* USBKeyTypeList::Find(const std::u16string& keyType, const std::u16string& devName) const {
    // The result points into the vector, so it must not be kept across a later Add or Clear.
    for (const USBKeyTypeRecord& r : m_records)
        if (r.DevName == devName && r.KeyType == keyType) return &r;
    return nullptr;
}

std::u16string USBKeyTypeList::GetUserID(size_t i) const { return i < m_records.size() ? m_records[i].UserID : u""; }
std::u16string USBKeyTypeList::GetKeyType(size_t i) const { return i < m_records.size() ? m_records[i].KeyType : u""; }
std::u16string USBKeyTypeList::GetDevName(size_t i) const { return i < m_records.size() ? m_records[i].DevName : u""; }
std::u16string USBKeyTypeList::GetSKFDllName(size_t i) const {
    return i < m_records.size() ? m_records[i].SKFDllName : u"";
}
std::u16string USBKeyTypeList::GetKeyDllName(size_t i) const {
    return i < m_records.size() ? m_records[i].KeyDllName : u"";
}

// ---- CKeyConfig ----

CKeyConfig::CKeyConfig() = default;
// Defined here because unique_ptr needs the complete TiXmlDocument to delete it, and the header
// only forward-declares that class.
CKeyConfig::~CKeyConfig() = default;

uint32_t CKeyConfig::LoadConfigFile(const std::u16string& path) {
    m_pDoc.reset(new (std::nothrow) TiXmlDocument());
    if (!m_pDoc) return KEYCONFIG_CREATE_FAILED;
    const std::string file = vort::MapPath(enrolhost::AnsiText(path));
    if (!m_pDoc->LoadFile(file.c_str(), TIXML_ENCODING_UNKNOWN)) {
        // Dropping the half-read document makes GetKeyName report a load failure and limits
        // FindKeyType to the list.
        m_pDoc.reset();
        return KEYCONFIG_LOAD_FAILED;
    }
    // A declared encoding other than UTF-8 is taken as the system code page (GBK).
    m_bLegacyEncoding = false;
    // The first declaration decides, ignoring case: "GB2312" sets the flag, "utf-8" does not, and
    // a missing or empty encoding counts as UTF-8.
    for (const TiXmlNode* n = m_pDoc->FirstChild(); n; n = n->NextSibling()) {
        if (const TiXmlDeclaration* decl = n->ToDeclaration()) {
            const char* enc = decl->Encoding();
            m_bLegacyEncoding = enc && *enc && strcasecmp(enc, "UTF-8") != 0 && strcasecmp(enc, "UTF8") != 0;
            break;
        }
    }
    return 0;
}

uint32_t CKeyConfig::GetKeyName(const std::u16string& keyType, uint16_t index, std::u16string& keyName) {
    if (!m_pDoc) return KEYCONFIG_LOAD_FAILED;
    std::vector<const TiXmlElement*> elements;
    // The document keeps its names in the file's own bytes, so the key type is narrowed to the
    // same encoding before tags are compared.
    CollectElements(m_pDoc.get(), m_bLegacyEncoding ? enrolhost::AnsiText(keyType) : enrolhost::AnsiText(keyType, CP_UTF8), elements);
    // Each matching element takes up one index, even one without a "name" child, which leaves
    // keyName unchanged.
    if (index < elements.size()) {
        for (const TiXmlNode* child = elements[index]->FirstChild(); child; child = child->NextSibling()) {
            if (NodeName(child) != "name") continue;
            std::string text;
            AppendNodeText(child, text);
            keyName = m_bLegacyEncoding ? enrolhost::WideText(text) : enrolhost::WideText(text, CP_UTF8);
            break;
        }
        return 0;
    }
    const USBKeyTypeList& list = USBKeyTypeList::Instance();
    // Cannot wrap, since index is at least elements.size() here. With 3 elements, index 4 gives
    // list record 1; the records are not filtered by key type.
    const size_t recordIndex = index - elements.size();
    if (recordIndex < list.GetCount()) keyName = list.GetDevName(recordIndex);
    return 0;
}

uint32_t CKeyConfig::FindKeyType(const std::u16string& keyType, const std::u16string& keyName,
                                 std::u16string& skfDllName, std::u16string& keyDllName, std::u16string& userId) {
    if (const USBKeyTypeRecord* r = USBKeyTypeList::Instance().Find(keyType, keyName)) {
        skfDllName = r->SKFDllName;
        keyDllName = r->KeyDllName;
        userId = r->UserID;
        return 0;
    }
    if (!m_pDoc) return 0;
    auto wide = [this](const std::string& s) {
        return m_bLegacyEncoding ? enrolhost::WideText(s) : enrolhost::WideText(s, CP_UTF8);
    };
    auto narrow = [this](const std::u16string& s) { return m_bLegacyEncoding ? enrolhost::AnsiText(s) : enrolhost::AnsiText(s, CP_UTF8); };

    // The user ID belongs to the whole file, so it is set even when no element matches the key
    // name below.
    std::vector<const TiXmlElement*> found;
    CollectElements(m_pDoc.get(), "SM2UserID", found);
    if (!found.empty()) {
        std::string text;
        AppendNodeText(found.front(), text);
        userId = wide(text);
    }
    std::vector<const TiXmlElement*> elements;
    CollectElements(m_pDoc.get(), narrow(keyType), elements);
    const std::string wanted = narrow(keyName);
    // There is no break on a match, so later matches overwrite earlier ones. For <SM2
    // dll="a.dll"><name>K1</name><lib>b.dll</lib></SM2> and K1, the libraries become "a.dll" and
    // "b.dll"; the names of the attribute and of the second child do not matter.
    for (const TiXmlElement* e : elements) {
        for (const TiXmlNode* child = e->FirstChild(); child; child = child->NextSibling()) {
            if (NodeName(child) != "name") continue;
            std::string text;
            AppendNodeText(child, text);
            if (text != wanted) continue;
            if (const TiXmlAttribute* a = e->FirstAttribute()) skfDllName = wide(a->Value());
            if (const TiXmlNode* next = child->NextSibling()) {
                std::string lib;
                AppendNodeText(next, lib);
                keyDllName = wide(lib);
            }
        }
    }
    return 0;
}

// ---- CKeyTypeRegistry ----

CKeyTypeRegistry::CKeyTypeRegistry(CDebugLog* log) : m_pLog(log) { GetXMLConfigFileName(); }

uint32_t CKeyTypeRegistry::GetXMLConfigFileName() {
    char dir[512] = {};
    UINT n = GetSystemDirectoryA(dir, sizeof dir);
    // When the buffer is too small the call returns the size it needs, 512 or more here, and may
    // leave the last error at 0; the substitute code keeps that from reading as success.
    if (n == 0 || n >= sizeof dir) {
        uint32_t code = GetLastError();
        if (code == 0) code = ERROR_INSUFFICIENT_BUFFER;
        if (m_pLog)
            m_pLog->WriteNumber("抛异常点：", code, kSource, "QORIPC::CQORECCEnroll::GetXMLConfigFileName", __LINE__);
        m_strConfigFile.clear();
        return code;
    }
    m_strConfigFile = enrolhost::WideText(dir) + u"\\" + kConfigFileName;
    return 0;
}

bool CKeyTypeRegistry::ConfigFileExists() const {
    // Mode 0 tests for existence only. A file that exists but cannot be loaded still selects the
    // file source, and its load failure is returned without falling back to the list.
    return !m_strConfigFile.empty() && _access(enrolhost::AnsiText(m_strConfigFile).c_str(), 0) == 0;
}

void CKeyTypeRegistry::AddUSBKeyType(const std::u16string& keyType, const std::u16string& devName,
                                     const std::u16string& skfDllName, const std::u16string& keyDllName,
                                     const std::u16string& userId) {
    // The counter is wider than the index on purpose: a uint16_t could not exceed 0xFFFF and the
    // loop condition would stay true. name is created anew in each pass because the enumeration
    // leaves it untouched past the end, and an old value would hide that end.
    for (uint32_t index = 0; index <= 0xFFFF; ++index) {
        std::u16string name;
        if (EnumUSBKeyName(u"SM2", static_cast<uint16_t>(index), name) != 0 || name.empty()) break;
        if (name == devName) return;
    }
    // The braces follow the member order of USBKeyTypeRecord, with UserID first, not the parameter
    // order. All five are the same string type, so the compiler would accept a swap.
    USBKeyTypeList::Instance().Add({userId, keyType, devName, skfDllName, keyDllName});
}

void CKeyTypeRegistry::ClearKeyType(IECCHanlder* handler) {
    constexpr const char* kFunction = "QORIPC::CQORECCEnroll::ClearKeyType";
    if (m_pLog) m_pLog->Write("ClearKeyType begin", nullptr, kSource, kFunction, __LINE__);
    // The list is shared by the process, so this empties it for other registry objects as well.
    USBKeyTypeList::Instance().Clear();
    if (m_pLog) m_pLog->Write("ClearKeyType 1", nullptr, kSource, kFunction, __LINE__);
    if (!handler) {
        if (m_pLog) m_pLog->Write("m_QORUSBKEYHandler == NULL", nullptr, kSource, kFunction, __LINE__);
        return;
    }
    if (m_pLog) m_pLog->Write("ClearKeyType 2", nullptr, kSource, kFunction, __LINE__);
    handler->ClearCertList();
    if (m_pLog) m_pLog->Write("ClearKeyType end", nullptr, kSource, kFunction, __LINE__);
}

uint32_t CKeyTypeRegistry::EnumUSBKeyName(const std::u16string& keyType, uint16_t index, std::u16string& keyName) {
    if (!ConfigFileExists()) {
        const USBKeyTypeList& list = USBKeyTypeList::Instance();
        // Without the file keyType plays no part: the index counts all records.
        if (index < list.GetCount()) keyName = list.GetDevName(index);
        return 0;
    }
    CKeyConfig config;
    if (uint32_t rv = config.LoadConfigFile(m_strConfigFile)) return rv;
    return config.GetKeyName(keyType, index, keyName);
}

uint32_t CKeyTypeRegistry::FindUSBKeyType(const std::u16string& keyType, const std::u16string& keyName,
                                          std::u16string& skfDllName, std::u16string& keyDllName,
                                          std::u16string& userId) {
    constexpr const char* kFunction = "QORIPC::CQORECCEnroll::SetUSBKeyType";
    if (!ConfigFileExists()) {
        const USBKeyTypeRecord* r = USBKeyTypeList::Instance().Find(keyType, keyName);
        if (!r) {
            if (m_pLog) m_pLog->Write("没有找到对应的key dll", nullptr, kSource, kFunction, __LINE__);
            return KEYTYPE_NOT_FOUND;
        }
        skfDllName = r->SKFDllName;
        keyDllName = r->KeyDllName;
        userId = r->UserID;
        return 0;
    }
    CKeyConfig config;
    if (uint32_t rv = config.LoadConfigFile(m_strConfigFile)) {
        if (m_pLog) m_pLog->WriteNumber("keyConfigObj.LoadConfigFile errorcode:", rv, kSource, kFunction, __LINE__);
        return rv;
    }
    return config.FindKeyType(keyType, keyName, skfDllName, keyDllName, userId);
}

}  // namespace QORIPC
