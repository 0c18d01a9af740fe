// Dropping onto the window, wherever it lands, fills "Old file name" only.

#include "form1.h"
#include "windowtest.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

namespace {

// What a drag over `target` and its release do, told the way Qt tells them.
struct DragOutcome {
    // This is the target's answer to the drag entering it; what becomes of the drop itself is not
    // recorded here, so callers check that by the window's fields.
    bool entered = false;
    Qt::DropAction action = Qt::IgnoreAction;
};

// Both events are sent synchronously, so when this returns they have been handled and the caller
// can read the fields at once. Sending them through QApplication matters: a child that takes no
// drops passes the drag up to its parents, as it would with a real mouse.
DragOutcome dragAndDrop(QWidget* target, const QMimeData& data, Qt::DropActions offered,
                        Qt::KeyboardModifiers keys, bool dropAnyway = false)
{
    DragOutcome outcome;
    // The centre is in the target's own coordinates, which is what an event sent to that widget
    // expects.
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, offered, &data, Qt::LeftButton, keys);
    QApplication::sendEvent(target, &enter);
    outcome.entered = enter.isAccepted();
    // The event begins with an action Qt proposes from the offered ones and the keys held, so a
    // handler that merely accepts leaves that proposal standing here.
    outcome.action = enter.dropAction();
    // A real drag that is refused on entering gets no drop, and dropAnyway sends one regardless.
    if (outcome.entered || dropAnyway) {
        QDropEvent drop(QPointF(at), offered, &data, Qt::LeftButton, keys);
        QApplication::sendEvent(target, &drop);
    }
    return outcome;
}

} // namespace

// Qt Test runs each _data slot first, then the slot of the same name once for each row. Every row
// makes its own window, so no text carries over from one row to the next.
class DropsTest : public QObject
{
    Q_OBJECT

private slots:
    void drops_data();
    void drops();
    void refusedDataChangesNothing_data();
    void refusedDataChangesNothing();
};

void DropsTest::drops_data()
{
    QTest::addColumn<QString>("over");
    QTest::addColumn<QStringList>("urls");  // "@name": a file in a scratch folder
    QTest::addColumn<QString>("expected");  // empty: "Old file name" keeps its text
    QTest::addColumn<bool>("withText");     // file managers send the names as text too

    const QStringList one = {"@a.srm"};
    const QStringList three = {"@a.srm", "@b.srm", "@c.srm"};
    QTest::newRow("one file on the window") << "Form1" << one << "@a.srm" << false;
    QTest::newRow("one file on Old file name") << "textBoxOpen" << one << "@a.srm" << false;
    QTest::newRow("one file on the other field") << "textBoxSave" << one << "@a.srm" << false;
    QTest::newRow("one file on a button") << "buttonWriteToRetron" << one << "@a.srm" << false;
    QTest::newRow("one file on a picture button") << "buttonSelectSave" << one << "@a.srm" << false;
    QTest::newRow("one file on a caption") << "labelSave" << one << "@a.srm" << false;
    QTest::newRow("three files") << "Form1" << three << "@a.srm" << false;
    QTest::newRow("three files on a field") << "textBoxSave" << three << "@a.srm" << false;
    // A bare "@" stands for the scratch folder itself, so the folder's path is what the field must
    // show.
    QTest::newRow("a folder is taken too") << "Form1" << QStringList{"@"} << "@" << false;
    // The escapes spell out the UTF-8 bytes, so the name does not depend on how the compiler reads
    // this source.
    QTest::newRow("non-ASCII name") << "Form1" << QStringList{QString::fromUtf8("@Pok\xc3\xa9mon \xe3\x83\x9d.srm")}
                                    << QString::fromUtf8("@Pok\xc3\xa9mon \xe3\x83\x9d.srm") << false;
    // The first local file counts, not the first entry: the link is passed over and b.srm is
    // taken.
    QTest::newRow("web link before a file") << "Form1" << QStringList{"https://example.org/a.srm", "@b.srm"}
                                            << "@b.srm" << false;
    // A line edit handling this drop itself would insert the text among what was typed before; the
    // field must hold the path alone.
    QTest::newRow("file with text, on Old file name") << "textBoxOpen" << one << "@a.srm" << true;
    QTest::newRow("files with text, on the other field") << "textBoxSave" << three << "@a.srm" << true;
}

void DropsTest::drops()
{
    QFETCH(QString, over);
    QFETCH(QStringList, urls);
    QFETCH(QString, expected);
    QFETCH(bool, withText);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString base = QDir(dir.path()).absolutePath();
    // With base "/tmp/x", "@a.srm" becomes "/tmp/x/a.srm" and "@" becomes "/tmp/x"; a web link
    // comes back unchanged. None of these files is created, so a name is taken whether or not it
    // exists.
    auto resolve = [&](const QString& s) {
        return s == QLatin1String("@") ? base : s.startsWith('@') ? base + '/' + s.mid(1) : s;
    };

    Quorvane::Form1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* textBoxOpen = part<QLineEdit>(form, "textBoxOpen");
    auto* textBoxSave = part<QLineEdit>(form, "textBoxSave");
    QWidget* target = over == QLatin1String("Form1") ? &form : part<QWidget>(form, over.toLatin1().constData());
    QVERIFY(textBoxOpen && textBoxSave && target);
    // Known texts in both fields show whether a path replaced the old text or was added to it, and
    // whether the other field was touched.
    textBoxOpen->setText(QStringLiteral("typed before"));
    textBoxSave->setText(QStringLiteral("left alone"));

    QList<QUrl> list;
    for (const QString& u : urls)
        list << (u.startsWith('@') ? QUrl::fromLocalFile(resolve(u)) : QUrl(u));
    // The events keep only a pointer to this object, so it has to outlive dragAndDrop.
    QMimeData data;
    data.setUrls(list);
    if (withText)
        data.setText(resolve(urls.value(0)));

    // Shift held proposes a move; a drop here only ever copies a name.
    const DragOutcome outcome =
        dragAndDrop(target, data, Qt::MoveAction | Qt::CopyAction | Qt::LinkAction, Qt::ShiftModifier);

    QVERIFY(outcome.entered);
    // With Shift held the proposal was a move, so a copy here means the window chose it.
    QCOMPARE(outcome.action, Qt::CopyAction);
    QCOMPARE(textBoxOpen->text(), expected.isEmpty() ? QStringLiteral("typed before") : resolve(expected));
    QCOMPARE(textBoxSave->text(), QStringLiteral("left alone"));
}

void DropsTest::refusedDataChangesNothing_data()
{
    QTest::addColumn<QString>("format");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("offered");  // Qt::DropActions the source allows

    // The column is declared int, and Qt Test insists on the exact type, so the enum value is
    // converted before it goes into a row.
    const int copy = Qt::CopyAction;

    QTest::newRow("plain text") << "text/plain" << QByteArray("/tmp/game.srm") << copy;
    QTest::newRow("a picture") << "image/png" << QByteArray("\x89PNG\r\n\x1a\n") << copy;
    QTest::newRow("nothing at all") << "" << QByteArray() << copy;
    // The format is present but lists nothing, so finding "text/uri-list" is not reason enough to
    // accept.
    QTest::newRow("empty file list") << "text/uri-list" << QByteArray() << copy;
    QTest::newRow("web link only") << "text/uri-list" << QByteArray("https://example.org/a.srm\r\n") << copy;
    // Told "moved", a file manager deletes its file: the save would be gone.
    QTest::newRow("a file that may only be moved")
        << "text/uri-list" << QByteArray("file:///tmp/quorvane-drop-test/a.srm\r\n") << int(Qt::MoveAction);
}

void DropsTest::refusedDataChangesNothing()
{
    QFETCH(QString, format);
    QFETCH(QByteArray, payload);
    QFETCH(int, offered);

    Quorvane::Form1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* textBoxOpen = part<QLineEdit>(form, "textBoxOpen");
    QVERIFY(textBoxOpen);
    textBoxOpen->setText(QStringLiteral("typed before"));

    QMimeData data;
    if (!format.isEmpty())
        data.setData(format, payload);

    // The field is tried as well as the window because a line edit takes plain text by default.
    // Both passes share one form, so a change made by the first would still show in the second.
    for (QWidget* target : {static_cast<QWidget*>(&form), static_cast<QWidget*>(textBoxOpen)}) {
        // Even a drop that Qt would never deliver after a refusal is harmless.
        const DragOutcome outcome =
            dragAndDrop(target, data, Qt::DropActions(offered), Qt::NoModifier, true);
        QVERIFY(!outcome.entered);
        QCOMPARE(textBoxOpen->text(), QStringLiteral("typed before"));
    }
}

QTEST_MAIN(DropsTest)
#include "tst_window_drops.moc"
