#include "form1.h"
#include "windowtest.h"

#include <QApplication>
#include <QFileDialog>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionFrame>
#include <QTest>

#include <cmath>

namespace {

// The window as drawn, in pixels of a 6 x 13 font.
constexpr int drawnWidth = 430;
constexpr int drawnHeight = 145;

// The room a conversion button keeps on each side of its text, in those pixels.
constexpr int textMargin = 8;

// One pixel of the drawing on this window, across and down: the window's own
// size says how far it was scaled, however the font was measured.
struct Unit {
    double x;
    double y;
};

Unit unitOf(const QWidget& form)
{
    return {form.width() / double(drawnWidth), form.height() / double(drawnHeight)};
}

// Each place and size is rounded on its own, so the drawing scaled is met to
// within a pixel.
bool within1(int got, double want)
{
    return std::abs(got - want) <= 1.0;
}

QString off(const QRect& got, const QRect& drawn, const Unit& u)
{
    return QStringLiteral("(%1,%2 %3x%4) for the drawing's (%5,%6 %7x%8) at %9 x %10")
        .arg(got.x()).arg(got.y()).arg(got.width()).arg(got.height())
        .arg(drawn.x()).arg(drawn.y()).arg(drawn.width()).arg(drawn.height())
        .arg(u.x).arg(u.y);
}

bool near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) <= 8 && std::abs(qGreen(a) - qGreen(b)) <= 8
        && std::abs(qBlue(a) - qBlue(b)) <= 8;
}

// The fonts the window is laid out under: the default one, and a person's
// larger choice, which every place and size must follow.
const QList<QPair<const char*, double>> fonts = {
    {"default font", 1.0}, {"font half as large again", 1.5}, {"font twice as large", 2.0}};

} // namespace

class LayoutTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void frameIsFixed();
    void frameFollowsTheFont();
    void controls_data();
    void controls();
    void textsFitTheirControls_data();
    void textsFitTheirControls();
    void controlsStayApart_data();
    void controlsStayApart();
    void pictureButtonsShowTheirPictureWhole_data();
    void pictureButtonsShowTheirPictureWhole();
    void startFocusAndTabCycle();

private:
    void useFont(double factor);
    QFont defaultFont;
};

void LayoutTest::initTestCase()
{
    // Without a real font Qt measures some fallback and every size below is moot.
    QVERIFY(!QFontInfo(QApplication::font()).family().isEmpty());
    defaultFont = QApplication::font();
}

void LayoutTest::cleanup()
{
    QApplication::setFont(defaultFont);
}

// The windows made after this are laid out for the default font times factor.
void LayoutTest::useFont(double factor)
{
    QFont font = defaultFont;
    font.setPixelSize(int(std::lround(QFontInfo(defaultFont).pixelSize() * factor)));
    QApplication::setFont(font);
}

void LayoutTest::frameIsFixed()
{
    Quorvane::Form1 form;
    const QSize fixed = form.size();

    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Retron 5 Quorvane"));
    QVERIFY(form.isWindow());
    QCOMPARE(form.minimumSize(), fixed);
    QCOMPARE(form.maximumSize(), fixed);
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(form.windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(form.windowIcon().isNull());
    QVERIFY(form.acceptDrops());

    // The measure the layout was drawn for is known on the default font here.
    const QFontInfo info(form.font());
    if (info.family() == QLatin1String("DejaVu Sans") && info.pixelSize() == 12)
        QCOMPARE(fixed, QSize(502, 156));

    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(800, 600);
    QCOMPARE(form.size(), fixed);
}

void LayoutTest::frameFollowsTheFont()
{
    const QSize normal = Quorvane::Form1().size();
    useFont(2.0);
    const QSize large = Quorvane::Form1().size();
    useFont(0.75);
    const QSize small = Quorvane::Form1().size();

    auto sizes = [&](const QSize& s) {
        return QStringLiteral("%1x%2 where the default font gives %3x%4")
            .arg(s.width()).arg(s.height()).arg(normal.width()).arg(normal.height());
    };
    // A font's letters do not widen exactly as its size grows, so only
    // roughly twice and smaller.
    QVERIFY2(large.width() > normal.width() * 3 / 2 && large.height() > normal.height() * 3 / 2,
             qPrintable(sizes(large)));
    QVERIFY2(small.width() < normal.width() && small.height() < normal.height(), qPrintable(sizes(small)));
}

void LayoutTest::controls_data()
{
    QTest::addColumn<double>("font");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("drawn");
    QTest::addColumn<QString>("text");

    for (const auto& [fontName, factor] : fonts) {
        auto row = [&, fontName = fontName, factor = factor](const char* name) -> QTestData& {
            return QTest::addRow("%s, %s", name, fontName) << factor << QString::fromLatin1(name);
        };
        row("labelOpen") << "QLabel" << QRect(12, 9, 68, 13) << "Old file name";
        row("textBoxOpen") << "QLineEdit" << QRect(12, 25, 380, 20) << "";
        row("button_Open") << "QPushButton" << QRect(398, 25, 20, 20) << "";
        row("labelSave") << "QLabel" << QRect(12, 62, 218, 13) << "New file name (leave empty when writing file)";
        row("textBoxSave") << "QLineEdit" << QRect(12, 79, 380, 20) << "";
        row("buttonSelectSave") << "QPushButton" << QRect(398, 79, 20, 20) << "";
        row("buttonWriteToRetron") << "QPushButton" << QRect(12, 114, 122, 23) << "Write as Retron 5 file";
        row("buttonReadFromRetron") << "QPushButton" << QRect(270, 114, 122, 23) << "Read from Retron5 file";
    }
}

void LayoutTest::controls()
{
    QFETCH(double, font);
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QRect, drawn);
    QFETCH(QString, text);

    useFont(font);
    Quorvane::Form1 form;
    const Unit u = unitOf(form);
    QWidget* w = part<QWidget>(form, name.toLatin1().constData());
    QVERIFY2(w, "no control of that name");
    QCOMPARE(w->parentWidget(), &form);
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), kind);
    const QRect got = w->geometry();
    const QString why = off(got, drawn, u);
    auto* button = qobject_cast<QPushButton*>(w);
    if (button && !text.isEmpty()) {
        // Only a conversion button may differ from the drawing, where its text
        // needs it: wider, on its free side only (the read button ends under
        // the fields, so it grows leftwards), and no wider than its text and
        // margins need.
        const bool growsLeft = name == "buttonReadFromRetron";
        QVERIFY2(within1(got.y(), drawn.y() * u.y) && within1(got.height(), drawn.height() * u.y), qPrintable(why));
        QVERIFY2(got.width() + 1 >= drawn.width() * u.x, qPrintable(why));
        if (growsLeft)
            QVERIFY2(within1(got.x() + got.width(), (drawn.x() + drawn.width()) * u.x), qPrintable(why));
        else
            QVERIFY2(within1(got.x(), drawn.x() * u.x), qPrintable(why));
        const int needed = button->fontMetrics().horizontalAdvance(text) + 2 * int(std::ceil(textMargin * u.x));
        QVERIFY2(got.width() <= std::max(needed, int(std::lround(drawn.width() * u.x))) + 1, qPrintable(why));
        QCOMPARE(button->text(), text);
        QVERIFY(!button->isFlat());
        QVERIFY(button->focusPolicy() & Qt::TabFocus);
        return;
    }
    QVERIFY2(within1(got.x(), drawn.x() * u.x) && within1(got.y(), drawn.y() * u.y), qPrintable(why));

    if (auto* label = qobject_cast<QLabel*>(w)) {
        // Captions size themselves to their text.
        QCOMPARE(label->text(), text);
        QCOMPARE(label->size(), label->sizeHint());
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
    } else if (auto* field = qobject_cast<QLineEdit*>(w)) {
        QVERIFY2(within1(got.width(), drawn.width() * u.x) && within1(got.height(), drawn.height() * u.y),
                 qPrintable(why));
        QVERIFY(field->text().isEmpty());
        QVERIFY(!field->isReadOnly());
        QCOMPARE(field->echoMode(), QLineEdit::Normal);
        QVERIFY2(!field->acceptDrops(), "a field taking drops keeps them from the window");
    } else {
        QVERIFY(button);
        QVERIFY2(within1(got.width(), drawn.width() * u.x) && within1(got.height(), drawn.height() * u.y),
                 qPrintable(why));
        QCOMPARE(button->text(), text);
        QCOMPARE(button->isFlat(), text.isEmpty());
        QVERIFY(button->focusPolicy() & Qt::TabFocus);
    }
}

void LayoutTest::textsFitTheirControls_data()
{
    QTest::addColumn<double>("font");
    for (const auto& [fontName, factor] : fonts)
        QTest::newRow(fontName) << factor;
}

void LayoutTest::textsFitTheirControls()
{
    QFETCH(double, font);
    useFont(font);
    Quorvane::Form1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QFontMetrics fm(form.font());
    const Unit u = unitOf(form);

    const auto labels = form.findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
    QCOMPARE(labels.size(), 2);
    for (QLabel* label : labels) {
        const QRect room = label->contentsRect();
        QVERIFY2(room.width() >= fm.horizontalAdvance(label->text()), qPrintable(label->text()));
        QVERIFY2(room.height() >= fm.height(), qPrintable(label->text()));
    }

    for (const char* name : {"buttonWriteToRetron", "buttonReadFromRetron"}) {
        auto* button = part<QPushButton>(form, name);
        QVERIFY(button);
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QRect room = button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button);
        QVERIFY2(room.width() >= fm.horizontalAdvance(button->text()), name);
        QVERIFY2(room.height() >= fm.height(), name);
        // And a margin between the text and the button's edges, on both sides.
        QVERIFY2(button->width() - fm.horizontalAdvance(button->text()) + 1 >= 2 * textMargin * u.x, name);
    }
    // Grown or not, the write button starts at the fields' left end and the
    // read button still ends under their right end.
    auto* write = part<QPushButton>(form, "buttonWriteToRetron");
    auto* read = part<QPushButton>(form, "buttonReadFromRetron");
    auto* open = part<QLineEdit>(form, "textBoxOpen");
    QVERIFY(write && read && open);
    QCOMPARE(write->geometry().left(), open->geometry().left());
    QVERIFY2(std::abs(read->geometry().right() - open->geometry().right()) <= 1,
             qPrintable(QStringLiteral("%1 / %2").arg(read->geometry().right()).arg(open->geometry().right())));

    for (const char* name : {"textBoxOpen", "textBoxSave"}) {
        auto* field = part<QLineEdit>(form, name);
        QVERIFY(field);
        QVERIFY2(field->height() >= field->minimumSizeHint().height(),
                 qPrintable(QStringLiteral("%1: %2 of %3 pixels")
                                .arg(QLatin1String(name)).arg(field->height()).arg(field->minimumSizeHint().height())));
    }
}

void LayoutTest::controlsStayApart_data()
{
    textsFitTheirControls_data();
}

void LayoutTest::controlsStayApart()
{
    QFETCH(double, font);
    useFont(font);
    Quorvane::Form1 form;
    const QRect client = form.rect();
    const auto controls = form.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    QList<QWidget*> shown;
    for (QWidget* w : controls) {
        if (!w->isWindow())
            shown << w;
    }
    QCOMPARE(shown.size(), 8);
    for (int i = 0; i < shown.size(); ++i) {
        QVERIFY2(client.contains(shown[i]->geometry()), qPrintable(shown[i]->objectName()));
        for (int j = i + 1; j < shown.size(); ++j) {
            QVERIFY2(!shown[i]->geometry().intersects(shown[j]->geometry()),
                     qPrintable(shown[i]->objectName() + " / " + shown[j]->objectName()));
        }
    }
}

void LayoutTest::pictureButtonsShowTheirPictureWhole_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRgb>("arrow");

    QTest::newRow("button_Open") << "button_Open" << qRgb(0x22, 0xB1, 0x4C);
    QTest::newRow("buttonSelectSave") << "buttonSelectSave" << qRgb(0xED, 0x1C, 0x24);
}

void LayoutTest::pictureButtonsShowTheirPictureWhole()
{
    QFETCH(QString, name);
    QFETCH(QRgb, arrow);

    Quorvane::Form1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* button = part<QPushButton>(form, name.toLatin1().constData());
    QVERIFY(button);
    const QImage shot = button->grab().toImage().scaled(button->size());

    // Sample the picture's own places, mapped from 32 x 32 onto the button:
    // its white corners reach the button's corners, and folder and arrow
    // sit where they sit in the picture.
    auto at = [&](double px, double py) {
        return shot.pixel(int((px + 0.5) * shot.width() / 32), int((py + 0.5) * shot.height() / 32));
    };
    const QRgb white = qRgb(0xFF, 0xFF, 0xFF);
    QVERIFY(near(at(0, 0), white));
    QVERIFY(near(at(31, 31), white));
    QVERIFY(near(at(0, 31), white));
    QVERIFY(near(at(14, 23), qRgb(0xFF, 0xC9, 0x0E)));
    QVERIFY(near(at(26, 6), arrow));
}

void LayoutTest::startFocusAndTabCycle()
{
    Quorvane::Form1 form;
    form.show();
    QApplication::setActiveWindow(&form);
    QVERIFY(QTest::qWaitForWindowActive(&form));
    QCOMPARE(QApplication::focusWidget(), part<QWidget>(form, "textBoxOpen"));

    const char* cycle[] = {"button_Open", "textBoxSave", "buttonSelectSave",
                           "buttonWriteToRetron", "buttonReadFromRetron", "textBoxOpen"};
    for (const char* name : cycle) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QString::fromLatin1(name));
    }
    // And back the other way.
    for (int i = 4; i >= 0; --i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget()->objectName(), QString::fromLatin1(cycle[i]));
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("textBoxOpen"));
}

QTEST_MAIN(LayoutTest)
#include "tst_window_layout.moc"
