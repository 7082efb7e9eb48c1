// Module-wide constants read at load.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace keyctl {

// The authority's issuing-CA key identifiers (Base64 of 20 bytes, 28 characters each): the
// machine setting HKLM\SOFTWARE\Vort\keyctl "AuthorityKeyIds" (REG_MULTI_SZ), empty when unset;
// texts of another length are left out.
const std::vector<std::string>& AuthorityKeyIds();
void ReadAuthorityKeyIds();

// The most bytes that EFile.Open reads from a URL a page gives: the machine setting
// HKLM\SOFTWARE\Vort\keyctl "MaxDownloadBytes" (REG_DWORD), 256 MiB when unset or 0.
inline constexpr size_t kDefaultDownloadLimit = 256u * 1024 * 1024;
size_t DownloadLimit();
void ReadDownloadLimit();

}  // namespace keyctl
