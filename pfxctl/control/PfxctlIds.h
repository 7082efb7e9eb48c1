// The file-certificate control's identities: type library, interfaces, classes, dispatch ids.
#pragma once

#include <objbase.h>

namespace pfxctl {

// These identifiers are written to the registry and used by clients to find the control, so
// changing one cuts off existing registrations and pages.
inline constexpr GUID LIBID_PfxctlLib = {0x118CC6E3, 0x7412, 0x4D14, {0xAB, 0xBB, 0xDA, 0xDB, 0x17, 0xD0, 0xE8, 0x93}};
inline constexpr IID DIID__DPfxctl = {0xD26B7EF7, 0x59E3, 0x434C, {0x84, 0xCB, 0x79, 0x50, 0x5F, 0x8F, 0x2C, 0x24}};
inline constexpr IID DIID__DPfxctlEvents = {0x7C04F82E, 0x4750, 0x463C, {0x9B, 0xB1, 0xED, 0xF4, 0xD8, 0x9E, 0x33, 0x1E}};
inline constexpr CLSID CLSID_Pfxctl = {0x07D60BB5, 0xE9BA, 0x4CDD, {0xB9, 0x47, 0x3A, 0x56, 0x56, 0xB8, 0xB3, 0x5A}};
inline constexpr CLSID CLSID_PfxctlPropPage = {0x90B21474, 0x2CB8, 0x4810, {0x99, 0xB4, 0x9A, 0x79, 0xAB, 0x8C, 0xBC, 0x2C}};
inline constexpr const char* kProgId = "PFXCTL.PfxctlCtrl.1";
// GetVersion returns this text; the version resource in PfxctlModule.cpp holds the same four
// numbers separately, so change both together.
inline constexpr const char* kVersionText = "0.100.0.1";

// Values follow from position, from kImportPfx = 1 to kGetVersion = 20. Add new entries at the
// end, since an insertion would renumber those after it.
enum DispId : DISPID {
    kImportPfx = 1, kGetHardSerial, kGetMacAddr, kGetExtention, kGetExtentionByID, kShowCertList, kGetSelectSN,
    kCertpurgeBySN, kGetSelectGSNum, kGetSelectSubject, kGetSelectExtenByID, kGetSelectNotBefore,
    kGetSelectNotAfter, kDeleteVORTOutDateCert, kCertpurgeByExtention, kGetSelectCert, kSignData, kGetSignData,
    kDeleteProviders, kGetVersion,
};

}  // namespace pfxctl
