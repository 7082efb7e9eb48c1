// Stand-in for the outside seal library sealhelper1: the four functions that the key library and
// the web control bind by name. Its seals are served from a folder per CSP name under the system
// directory, "<system directory>/sealhelper1/<CSP name>/":
//   "<n>.name"  the name of seal n (n = 0, 1, ...; the seals are the run of names from 0 on);
//   "<n>.seal"  the text that exporting seal n hands out; a seal without it fails its export;
//   "unit.txt"  the key holder's unit.
// A CSP name that holds "/" or "\" or is "." or ".." names no folder and has no seals.
#pragma once

extern "C" {

// Reads the seals of the CSP's folder afresh; their number (0 when the folder is missing).
int TSealInfo_InitKeyInSeal(const char* cspName);
// The name of seal `index` of the last InitKeyInSeal, or an empty text; valid until the next call.
const char* TSealInfo_GetSealName(int index);
// Copies the seal's text into the buffer *buffer of *length bytes, cut at the buffer's end (a text
// that fills the buffer has no terminating zero); *length becomes the number of bytes copied.
// Non-zero on success; 0 for an index out of range, a seal without an export or a missing buffer.
int TSealInfo_ExportSealByIndex(int index, char** buffer, int* length);
// The unit text of the last InitKeyInSeal, or an empty text.
const char* TSealInfo_GetKeyUnit();

}  // extern "C"
