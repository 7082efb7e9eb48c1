// Makes the two pictures of the key's help page at build time: the header band
// (images/top_bg2.jpg) and the QR-code picture shown when the authority's own cannot be loaded
// (images/erweima1.jpg).
//   cdimagepictures <folder>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: cdimagepictures <folder>\n");
        return 2;
    }
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath("images")) return 1;

    QImage band(830, 80, QImage::Format_RGB32);
    {
        QPainter p(&band);
        QLinearGradient g(0, 0, 830, 0);
        g.setColorAt(0, QColor(0x1f, 0x5f, 0xa8));
        g.setColorAt(1, QColor(0x5b, 0x9b, 0xd5));
        p.fillRect(band.rect(), g);
    }
    // A square code of 21 x 21 modules with its three finder patterns, 5 pixels a module.
    QImage code(125, 125, QImage::Format_RGB32);
    code.fill(Qt::white);
    {
        QPainter p(&code);
        auto module = [&p](int x, int y) { p.fillRect(10 + 5 * x, 10 + 5 * y, 5, 5, Qt::black); };
        auto finder = [&module](int x0, int y0) {
            for (int y = 0; y < 7; ++y)
                for (int x = 0; x < 7; ++x)
                    if (x == 0 || y == 0 || x == 6 || y == 6 || (x >= 2 && x <= 4 && y >= 2 && y <= 4)) module(x0 + x, y0 + y);
        };
        finder(0, 0);
        finder(14, 0);
        finder(0, 14);
        for (int y = 0; y < 21; ++y)
            for (int x = 0; x < 21; ++x) {
                const bool inFinder = (x < 8 && y < 8) || (x > 12 && y < 8) || (x < 8 && y > 12);
                if (!inFinder && ((x * 7 + y * 13 + x * y) % 3 == 0)) module(x, y);
            }
    }
    const bool ok = band.save(dir.filePath("images/top_bg2.jpg"), "JPG", 85) &&
                    code.save(dir.filePath("images/erweima1.jpg"), "JPG", 95);
    if (!ok) std::fprintf(stderr, "cdimagepictures: the JPEG writer is missing\n");
    return ok ? 0 : 1;
}
