// Draws the desktop entries' icon at build time: the client's icon file as a PNG, which is what
// desktop environments read.
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: vorticon <icon file> <png>\n");
        return 2;
    }
    // The largest picture of the icon file.
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    QImage best;
    for (int i = 0, n = qMax(1, reader.imageCount()); i < n; ++i) {
        if (i > 0 && !reader.jumpToImage(i)) break;
        const QImage image = reader.read();
        if (!image.isNull() && image.width() > best.width()) best = image;
    }
    if (best.isNull() || !best.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "vorticon: cannot turn %s into %s\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
