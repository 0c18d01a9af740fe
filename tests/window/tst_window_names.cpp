// Names that are not UTF-8: the field shows them as best it can, and the
// file converted is the one named, by its own bytes, or none at all.

#include "form1.h"
#include "windowtest.h"

#include <QApplication>
#include <QByteArray>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

// This must not begin with "RTN5", or an untouched file would pass for a converted one.
const QByteArray plain("plain save bytes, not a container");

// The path goes to the system as raw bytes. QFile takes a QString, which cannot carry a name that
// is not valid UTF-8. A short write counts as failure, and the descriptor is closed in that case
// too.
bool put(const QByteArray& path)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    const bool whole = ::write(fd, plain.constData(), size_t(plain.size())) == plain.size();
    return ::close(fd) == 0 && whole;
}

// A file that cannot be opened gives "(missing)", which is neither the plain bytes nor a
// container, so the checks on either fail.
QByteArray get(const QByteArray& path)
{
    QByteArray bytes;
    const int fd = ::open(path.constData(), O_RDONLY);
    if (fd < 0)
        return "(missing)";
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        bytes.append(chunk, n);
    ::close(fd);
    return bytes;
}

// Only the four leading bytes are looked at; whether the rest was converted properly is not tested
// here.
bool isContainer(const QByteArray& bytes)
{
    return bytes.startsWith("RTN5");
}

} // namespace

class NamesTest : public QObject
{
    Q_OBJECT

private slots:
    void theNamedFileIsConverted_data();
    void theNamedFileIsConverted();
    void aTextThatMayStandForOtherBytesIsRefused();
};

void NamesTest::theNamedFileIsConverted_data()
{
    QTest::addColumn<QByteArray>("name");     // of the file to convert
    QTest::addColumn<QByteArray>("lookalike"); // shown alike, valid UTF-8; empty: none
    QTest::addColumn<bool>("dropped");        // else given as on the command line

    // Neither 0xFF nor 0xFE can occur in UTF-8, so each is shown as one U+FFFD. That gives the
    // same text as the valid name below, though the two are different files.
    const QByteArray invalid("inv\xff\xfe.srm");
    const QByteArray shownAlike("inv\xef\xbf\xbd\xef\xbf\xbd.srm");  // U+FFFD twice
    const QByteArray latin1("Pok\xe9mon.srm");
    for (const bool dropped : {false, true}) {
        const char* how = dropped ? "dropped" : "command line";
        QTest::addRow("%s, beside the name it shows as", how) << invalid << shownAlike << dropped;
        QTest::addRow("%s, alone", how) << latin1 << QByteArray() << dropped;
        // Here the roles are swapped: the name really contains U+FFFD, and the file with the
        // invalid bytes must stay as it was.
        QTest::addRow("%s, the look-alike itself", how) << shownAlike << invalid << dropped;
    }
}

void NamesTest::theNamedFileIsConverted()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, lookalike);
    QFETCH(bool, dropped);

    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QByteArray dir = QFile::encodeName(scratch.path()) + '/';
    QVERIFY(put(dir + name));
    if (!lookalike.isEmpty())
        QVERIFY(put(dir + lookalike));

    MessageCatcher catcher;
    Quorvane::Form1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    if (dropped) {
        QMimeData data;
        // Percent-encoding carries the exact bytes: 0xFF travels as %FF, where a QString would
        // already have replaced it. Slashes are left alone so the path keeps its parts.
        data.setUrls({QUrl::fromEncoded("file://" + (dir + name).toPercentEncoding("/"))});
        const QPoint at = form.rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&form, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&form, &drop);
    } else {
        form.setOldFileName(dir + name);
    }
    QVERIFY(!part<QLineEdit>(form, "textBoxOpen")->text().isEmpty());
    // "New file name" is still empty, so the result is expected in the named file itself.
    QTest::mouseClick(part<QPushButton>(form, "buttonWriteToRetron"), Qt::LeftButton);

    // Both files are read before any check, since a failing check returns at once and would leave
    // them behind. Without a look-alike the second path is the folder: it opens but cannot be
    // read, giving empty bytes that are not compared.
    const QByteArray converted = get(dir + name), other = get(dir + lookalike);
    // QTemporaryDir removes only names it can spell.
    ::unlink((dir + name).constData());
    if (!lookalike.isEmpty())
        ::unlink((dir + lookalike).constData());
    QCOMPARE(catcher.texts, QStringList());
    QVERIFY2(isContainer(converted), "the named file was not converted");
    if (!lookalike.isEmpty())
        QCOMPARE(other, plain);
}

// Picked or typed, a text with U+FFFD may stand for bytes it cannot show.
void NamesTest::aTextThatMayStandForOtherBytesIsRefused()
{
    QTemporaryDir scratch;
    QVERIFY(scratch.isValid());
    const QByteArray dir = QFile::encodeName(scratch.path()) + '/';
    const QByteArray invalid = dir + "inv\xff\xfe.srm";
    const QByteArray shownAlike = dir + "inv\xef\xbf\xbd\xef\xbf\xbd.srm";
    QVERIFY(put(invalid) && put(shownAlike));

    Quorvane::Form1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Both files decode to this same text, so the text alone cannot say which one is meant.
    const QString text = QFile::decodeName(invalid);
    struct Case {
        QString typed;
        bool fromCommandLine;  // the name given first, then edited
    };
    // The first case runs before the form has been given any bytes. In the second the exact bytes
    // are given, but the added "x" means the text no longer stands for them, so they must not be
    // used.
    const Case cases[] = {{text, false}, {text + QStringLiteral("x"), true}};
    QStringList told;
    QByteArray left, alike;
    for (const Case& c : cases) {
        MessageCatcher catcher;
        if (c.fromCommandLine)
            form.setOldFileName(invalid);
        part<QLineEdit>(form, "textBoxOpen")->setText(c.typed);
        QTest::mouseClick(part<QPushButton>(form, "buttonWriteToRetron"), Qt::LeftButton);
        told << catcher.texts;
    }
    left = get(invalid);
    alike = get(shownAlike);
    ::unlink(invalid.constData());
    ::unlink(shownAlike.constData());
    const QString why = QStringLiteral(": this name holds a character that cannot be passed on exactly; nothing done");
    // Exactly one message for each case, in order, each quoting the text as it stood in the field.
    QCOMPARE(told, (QStringList{text + why, text + QStringLiteral("x") + why}));
    // A refusal must leave both candidates alone, not just the one that was meant.
    QCOMPARE(left, plain);
    QCOMPARE(alike, plain);
}

QTEST_MAIN(NamesTest)
#include "tst_window_names.moc"
