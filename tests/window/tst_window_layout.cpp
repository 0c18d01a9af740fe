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

// The layout as drawn for a 6 x 13 font, scaled here on its own terms.
struct Scale {
    double x;
    double y;
};

Scale measure(const QFont& font)
{
    const QFontMetrics fm(font);
    const QString letters = QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    return {std::lround(fm.horizontalAdvance(letters) / 52.0) / 6.0, fm.height() / 13.0};
}

int sx(const Scale& s, int v) { return int(std::lround(v * s.x)); }
int sy(const Scale& s, int v) { return int(std::lround(v * s.y)); }

// The room a conversion button keeps on each side of its text, for a 6 x 13 font.
constexpr int textMargin = 8;

// Where a conversion button is: as drawn, or wider where its text and margins
// need it, grown on its free side (the read button ends under the fields).
QRect conversionButton(const Scale& s, const QRect& drawn, int textWidth, bool growsLeft)
{
    QRect r(sx(s, drawn.x()), sy(s, drawn.y()), sx(s, drawn.width()), sy(s, drawn.height()));
    const int needed = textWidth + 2 * sx(s, textMargin);
    if (needed > r.width()) {
        if (growsLeft)
            r.setLeft(r.right() + 1 - needed);
        else
            r.setWidth(needed);
    }
    return r;
}

bool near(QRgb a, QRgb b)
{
    return std::abs(qRed(a) - qRed(b)) <= 8 && std::abs(qGreen(a) - qGreen(b)) <= 8
        && std::abs(qBlue(a) - qBlue(b)) <= 8;
}

} // namespace

class LayoutTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void frameIsFixed();
    void controls_data();
    void controls();
    void textsFitTheirControls();
    void controlsStayApart();
    void pictureButtonsShowTheirPictureWhole_data();
    void pictureButtonsShowTheirPictureWhole();
    void startFocusAndTabCycle();
};

void LayoutTest::initTestCase()
{
    // Without a real font Qt measures some fallback and every size below is moot.
    QVERIFY(!QFontInfo(QApplication::font()).family().isEmpty());
}

void LayoutTest::frameIsFixed()
{
    Quorvane::Form1 form;
    const Scale s = measure(form.font());
    const QSize expected(sx(s, 430), sy(s, 145));

    QCOMPARE(form.objectName(), QStringLiteral("Form1"));
    QCOMPARE(form.windowTitle(), QStringLiteral("Retron 5 Quorvane"));
    QVERIFY(form.isWindow());
    QCOMPARE(form.size(), expected);
    QCOMPARE(form.minimumSize(), expected);
    QCOMPARE(form.maximumSize(), expected);
    QVERIFY(!(form.windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(form.windowFlags() & Qt::WindowMinimizeButtonHint);
    QVERIFY(form.windowFlags() & Qt::WindowCloseButtonHint);
    QVERIFY(form.windowIcon().isNull());
    QVERIFY(form.acceptDrops());

    // The measure the layout was drawn for is known on the default font here.
    const QFontInfo info(form.font());
    if (info.family() == QLatin1String("DejaVu Sans") && info.pixelSize() == 12)
        QCOMPARE(expected, QSize(502, 156));

    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.resize(800, 600);
    QCOMPARE(form.size(), expected);
}

void LayoutTest::controls_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QRect>("drawn");
    QTest::addColumn<QString>("text");

    QTest::newRow("labelOpen") << "labelOpen" << "QLabel" << QRect(12, 9, 68, 13) << "Old file name";
    QTest::newRow("textBoxOpen") << "textBoxOpen" << "QLineEdit" << QRect(12, 25, 380, 20) << "";
    QTest::newRow("button_Open") << "button_Open" << "QPushButton" << QRect(398, 25, 20, 20) << "";
    QTest::newRow("labelSave") << "labelSave" << "QLabel" << QRect(12, 62, 218, 13)
                               << "New file name (leave empty when writing file)";
    QTest::newRow("textBoxSave") << "textBoxSave" << "QLineEdit" << QRect(12, 79, 380, 20) << "";
    QTest::newRow("buttonSelectSave") << "buttonSelectSave" << "QPushButton" << QRect(398, 79, 20, 20) << "";
    QTest::newRow("buttonWriteToRetron") << "buttonWriteToRetron" << "QPushButton"
                                         << QRect(12, 114, 122, 23) << "Write as Retron 5 file";
    QTest::newRow("buttonReadFromRetron") << "buttonReadFromRetron" << "QPushButton"
                                          << QRect(270, 114, 122, 23) << "Read from Retron5 file";
}

void LayoutTest::controls()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QRect, drawn);
    QFETCH(QString, text);

    Quorvane::Form1 form;
    const Scale s = measure(form.font());
    QWidget* w = part<QWidget>(form, name.toLatin1().constData());
    QVERIFY2(w, "no control of that name");
    QCOMPARE(w->parentWidget(), &form);
    QCOMPARE(QString::fromLatin1(w->metaObject()->className()), kind);
    auto* button = qobject_cast<QPushButton*>(w);
    if (button && !text.isEmpty()) {
        // Only a conversion button may differ from the drawing, where its text needs it.
        const int textWidth = button->fontMetrics().horizontalAdvance(text);
        QCOMPARE(button->geometry(), conversionButton(s, drawn, textWidth, name == "buttonReadFromRetron"));
        QCOMPARE(button->text(), text);
        QVERIFY(!button->isFlat());
        QVERIFY(button->focusPolicy() & Qt::TabFocus);
        return;
    }
    QCOMPARE(w->pos(), QPoint(sx(s, drawn.x()), sy(s, drawn.y())));

    if (auto* label = qobject_cast<QLabel*>(w)) {
        // Captions size themselves to their text.
        QCOMPARE(label->text(), text);
        QCOMPARE(label->size(), label->sizeHint());
        QCOMPARE(label->focusPolicy(), Qt::NoFocus);
    } else if (auto* field = qobject_cast<QLineEdit*>(w)) {
        QCOMPARE(field->size(), QSize(sx(s, drawn.width()), sy(s, drawn.height())));
        QVERIFY(field->text().isEmpty());
        QVERIFY(!field->isReadOnly());
        QCOMPARE(field->echoMode(), QLineEdit::Normal);
        QVERIFY2(!field->acceptDrops(), "a field taking drops keeps them from the window");
    } else {
        QVERIFY(button);
        QCOMPARE(button->size(), QSize(sx(s, drawn.width()), sy(s, drawn.height())));
        QCOMPARE(button->text(), text);
        QCOMPARE(button->isFlat(), text.isEmpty());
        QVERIFY(button->focusPolicy() & Qt::TabFocus);
    }
}

void LayoutTest::textsFitTheirControls()
{
    Quorvane::Form1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    const QFontMetrics fm(form.font());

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
        const Scale s = measure(form.font());
        QVERIFY2(button->width() - fm.horizontalAdvance(button->text()) >= 2 * sx(s, textMargin), name);
    }
    // Grown or not, the read button still ends under the fields' right end.
    auto* read = part<QPushButton>(form, "buttonReadFromRetron");
    QVERIFY(read);
    const Scale s = measure(form.font());
    QCOMPARE(read->geometry().right(), sx(s, 270) + sx(s, 122) - 1);

    for (const char* name : {"textBoxOpen", "textBoxSave"}) {
        auto* field = part<QLineEdit>(form, name);
        QVERIFY(field);
        QVERIFY2(field->height() >= field->minimumSizeHint().height(), name);
    }
}

void LayoutTest::controlsStayApart()
{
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
