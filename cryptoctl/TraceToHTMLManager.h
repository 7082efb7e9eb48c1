// The trace channel: diagnostic texts for an outside viewer, written to the start of the
// shared-memory section "HTMLManager" that the viewer creates. Nothing in the suite reads it.
#pragma once

// Formats the text (wvsprintfA: at most 1023 bytes and a zero) and copies it into the section
// when one exists; without one it does nothing and returns at once.
void TraceToHTMLManager(const char* format, ...) __attribute__((format(printf, 1, 2)));
