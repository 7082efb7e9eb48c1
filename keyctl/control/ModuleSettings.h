// Module-wide constants read at load.
#pragma once

#include <string>
#include <vector>

namespace keyctl {

// The authority's issuing-CA key identifiers (Base64 of 20 bytes, 28 characters each): the
// machine setting HKLM\SOFTWARE\Vort\keyctl "AuthorityKeyIds" (REG_MULTI_SZ), empty when unset;
// texts of another length are left out.
const std::vector<std::string>& AuthorityKeyIds();
void ReadAuthorityKeyIds();

}  // namespace keyctl
