// The common file dialogs through the dialog service.
#include <commdlg.h>

#include <cstring>
#include <string>

#include "vort/ui/UiService.h"

namespace {

// Carries an OPENFILENAMEA request to the dialog service and writes the result back into the
// caller's structure. Both entry points share RunFileDialog, which checks the structure, fills a
// DialogRequest, shows it, then adds a default extension if needed and stores path, offsets, title
// and filter. Each FALSE return goes through Fail, and success resets the code to 0. The code is
// kept per thread, so CommDlgExtendedError must be called on the thread that showed the dialog.
thread_local DWORD t_dialogError = 0;

BOOL Fail(DWORD error) {
    t_dialogError = error;
    return FALSE;
}

// The filter's pairs, each text zero-terminated, the list ended by an empty text.
std::vector<std::string> FilterItems(LPCSTR filter) {
    std::vector<std::string> items;
    if (filter == nullptr) return items;
    for (const char* p = filter; *p != 0; p += std::strlen(p) + 1) items.push_back(vort::ui::FromAnsi(p));
    if (items.size() % 2 != 0) items.pop_back();  // a description without a pattern
    return items;
}

BOOL RunFileDialog(LPOPENFILENAMEA ofn, bool open) {
    if (ofn == nullptr) return Fail(CDERR_INITIALIZATION);
    // The shorter structure size is accepted too, since no field beyond it is used below.
    if (ofn->lStructSize != sizeof(OPENFILENAMEA) && ofn->lStructSize != OPENFILENAME_SIZE_VERSION_400A)
        return Fail(CDERR_STRUCTSIZE);
    if (ofn->lpstrFile == nullptr || ofn->nMaxFile == 0) return Fail(CDERR_INITIALIZATION);

    vort::ui::DialogRequest request;
    request.kind = open ? vort::ui::kOpenFile : vort::ui::kSaveFile;
    request.caption = ofn->lpstrTitle != nullptr ? vort::ui::FromAnsi(ofn->lpstrTitle)
                                                 : std::string(open ? "打开" : "另存为");
    request.text = vort::ui::FromAnsi(std::string(ofn->lpstrFile, strnlen(ofn->lpstrFile, ofn->nMaxFile)));
    request.flags = ofn->Flags;
    if (ofn->lpstrInitialDir != nullptr) request.fields["initialDir"] = vort::ui::FromAnsi(ofn->lpstrInitialDir);
    if (ofn->lpstrDefExt != nullptr) request.fields["defExt"] = vort::ui::FromAnsi(ofn->lpstrDefExt);
    request.fields["filterIndex"] = std::to_string(ofn->nFilterIndex);
    request.items = FilterItems(ofn->lpstrFilter);

    vort::ui::DialogAnswer answer = vort::ui::UiService::Instance().Show(request);
    // Code 0 with FALSE lets the caller tell a cancelled dialog from an error.
    if (answer.button != IDOK || answer.texts.empty() || answer.texts[0].empty()) return Fail(0);

    std::string path = vort::ui::ToAnsi(answer.texts[0]);
    size_t slash = path.find_last_of("\\/");
    size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.find_last_of('.');
    // A dot in a folder name does not count: in "/a.b/file" the dot is at 2 and the name starts at
    // 5.
    bool hasExtension = dot != std::string::npos && dot >= nameStart;
    if (!hasExtension && ofn->lpstrDefExt != nullptr && ofn->lpstrDefExt[0] != 0) {
        path += ".";
        path += ofn->lpstrDefExt;
        // With "txt" added, that path has 13 characters, so the new dot is at 13 - 3 - 1 = 9.
        dot = path.size() - std::strlen(ofn->lpstrDefExt) - 1;
        hasExtension = true;
    }
    if (path.size() + 1 > ofn->nMaxFile) {
        // The size needed goes into the first two bytes of the buffer.
        if (ofn->nMaxFile >= 2) {
            size_t needed = path.size() + 1;
            ofn->lpstrFile[0] = static_cast<char>(needed & 0xFF);
            ofn->lpstrFile[1] = static_cast<char>((needed >> 8) & 0xFF);
        }
        return Fail(FNERR_BUFFERTOOSMALL);
    }
    std::memcpy(ofn->lpstrFile, path.c_str(), path.size() + 1);
    ofn->nFileOffset = static_cast<WORD>(nameStart);
    // Without an extension the offset points at the terminating zero.
    ofn->nFileExtension = static_cast<WORD>(hasExtension ? dot + 1 : path.size());
    if (ofn->lpstrFileTitle != nullptr && ofn->nMaxFileTitle > 0) {
        std::string title = path.substr(nameStart);
        // One place is kept for the zero: a size of 5 turns "report.pfx" into "repo".
        size_t n = title.size() < ofn->nMaxFileTitle - 1 ? title.size() : ofn->nMaxFileTitle - 1;
        std::memcpy(ofn->lpstrFileTitle, title.data(), n);
        ofn->lpstrFileTitle[n] = 0;
    }
    // The answer counts filters from 0, the structure from 1; a negative index leaves the caller's
    // value as it was.
    if (answer.index >= 0) ofn->nFilterIndex = static_cast<DWORD>(answer.index + 1);
    t_dialogError = 0;
    return TRUE;
}

}  // namespace

BOOL GetOpenFileNameA(LPOPENFILENAMEA lpofn) { return RunFileDialog(lpofn, true); }

BOOL GetSaveFileNameA(LPOPENFILENAMEA lpofn) { return RunFileDialog(lpofn, false); }

DWORD CommDlgExtendedError() { return t_dialogError; }
