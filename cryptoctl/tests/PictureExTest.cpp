// The animated picture: still pictures and GIFs of one frame load without an animation, other
// GIF versions go to the still-picture loader, frame delays, disposal 2 and 3, the canvas cleared
// after the last frame, Stop during a long delay and the pending disposal on the next Draw, a
// truncated GIF playing the frames before the cut, a frame larger than the screen drawn clipped;
// under a display server, a screenshot of a playing GIF.
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "GifTestUtil.h"
#include "PictureEx.h"
#include "vort/MachineRoot.h"
#include "testsupport/BridgeTestSupport.h"

namespace {

using giftest::Bytes;
using giftest::FrameSpec;

const QColor kRed(255, 0, 0), kGreen(0, 255, 0), kBlue(0, 0, 255);

class PictureExTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vort::comtest::EnsureQApplication(); }
    bool Load(const Bytes& b) { return picture_.Load(b.data(), static_cast<DWORD>(b.size())) != FALSE; }
    QColor At(int x, int y) const { return picture_.Canvas().pixelColor(x, y); }
    QColor Background() const {
        const COLORREF c = picture_.GetBackgroundColor();
        return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF);
    }
    QWidget window_;
    CPictureEx picture_{&window_};
};

TEST_F(PictureExTest, OneImageIsAStillPicture) {
    ASSERT_TRUE(Load(giftest::Gif(6, 5, {FrameSpec{}})));
    EXPECT_TRUE(picture_.IsGifData());
    EXPECT_FALSE(picture_.IsAnimation());
    EXPECT_EQ(picture_.GetAnimationFrameCount(), 0);
    EXPECT_EQ(window_.size(), QSize(6, 5)) << "the window takes the picture's size";
    EXPECT_TRUE(picture_.Draw());
    EXPECT_FALSE(picture_.IsAnimating()) << "no animation for one frame";
    EXPECT_EQ(picture_.PendingDelayMs(), -1);
    EXPECT_EQ(At(1, 1), kRed);
}

TEST_F(PictureExTest, OtherVersionGoesToTheStillLoader) {
    EXPECT_FALSE(Load(giftest::Gif(4, 4, {FrameSpec{}, FrameSpec{}}, true, "88a")))
        << "the still loader does not read it";
    EXPECT_FALSE(picture_.IsGifData());
    EXPECT_EQ(picture_.GetAnimationFrameCount(), 0);
    // A picture of another format loads as a still picture.
    QImage png(3, 2, QImage::Format_RGB32);
    png.fill(kBlue);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    png.save(&buffer, "PNG");
    ASSERT_TRUE(picture_.Load(bytes.constData(), static_cast<DWORD>(bytes.size())));
    EXPECT_FALSE(picture_.IsGifData());
    EXPECT_EQ(picture_.GetPictureSize(), QSize(3, 2));
    EXPECT_TRUE(picture_.Draw());
    EXPECT_EQ(At(2, 1), kBlue);
    EXPECT_FALSE(picture_.Draw() && picture_.IsAnimating());
}

TEST_F(PictureExTest, FrameDelays) {
    struct Case {
        bool control;
        int delay;
        int ms;
        const char* why;
    } cases[] = {
        {true, 0, 100, "0 stretched"}, {true, 4, 100, "4 stretched"}, {true, 5, 50, "5 hundredths"},
        {true, 120, 1200, "long"},    {false, 0, 100, "no graphic control extension"},
    };
    for (const Case& c : cases) {
        FrameSpec f;
        f.control = c.control;
        f.delay = c.delay;
        ASSERT_TRUE(Load(giftest::Gif(4, 4, {f, FrameSpec{}}))) << c.why;
        ASSERT_EQ(picture_.GetAnimationFrameCount(), 2) << c.why;
        EXPECT_EQ(CPictureEx::FrameDelayMs(picture_.Frames()[0]), c.ms) << c.why;
        ASSERT_TRUE(picture_.Draw());
        EXPECT_TRUE(picture_.IsAnimating());
        EXPECT_EQ(picture_.PendingDelayMs(), c.ms) << c.why;
        picture_.Stop();
    }
}

TEST_F(PictureExTest, DisposalAndTheWrap) {
    // Frame 0 fills 6x6 green; frame 1 (disposal 3) paints a red square over part of it; frame 2
    // a blue one outside frame 0's area.
    FrameSpec base;
    base.w = base.h = 6;
    base.color = 2;
    FrameSpec restore;
    restore.x = restore.y = 1, restore.w = restore.h = 2, restore.disposal = 3, restore.color = 1;
    FrameSpec corner;
    corner.x = corner.y = 6, corner.w = corner.h = 2, corner.color = 3;
    ASSERT_TRUE(Load(giftest::Gif(8, 8, {base, restore, corner})));
    EXPECT_EQ(Background().rgb(), window_.palette().color(QPalette::Button).rgb()) << "button face unless set";
    picture_.SetBackgroundColor(0x00FFFF);  // yellow
    ASSERT_TRUE(picture_.Draw());
    EXPECT_EQ(At(1, 1), kGreen);
    picture_.NextFrame();
    EXPECT_EQ(At(1, 1), kRed);
    EXPECT_EQ(At(3, 3), kGreen) << "outside the frame";
    picture_.NextFrame();
    EXPECT_EQ(At(1, 1), kGreen) << "disposal 3 restored exactly the area under the frame";
    EXPECT_EQ(At(2, 2), kGreen);
    EXPECT_EQ(At(6, 6), kBlue);
    picture_.NextFrame();
    // After the last frame the canvas was cleared to the background before frame 0 was drawn.
    EXPECT_EQ(picture_.CurrentFrame(), 0);
    EXPECT_EQ(At(6, 6), QColor(255, 255, 0));
    EXPECT_EQ(At(1, 1), kGreen);
}

TEST_F(PictureExTest, DisposalTwoPaintsTheBackground) {
    FrameSpec base;
    base.w = base.h = 8;
    base.color = 2;
    FrameSpec clear;
    clear.x = clear.y = 2, clear.w = clear.h = 2, clear.disposal = 2, clear.color = 3;
    FrameSpec small;
    small.x = small.y = 6, small.w = small.h = 1;
    ASSERT_TRUE(Load(giftest::Gif(8, 8, {base, clear, small})));
    picture_.SetBackgroundColor(0x00FFFF);
    ASSERT_TRUE(picture_.Draw());
    picture_.NextFrame();
    EXPECT_EQ(At(2, 2), kBlue);
    picture_.NextFrame();
    EXPECT_EQ(At(2, 2), QColor(255, 255, 0)) << "the background colour set";
    EXPECT_EQ(At(0, 0), kGreen) << "outside the frame";
}

TEST_F(PictureExTest, StopDuringALongDelayAndTheNextDraw) {
    // Frame 1 paints nothing (its colour is transparent) and clears its area when its minute is up.
    FrameSpec base;
    base.w = base.h = 8;
    base.color = 2;
    FrameSpec clear;
    clear.x = clear.y = 2, clear.w = clear.h = 2, clear.color = 1, clear.transparent = true;
    clear.delay = 6000, clear.disposal = 2;
    ASSERT_TRUE(Load(giftest::Gif(8, 8, {base, clear})));
    picture_.SetBackgroundColor(0x00FFFF);
    ASSERT_TRUE(picture_.Draw());
    picture_.NextFrame();
    ASSERT_EQ(picture_.PendingDelayMs(), 60000);
    EXPECT_EQ(At(2, 2), kGreen) << "the transparent frame left the canvas";
    QElapsedTimer timer;
    timer.start();
    picture_.Stop();
    EXPECT_LT(timer.elapsed(), 1000) << "returns at once";
    EXPECT_FALSE(picture_.IsAnimating());
    EXPECT_EQ(At(2, 2), kGreen) << "no disposal while stopped";
    // Draw first applies the disposal pending for the frame that was showing, then draws it again.
    ASSERT_TRUE(picture_.Draw());
    EXPECT_EQ(picture_.CurrentFrame(), 1);
    EXPECT_EQ(At(2, 2), QColor(255, 255, 0));
    EXPECT_EQ(At(0, 0), kGreen);
    EXPECT_EQ(picture_.PendingDelayMs(), 60000);
    picture_.UnLoad();
    EXPECT_EQ(picture_.GetBackgroundColor(), 0xFFFFFFu);
    EXPECT_FALSE(picture_.Draw()) << "nothing loaded";
}

TEST_F(PictureExTest, TruncatedGifPlaysTheFramesBeforeTheCut) {
    FrameSpec base;
    base.w = base.h = 8;
    FrameSpec second;
    second.color = 3;
    FrameSpec third;
    third.color = 2;
    third.w = third.h = 8;
    Bytes whole = giftest::Gif(8, 8, {base, second, third}, false);
    whole.resize(whole.size() - 20);  // inside the third frame's image data
    ASSERT_TRUE(Load(whole));
    EXPECT_EQ(picture_.GetAnimationFrameCount(), 2);
    ASSERT_TRUE(picture_.Draw());
    picture_.NextFrame();
    EXPECT_EQ(At(1, 1), kBlue);
}

TEST_F(PictureExTest, FrameLargerThanTheScreenIsClipped) {
    FrameSpec huge;
    huge.w = huge.h = 30;
    huge.x = huge.y = 2;
    ASSERT_TRUE(Load(giftest::Gif(6, 6, {FrameSpec{}, huge})));
    ASSERT_TRUE(picture_.Draw());
    picture_.NextFrame();
    EXPECT_EQ(picture_.Canvas().size(), QSize(6, 6));
    EXPECT_EQ(window_.size(), QSize(6, 6));
}

TEST_F(PictureExTest, LoadFromAFileOfADrive) {
    const Bytes gif = giftest::Gif(5, 3, {FrameSpec{}, FrameSpec{}});
    const std::string path = vort::MapPath("C:\\pictures\\anim.gif");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(gif.data()), static_cast<std::streamsize>(gif.size()));
    }
    ASSERT_TRUE(picture_.Load("C:\\pictures\\anim.gif"));
    EXPECT_EQ(picture_.GetAnimationFrameCount(), 2);
    EXPECT_EQ(picture_.GetPictureSize(), QSize(5, 3));
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST_F(PictureExTest, FileAndResourceLoadFailures) {
    EXPECT_FALSE(picture_.Load("C:\\no\\such.gif"));
    EXPECT_FALSE(picture_.Load(static_cast<const void*>(nullptr), 0));
    const Bytes noFrame = giftest::Header(4, 4);
    EXPECT_FALSE(Load(noFrame)) << "a GIF without a frame";
}

class CryptoCtlScreenPicture : public PictureExTest {
protected:
    void SetUp() override {
        if (qgetenv("QT_QPA_PLATFORM") != "xcb") GTEST_SKIP() << "needs a display server";
    }
};

TEST_F(CryptoCtlScreenPicture, PlayingGif) {
    FrameSpec a;
    a.w = a.h = 64, a.color = 1, a.delay = 5;
    FrameSpec b;
    b.x = b.y = 16, b.w = b.h = 32, b.color = 3, b.delay = 5;
    ASSERT_TRUE(Load(giftest::Gif(64, 64, {a, b})));
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    ASSERT_TRUE(picture_.Draw());
    for (int i = 0; i < 10; ++i) QTest::qWait(30);
    ASSERT_TRUE(picture_.IsAnimating());
    // The display server shows the frames once it has painted them: on a loaded machine that may
    // take longer than the animation's first steps.
    QImage image;
    bool notBlank = false;
    QElapsedTimer clock;
    clock.start();
    while (!notBlank && clock.elapsed() < 10000) {
        image = QGuiApplication::primaryScreen()->grabWindow(window_.winId()).toImage();
        for (int y = 0; y < image.height() && !notBlank; ++y)
            for (int x = 0; x < image.width() && !notBlank; ++x) notBlank = image.pixel(x, y) != image.pixel(0, 0);
        if (!notBlank) QTest::qWait(30);
    }
    const std::filesystem::path dir = std::filesystem::path(VORT_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(dir);
    image.save(QString::fromStdString((dir / "cryptoctl-picture.png").string()));
    EXPECT_TRUE(notBlank);
    picture_.Stop();
}

}  // namespace
