// The key containers that one enrollment object made in this process, and the user's consent for
// the others. Pages are outside input: a page can name any container (by name, or through a
// certificate that lives in it), so exporting a key pair from, installing into or deleting (or
// replacing) a container that the object did not make first asks the user a Yes/No question naming
// the container and the action. An agreement holds for that container and action for the rest of
// the object's life; No, or no answer in a headless run, refuses. The question is the UI service's
// page consent (vort/ui/PageConsent.h), which names the calling page's origin; the suite's own
// pages are not asked, and a call from no page is asked as well, since the object cannot tell a
// program's call from a page's there.
//
// A page's other steps that destroy or replace what the user owns (deleting a certificate,
// replacing the key pair of a certificate's container, decrypting with a container's exchange key)
// ask through ForPage: a call from no page is not asked there.
#pragma once

#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "vort/ui/PageConsent.h"

namespace enrolhost {

class CContainerConsent {
public:
    enum class Use { Export, Install, Delete };

    // A container the object made (a fresh name, created by it); provider is the CSP or key name.
    void Made(const std::u16string& provider, const std::u16string& container);
    bool IsMade(const std::u16string& provider, const std::u16string& container) const;
    // true when the object made the container, the user agreed before to this use, or agrees now.
    bool Allowed(const std::u16string& provider, const std::u16string& container, Use use);
    // Whether the user agreed to this use.
    bool Agreed(const std::u16string& provider, const std::u16string& container, Use use) const {
        return agreed_.count({provider, container, use}) != 0;
    }
    // Records an agreement without asking (the further steps of an operation the user agreed to).
    void Agree(const std::u16string& provider, const std::u16string& container, Use use);
    // A page's step named by action (system code page): true when it may go on.
    bool ForPage(const std::string& action);

private:
    vort::ui::PageConsent page_;
    std::set<std::pair<std::u16string, std::u16string>> made_;
    std::set<std::tuple<std::u16string, std::u16string, Use>> agreed_;
};

}  // namespace enrolhost
