// The client's product texts: one table for every place where the window shows the program's
// or its maker's name or version.
#pragma once

namespace keyclient {

inline constexpr char kDisplayName[] = "VORT证书客户端";  // tray tooltip
inline constexpr char kCompanyName[] = "VORT认证中心";     // window title, version label
inline constexpr char kVersionText[] = "1.0.0.2";          // version label

}  // namespace keyclient
