// A hook for headless runs and walk-throughs of the installed client: VORT_TEST_KEYCLIENT_GRAB
// names a folder that gets "home.png", the window once its home page has loaded, then
// "envins.png", the window on the environment page after its check, and "report.txt" with a
// line per picture ("grabbed<TAB>home|envins<TAB>1|0") and per item of the check
// ("item<TAB><n><TAB><text>"); the client then ends.
#pragma once

class VORTPLF;

namespace keyclient {
// Starts the hook on a shown window when the environment asks for it.
void StartScreenHook(VORTPLF& window);
}  // namespace keyclient
