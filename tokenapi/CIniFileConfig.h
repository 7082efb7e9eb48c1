// A small INI reader and writer that keeps a whole file in memory: sections in order, each with
// its keys in order. Used for server_config.ini only.
#pragma once

#include <cstdio>
#include <list>
#include <string>

#define INI_ERR_CREATE (-1000)
#define INI_ERR_OPEN (-1002)
#define INI_ERR_FORMAT (-1003)
#define INI_ERR_CLOSE (-1004)
#define INI_ERR_NO_SECTION (-1006)
#define INI_ERR_MEMORY (-1007)
#define INI_ERR_SECTION_EXISTS (-1008)
#define INI_ERR_KEY_EXISTS (-1009)
#define INI_ERR_NO_KEY (-1010)

class CIniFileConfig {
public:
    CIniFileConfig() = default;
    virtual ~CIniFileConfig();
    CIniFileConfig(const CIniFileConfig&) = delete;
    CIniFileConfig& operator=(const CIniFileConfig&) = delete;

    int Create(const char* pszPath);
    bool IsValidFile(const char* pszPath);
    int Load(const char* pszPath);
    void Save(const char* pszPath);
    int AddSection(const char* pszName);
    int AddKey(const char* pszSection, const char* pszKey, const char* pszValue);
    // 0 with the value kept (GetFoundValue), INI_ERR_NO_SECTION or INI_ERR_NO_KEY.
    int GetValue(const char* pszSection, const char* pszKey);
    const char* GetFoundValue() const { return m_pszValue; }
    void Clear();

private:
    struct Key {
        std::string name;   // up to 256 characters
        std::string value;  // up to 258 characters
    };
    struct Section {
        std::string name;  // up to 259 characters
        std::list<Key> keys;
    };
    Section* FindSection(const char* pszName);
    int ParseSectionHeader(int& c, Section** current);

    std::list<Section> m_Sections;
    const char* m_pszValue = nullptr;
    FILE* m_pFile = nullptr;
};
