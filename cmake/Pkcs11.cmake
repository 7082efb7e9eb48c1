# PKCS#11 for the key library, its tests and the failing modules of devices/p11doubles: the
# standard's header as Debian ships it (p11-kit's pkcs11.h; only the header, nothing of p11-kit is
# linked) and the SoftHSM2 module that serves as the token.
include_guard(GLOBAL)

find_package(PkgConfig REQUIRED)
pkg_check_modules(P11KIT REQUIRED p11-kit-1)
add_library(vort_pkcs11 INTERFACE)
target_include_directories(vort_pkcs11 INTERFACE ${P11KIT_INCLUDE_DIRS})

find_file(VORT_SOFTHSM2_MODULE libsofthsm2.so
  PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/softhsm /usr/lib/softhsm NO_DEFAULT_PATH)
if(NOT VORT_SOFTHSM2_MODULE)
  message(FATAL_ERROR "SoftHSM2 (Debian package softhsm2) is not installed; run scripts/setup")
endif()
