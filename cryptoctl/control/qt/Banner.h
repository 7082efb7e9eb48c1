// The banner that the control draws into its area, whatever its size: a solid RGB(127, 127, 0)
// fill, the rectangle outlined with the current pen, and the text in blue on one line, centred.
#pragma once

#include <QPainter>
#include <QRect>
#include <QString>

namespace cryptoctl::ui {

// "欢迎使用Kestra省数字证书认证中心加解密开发包 v<version>"
QString BannerText(const QString& version);
void PaintBanner(QPainter& painter, const QRect& bounds, const QString& version);

}  // namespace cryptoctl::ui
