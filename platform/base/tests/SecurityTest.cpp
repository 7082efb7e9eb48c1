// The process token: its group list with BUILTIN\Administrators exactly when IsUserAnAdmin says
// so (through its seam), the block layout, and the errors of a bad handle or a short buffer.
#include <windows.h>

#include <string>
#include <vector>

#include "testsupport/MachineRoot.h"

#include <gtest/gtest.h>

namespace {

class SecurityTest : public vort::test::MachineRootTest {
protected:
    // Sets the registry value that stands in for the real administrator state. The assertion
    // returns from this helper alone, so the calling test goes on after a failure here.
    static void SetAdminSeam(DWORD v) {
        HKEY h = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vort\\Test", 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(h, "Admin", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
        RegCloseKey(h);
    }
    // The token's groups as "S-1-a-r-r" texts.
    static std::vector<std::string> GroupTexts(HANDLE token) {
        std::vector<std::string> out;
        // Aligned because the block is read in place as TOKEN_GROUPS, which contains pointers.
        alignas(8) BYTE buf[1024];
        DWORD len = 0;
        if (!GetTokenInformation(token, TokenGroups, buf, sizeof buf, &len)) return {"failed"};
        const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf);
        for (DWORD i = 0; i < groups->GroupCount; ++i) {
            const BYTE* sid = static_cast<const BYTE*>(groups->Groups[i].Sid);
            EXPECT_GE(sid, buf);
            EXPECT_LT(sid, buf + len) << "the SIDs lie in the block";
            // Mandatory, enabled by default and enabled: 1 + 2 + 4.
            EXPECT_EQ(7u, groups->Groups[i].Attributes);
            std::string text = "S-" + std::to_string(sid[0]) + "-" + std::to_string(sid[7]);
            for (int k = 0; k < sid[1]; ++k) {
                DWORD rid;
                memcpy(&rid, sid + 8 + 4 * k, 4);
                text += "-" + std::to_string(rid);
            }
            out.push_back(text);
        }
        return out;
    }
};

TEST_F(SecurityTest, GroupsFollowTheAdministratorSeam) {
    const struct {
        DWORD admin;
        std::vector<std::string> groups;
    } rows[] = {
        {1, {"S-1-1-0", "S-1-5-32-544", "S-1-5-32-545"}},
        {0, {"S-1-1-0", "S-1-5-32-545"}},
    };
    for (const auto& r : rows) {
        // Set before the token is opened, and each row opens a token of its own, so no group list
        // can carry over from the row before.
        SetAdminSeam(r.admin);
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
        EXPECT_EQ(r.groups, GroupTexts(token)) << r.admin;
        EXPECT_TRUE(CloseHandle(token));
    }
}

TEST_F(SecurityTest, AdministratorsSidComparesEqual) {
    SetAdminSeam(1);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID admins = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &admins));
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(8) BYTE buf[1024];
    DWORD len = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenGroups, buf, sizeof buf, &len));
    const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buf);
    int equal = 0;
    // Counts the matches instead of stopping at the first, so a group listed twice fails as well.
    for (DWORD i = 0; i < groups->GroupCount; ++i) equal += EqualSid(groups->Groups[i].Sid, admins) ? 1 : 0;
    EXPECT_EQ(1, equal);
    FreeSid(admins);
    CloseHandle(token);
}

TEST_F(SecurityTest, Errors) {
    // Preset to a non-null value, so that the null check below proves the failed call cleared it.
    HANDLE token = reinterpret_cast<HANDLE>(1);
    SetLastError(0);
    EXPECT_FALSE(OpenProcessToken(nullptr, TOKEN_QUERY, &token)) << "another process's handle";
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_EQ(nullptr, token);
    // Asking for no access is refused, although the process handle is good.
    EXPECT_FALSE(OpenProcessToken(GetCurrentProcess(), 0, &token));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());

    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD need = 0;
    BYTE small[16];
    // Sixteen bytes are too few, but the call still reports the size it needs.
    EXPECT_FALSE(GetTokenInformation(token, TokenGroups, small, sizeof small, &need));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_GT(need, 16u);
    // Exactly the reported size must do, and the second call must report the same number; a size
    // that is one byte short would show here.
    std::vector<BYTE> exact(need);
    DWORD again = 0;
    EXPECT_TRUE(GetTokenInformation(token, TokenGroups, exact.data(), need, &again)) << "the size it asked for";
    EXPECT_EQ(need, again);
    EXPECT_FALSE(GetTokenInformation(token, TokenUser, exact.data(), need, &again));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(CloseHandle(token));
    // The address of an int is not a token, so it has to be refused as a handle.
    int notAToken = 0;
    EXPECT_FALSE(GetTokenInformation(&notAToken, TokenGroups, exact.data(), need, &again));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), GetLastError());
}

}  // namespace
