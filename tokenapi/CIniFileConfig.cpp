/*
 * Reads an ini file character by character into a list of sections with their keys, answers
 * lookups from that list and writes it back as text. Load replaces the whole content and leaves
 * the object empty on an error. To build a file, add a section first, then its keys, then call
 * Save. The first entry of a name wins, and a found value stays inside the list, so it lives only
 * as long as the content does.
 */
#include "tokenapi/CIniFileConfig.h"

#include <cstring>

CIniFileConfig::~CIniFileConfig() { Clear(); }

void CIniFileConfig::Clear() {
    m_Sections.clear();
    // The found value points into a key just destroyed, so it must go together with the sections.
    m_pszValue = nullptr;
}

int CIniFileConfig::Create(const char* pszPath) {
    // Mode "w" also empties a file that already exists.
    FILE* f = pszPath != nullptr ? fopen(pszPath, "w") : nullptr;
    if (f == nullptr) return INI_ERR_CREATE;
    fclose(f);
    return 0;
}

// Goes through Load and Clear, so whatever the object held before is lost; don't call it between
// AddKey and Save.
bool CIniFileConfig::IsValidFile(const char* pszPath) {
    const bool ok = Load(pszPath) == 0;
    Clear();
    return ok;
}

CIniFileConfig::Section* CIniFileConfig::FindSection(const char* pszName) {
    // The returned pointer survives later additions, because list elements don't move.
    for (Section& s : m_Sections)
        if (s.name == pszName) return &s;
    return nullptr;
}

int CIniFileConfig::AddSection(const char* pszName) {
    if (FindSection(pszName) != nullptr) return INI_ERR_SECTION_EXISTS;
    m_Sections.push_back(Section{std::string(pszName).substr(0, 259), {}});
    return 0;
}

int CIniFileConfig::AddKey(const char* pszSection, const char* pszKey, const char* pszValue) {
    Section* s = FindSection(pszSection);
    if (s == nullptr) return INI_ERR_NO_SECTION;
    // A second key of the same name is refused, so when a file repeats a key, Load keeps the first
    // value.
    for (const Key& k : s->keys)
        if (k.name == pszKey) return INI_ERR_KEY_EXISTS;
    s->keys.push_back(Key{std::string(pszKey).substr(0, 256), std::string(pszValue).substr(0, 258)});
    return 0;
}

int CIniFileConfig::GetValue(const char* pszSection, const char* pszKey) {
    Section* s = FindSection(pszSection);
    if (s == nullptr) return INI_ERR_NO_SECTION;
    for (const Key& k : s->keys)
        if (k.name == pszKey) {
            // No copy is made: the pointer is good until Clear, Load, IsValidFile or the
            // destructor.
            m_pszValue = k.value.c_str();
            return 0;
        }
    return INI_ERR_NO_KEY;
}

// After "[": the name up to "]", then only blanks up to the end of the line. c is left at the
// character after the line (or EOF).
int CIniFileConfig::ParseSectionHeader(int& c, Section** current) {
    std::string name;
    while ((c = fgetc(m_pFile)) != ']') {
        if (c == '\n' || c == EOF) return INI_ERR_FORMAT;
        // Characters past 127 are dropped, but reading goes on to the "]".
        if (name.size() < 127) name += static_cast<char>(c);
    }
    while ((c = fgetc(m_pFile)) == ' ' || c == '\t') {
    }
    if (c == '\r') c = fgetc(m_pFile);
    if (c != '\n' && c != EOF) return INI_ERR_FORMAT;
    // A header that appears again reopens its section, and its new keys are added to the earlier
    // ones.
    if (FindSection(name.c_str()) == nullptr) AddSection(name.c_str());
    *current = FindSection(name.c_str());
    return 0;
}

int CIniFileConfig::Load(const char* pszPath) {
    Clear();
    m_pFile = pszPath != nullptr ? fopen(pszPath, "r") : nullptr;
    if (m_pFile == nullptr) return INI_ERR_OPEN;
    int rv = 0;
    int c = fgetc(m_pFile);
    // A file without a single character is a format error, which is how a freshly created file is
    // told from a saved one.
    if (c == EOF) rv = INI_ERR_FORMAT;
    // Blanks and line ends before the first section.
    while (rv == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) c = fgetc(m_pFile);
    // Text before the first header is refused, so every key has a section to go to.
    if (rv == 0 && c != '[') rv = INI_ERR_FORMAT;
    Section* current = nullptr;
    if (rv == 0) rv = ParseSectionHeader(c, &current);
    while (rv == 0) {
        c = fgetc(m_pFile);
        while (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = fgetc(m_pFile);
        if (c == EOF) break;
        if (c == '[') {
            rv = ParseSectionHeader(c, &current);
            continue;
        }
        std::string line;
        while (c != '\n' && c != EOF) {
            line += static_cast<char>(c);
            c = fgetc(m_pFile);
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t eq = line.find('=');
        // A line without "=" is skipped without an error.
        if (eq == std::string::npos) continue;
        // The first "=" divides the line: "a=b=c" gives key "a" and value "b=c". Blanks around it
        // are kept as part of the key or value.
        const std::string key = line.substr(0, std::min<size_t>(eq, 127));
        const std::string value = line.substr(eq + 1, 127);
        if (current != nullptr) AddKey(current->name.c_str(), key.c_str(), value.c_str());
        if (c == EOF) break;
    }
    // A close error is reported only if parsing went well; otherwise the earlier error stands.
    if (fclose(m_pFile) != 0 && rv == 0) rv = INI_ERR_CLOSE;
    m_pFile = nullptr;
    if (rv != 0) Clear();
    return rv;
}

void CIniFileConfig::Save(const char* pszPath) {
    m_pFile = pszPath != nullptr ? fopen(pszPath, "w") : nullptr;
    if (m_pFile == nullptr) return;
    char line[513];
    for (const Section& s : m_Sections) {
        // A section without keys gets an empty line after its header.
        snprintf(line, sizeof line, s.keys.empty() ? "%s%s%s\n\n" : "%s%s%s\n", "[", s.name.c_str(), "]");
        fputs(line, m_pFile);
        for (const Key& k : s.keys) {
            snprintf(line, sizeof line, "%s%s%s\n", k.name.c_str(), "=", k.value.c_str());
            fputs(line, m_pFile);
        }
    }
    fclose(m_pFile);
    m_pFile = nullptr;
}
