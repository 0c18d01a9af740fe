// The two button pictures, as committed and as compiled into the program.

#include <QFile>
#include <QImage>
#include <QRect>
#include <QSet>
#include <QTest>

// Compares each button's PNG on disk with the copy in the program's resources, then checks the raw
// header and chunks, and last the decoded pixels against a drawing given in numbers.
// pictures_data() supplies one row per button, with the arrow's colour and direction, and
// pictures() runs once for each. differOnlyInTheArrow() sets the two embedded pictures against
// each other. The resources have to be registered first, which initTestCase() does through this
// function.
static void initPictures()
{
    // Qt's macro cannot be used inside a namespace, so this call stays out of the unnamed one
    // below.
    Q_INIT_RESOURCE(form1);
}

namespace {

const QRgb white = qRgb(0xFF, 0xFF, 0xFF);
const QRgb black = qRgb(0x00, 0x00, 0x00);
const QRgb yellow = qRgb(0xFF, 0xC9, 0x0E);
const QRgb green = qRgb(0x22, 0xB1, 0x4C);
const QRgb red = qRgb(0xED, 0x1C, 0x24);

// Both corners belong to the rectangle: 29 by 22 pixels here, 9 by 9 for the arrow. They overlap
// in rows 8 and 9, where the folder has just its tab, left of column 16.
const QRect folderArea(QPoint(2, 8), QPoint(30, 29));
const QRect arrowArea(QPoint(22, 1), QPoint(30, 9));

QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The bytes go through quint8 because a signed char of 0x80 or more would fill the higher bits
// with ones. 00 00 00 20 gives 32; at + 3 must lie inside the array.
quint32 be32(const QByteArray& b, int at)
{
    return (quint32(quint8(b[at])) << 24) | (quint32(quint8(b[at + 1])) << 16)
         | (quint32(quint8(b[at + 2])) << 8) | quint32(quint8(b[at + 3]));
}

// Unites one-pixel rectangles into a null one, which stays null when no pixel has any of the
// colours.
QRect boundsOf(const QImage& img, const QSet<QRgb>& colours)
{
    QRect r;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (colours.contains(img.pixel(x, y)))
                r |= QRect(x, y, 1, 1);
    return r;
}

QString file(const char* name)
{
    return QStringLiteral(QUORVANE_PICTURES_DIR "/") + QLatin1String(name);
}

QString resource(const char* key)
{
    return QStringLiteral(":/Quorvane.Form1/") + QLatin1String(key);
}

} // namespace

class PicturesTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pictures_data();
    void pictures();
    void differOnlyInTheArrow();
};

void PicturesTest::initTestCase()
{
    initPictures();
}

void PicturesTest::pictures_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QRgb>("arrow");
    QTest::addColumn<bool>("up");

    QTest::newRow("open") << file("button_Open.png") << resource("button_Open.BackgroundImage") << green << true;
    QTest::newRow("save") << file("buttonSelectSave.png") << resource("buttonSelectSave.BackgroundImage")
                          << red << false;
}

void PicturesTest::pictures()
{
    QFETCH(QString, path);
    QFETCH(QString, key);
    QFETCH(QRgb, arrow);
    QFETCH(bool, up);

    const QByteArray png = bytesOf(path);
    QVERIFY2(!png.isEmpty(), qPrintable(path));
    QCOMPARE(bytesOf(key), png);

    // 32 x 32, 8 bits per channel, colour type 2 (RGB): no palette, no alpha,
    // and no transparency chunk either.
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    QCOMPARE(be32(png, 16), 32u);
    QCOMPARE(be32(png, 20), 32u);
    QCOMPARE(int(quint8(png[24])), 8);
    QCOMPARE(int(quint8(png[25])), 2);
    // A chunk is length, type, data and CRC, so the step is 12 plus the length: IHDR with its 13
    // bytes leads from 8 to 33.
    for (int at = 8; at + 8 <= png.size();) {
        const QByteArray type = png.mid(at + 4, 4);
        QVERIFY2(type != "tRNS" && type != "PLTE", type.constData());
        at += 12 + int(be32(png, at));
    }

    const QImage img = QImage::fromData(png).convertToFormat(QImage::Format_RGB32);
    // Data that does not decode gives a null image, which ends the test here, before any pixel is
    // read.
    QCOMPARE(img.size(), QSize(32, 32));

    QSet<QRgb> used;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            used.insert(img.pixel(x, y));
    // Equal sets mean that each colour occurs and that no blended shade from smoothed edges does.
    QCOMPARE(used, (QSet<QRgb>{white, black, yellow, arrow}));

    QCOMPARE(boundsOf(img, {black, yellow}), folderArea);
    QCOMPARE(boundsOf(img, {arrow}), arrowArea);

    // Head: 1, 3, 5, 7, 9 wide from the point; shaft: 5 wide, 4 rows long;
    // every row centred on column 26.
    const int widths[] = {1, 3, 5, 7, 9, 5, 5, 5, 5};
    for (int i = 0; i < 9; ++i) {
        // The point is in row 1 when the arrow goes up and in row 9 when it goes down.
        const int y = up ? 1 + i : 9 - i;
        for (int x = arrowArea.left(); x <= arrowArea.right(); ++x) {
            // Halving drops the remainder: width 5 gives 2, columns 24 to 28, and width 1 gives
            // column 26 alone.
            const bool inside = qAbs(x - 26) <= widths[i] / 2;
            QCOMPARE(img.pixel(x, y), inside ? arrow : white);
        }
    }

    // The outline closes the folder: yellow never meets the background.
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            if (img.pixel(x, y) != yellow)
                continue;
            // Yellow was found to lie within folderArea, so its neighbours stay inside the 32 by
            // 32 image.
            for (const QPoint d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)})
                QVERIFY(img.pixel(x + d.x(), y + d.y()) != white);
        }
    }

    // The open folder: the tab (rows 8 to 10) sits at the top left, the back
    // panel's top edge runs along row 11, the flap's along row 16 from
    // column 9 to 30, its sides step one column left every two rows down to
    // the bottom edge on row 29.
    QVERIFY(boundsOf(img.copy(0, 8, 32, 3), {black, yellow}).right() < 16);
    QCOMPARE(img.pixel(15, 11), black);
    QCOMPARE(img.pixel(15, 12), yellow);
    for (int x = 9; x <= 30; ++x)
        QCOMPARE(img.pixel(x, 16), black);
    QCOMPARE(img.pixel(8, 16), yellow);
    for (int y = 17; y <= 28; ++y) {
        // Row 17 still has the sides at 9 and 30, row 18 has them at 8 and 29, row 28 at 3 and 24.
        const int left = 9 - (y - 16) / 2;
        const int right = 30 - (y - 16) / 2;
        QCOMPARE(img.pixel(left, y), black);
        QCOMPARE(img.pixel(left + 1, y), yellow);
        QCOMPARE(img.pixel(right, y), black);
        QCOMPARE(img.pixel(right - 1, y), yellow);
        QCOMPARE(img.pixel(right + 1, y), white);
    }
    for (int x = 2; x <= 30 - (29 - 16) / 2; ++x)
        QCOMPARE(img.pixel(x, 29), black);
}

void PicturesTest::differOnlyInTheArrow()
{
    const QImage open = QImage(resource("button_Open.BackgroundImage")).convertToFormat(QImage::Format_RGB32);
    const QImage save = QImage(resource("buttonSelectSave.BackgroundImage")).convertToFormat(QImage::Format_RGB32);
    QCOMPARE(open.size(), QSize(32, 32));
    QCOMPARE(save.size(), QSize(32, 32));
    QRect differ;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if (open.pixel(x, y) != save.pixel(x, y))
                differ |= QRect(x, y, 1, 1);
    QVERIFY(arrowArea.contains(differ));
    QVERIFY(!differ.isEmpty());
}

QTEST_MAIN(PicturesTest)
#include "tst_window_pictures.moc"
