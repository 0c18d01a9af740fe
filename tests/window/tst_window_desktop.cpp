// How the window is known to the desktop, and the file it can start with.

#include "desktop.h"
#include "form1.h"
#include "windowtest.h"

#include <QGuiApplication>
#include <QIcon>
#include <QLineEdit>
#include <QTest>

class DesktopTest : public QObject
{
    Q_OBJECT

private slots:
    void namedAfterItsMenuEntry();
    void startsWithTheFileItWasGiven();
};

void DesktopTest::namedAfterItsMenuEntry()
{
    Quorvane::nameForDesktop();
    Quorvane::iconForDesktop();
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("org.quorvane.Quorvane"));
    // The X window class is the application's name: the entry's name again.
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("org.quorvane.Quorvane"));

    const QIcon icon = QGuiApplication::windowIcon();
    QVERIFY(!icon.isNull());
    for (int size : {16, 22, 24, 32, 48, 64, 128})
        QVERIFY2(icon.availableSizes().contains(QSize(size, size)), qPrintable(QString::number(size)));
    // The menu's own picture: the yellow folder, not a blank square.
    const QImage picture = icon.pixmap(QSize(48, 48)).toImage();
    QVERIFY(picture.pixelColor(24, 36).red() > 200 && picture.pixelColor(24, 36).blue() < 100);

    Quorvane::Form1 form;
    QVERIFY(!form.windowIcon().isNull());
}

void DesktopTest::startsWithTheFileItWasGiven()
{
    Quorvane::Form1 form;
    form.setOldFileName(QStringLiteral("/media/card/Pokémon Gold.srm"));
    QCOMPARE(part<QLineEdit>(form, "textBoxOpen")->text(), QStringLiteral("/media/card/Pokémon Gold.srm"));
    QCOMPARE(part<QLineEdit>(form, "textBoxSave")->text(), QString());
}

QTEST_MAIN(DesktopTest)
#include "tst_window_desktop.moc"
