// Which deliverable this copy of the key-access classes is built into. Exactly one of the macros
// is 1; the build files set it (the vort_keyaccess targets, one per build):
//   VORT_KEYACCESS_BUILD_TOKENAPI    the USB key interface library (and the other users that
//                                    behave as it does: enrolhost, annualcheck)
//   VORT_KEYACCESS_BUILD_KEYCTL      the key and seal web control
//   VORT_KEYACCESS_BUILD_MAINCLIENT  the main client (HTTP client time-outs of 10 and 10 seconds)
// enrolhost behaves as the key library but shows its own form of the PIN dialog: its build is
// the key library's with VORT_KEYACCESS_ENROLHOST set as well (vort_keyaccess_enrolhost).
#pragma once

#ifndef VORT_KEYACCESS_BUILD_TOKENAPI
#define VORT_KEYACCESS_BUILD_TOKENAPI 0
#endif
#ifndef VORT_KEYACCESS_BUILD_KEYCTL
#define VORT_KEYACCESS_BUILD_KEYCTL 0
#endif
#ifndef VORT_KEYACCESS_BUILD_MAINCLIENT
#define VORT_KEYACCESS_BUILD_MAINCLIENT 0
#endif

#ifndef VORT_KEYACCESS_ENROLHOST
#define VORT_KEYACCESS_ENROLHOST 0
#endif

#if VORT_KEYACCESS_BUILD_TOKENAPI + VORT_KEYACCESS_BUILD_KEYCTL + VORT_KEYACCESS_BUILD_MAINCLIENT != 1
#error "link one of the vort_keyaccess targets: it chooses the build of the key-access classes"
#endif
#if VORT_KEYACCESS_ENROLHOST && !VORT_KEYACCESS_BUILD_TOKENAPI
#error "enrolhost's build of the key-access classes is the key library's (vort_keyaccess_enrolhost)"
#endif
