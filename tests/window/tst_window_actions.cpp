// The two conversion buttons, judged by what they leave on disk.

#include "convertstringtochar.h"
#include "form1.h"
#include "test_data.h"
#include "windowtest.h"

#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QMap>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

#include <clocale>
#include <cstring>
#include <memory>

namespace {

// Bytes that look like a save: some structure, some noise, so that the
// compressed form is neither trivial nor the same size.
QByteArray saveBytes(char seed, int size)
{
    // Builds the same bytes for the same seed on every run, so a test can call it again or keep
    // the result to compare with.
    QByteArray bytes(size, '\0');
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < size; ++i) {
        // Unsigned arithmetic wraps, which the generator relies on. The top byte is taken below
        // because the low bits of such a generator repeat quickly.
        x = x * 1103515245u + 12345u;
        // In each run of 16 bytes the first eight hold the row number and the last eight hold
        // noise. At i = 35, 35 % 16 is 3, so the byte is 35 / 16 = 2; at i = 40 the remainder is
        // 8, so it is noise.
        bytes[i] = (i % 16 < 8) ? char(i / 16) : char(x >> 24);
    }
    return bytes;
}

// Goes from the highest byte down, so the result does not depend on the host's byte order: 18 00
// 00 00 in hex gives 24. The quint8 cast keeps bytes above 0x7F from being sign-extended. The
// caller must make sure that at + 3 is inside the array.
quint32 le32(const QByteArray& b, int at)
{
    quint32 v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | quint8(b[at + i]);
    return v;
}

quint16 le16(const QByteArray& b, int at)
{
    return quint16(quint8(b[at]) | (quint8(b[at + 1]) << 8));
}

quorvanetest::Bytes bytesOf(const QByteArray& b)
{
    return quorvanetest::Bytes(b.begin(), b.end());
}

quint32 crcOf(const QByteArray& plain)
{
    return quorvanetest::crcOf(bytesOf(plain));
}

// A container made with zlib directly, not with the codec under test.
QByteArray containerOf(const QByteArray& plain)
{
    const quorvanetest::Bytes bytes = bytesOf(plain);
    const quorvanetest::Bytes file = quorvanetest::compressedContainer(bytes, quorvanetest::zlibDeflated(bytes));
    // This constructor copies the bytes, so the result outlives the local buffer.
    return QByteArray(reinterpret_cast<const char*>(file.data()), int(file.size()));
}

// What the window writes: always compressed, payload right behind the header.
QString checkWrittenContainer(const QByteArray& file, const QByteArray& plain)
{
    // Has to come first: the fields below are read at fixed offsets, and the last one, at 20, ends
    // with byte 23.
    if (file.size() < 24 || !file.startsWith("RTN5"))
        return QStringLiteral("not a container");
    if (le16(file, 4) != 1 || le16(file, 6) != 1)
        return QStringLiteral("version %1, flags %2").arg(le16(file, 4)).arg(le16(file, 6));
    // Offset 8 holds the plain size, 12 the payload size, 16 the payload's offset and 20 the
    // checksum of the plain bytes. For contents P, 1000 bytes long, in a file of 324 bytes, they
    // must be 1000, 300 and 24, then P's checksum.
    if (le32(file, 8) != quint32(plain.size()) || le32(file, 16) != 24
        || le32(file, 12) != quint32(file.size() - 24) || le32(file, 20) != crcOf(plain))
        return QStringLiteral("header does not describe the data");
    // The buffer is exactly as large as the plain data, so a payload that inflates to more makes
    // uncompress fail instead of writing past the end.
    QByteArray inflated(plain.size(), '\0');
    uLongf size = uLongf(inflated.size());
    if (uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                   reinterpret_cast<const Bytef*>(file.constData() + 24), uLong(file.size() - 24)) != Z_OK
        || inflated != plain)
        return QStringLiteral("payload does not inflate to the original");
    // An empty string means no fault; the callers test for that and otherwise print the text.
    return QString();
}

// A hex escape runs on until the first character that is not a hex digit. These names work because
// 'm' and '.' are none; a letter from a to f right after an escape would be swallowed by it.
const QString pokemon = QString::fromUtf8("Pok\xc3\xa9mon \xe3\x83\x9d\xe3\x82\xb1\xe3\x83\xa2\xe3\x83\xb3.srm");
const QString pokemonBox = QString::fromUtf8("\xe3\x83\x9d\xe3\x82\xb1\xe3\x83\xa2\xe3\x83\xb3.box");
// Half of a surrogate pair, which has no valid UTF-8 form on its own. The rows use it to make
// names that cannot be converted.
const QChar loneHigh(char16_t(0xD800));
const QChar loneLow(char16_t(0xDC00));
const QChar replacement(char16_t(0xFFFD));

} // namespace

// Runs the real window against a fresh temporary folder and compares the whole folder before and
// after a click. Qt Test calls init and cleanup around every data row, so no row sees what another
// one wrote.
class ActionsTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds these slots by name: initTestCase, init and cleanup are fixed names, and a
    // slot ending in _data supplies the rows for the slot without that ending. Renaming one of a
    // pair breaks the link.
    void initTestCase();
    void init();
    void cleanup();
    void conversions_data();
    void conversions();
    void convertStringToChar_data();
    void convertStringToChar();
    void longNamesConvertWhole();
    void failureBoxClosesWithReturnOrEscape_data();
    void failureBoxClosesWithReturnOrEscape();
    void writePressedTwiceWrapsOnce();

private:
    // Owns the folder; resetting the pointer deletes it with everything in it.
    std::unique_ptr<QTemporaryDir> dir;
    QString savedCurrent;
    // Plain bytes by one-letter tag, the same letters that the "changes" column of the conversions
    // rows uses.
    QMap<QString, QByteArray> contents;

    void put(const QString& name, const QByteArray& bytes);
    QMap<QString, QByteArray> snapshot() const;
    QString resolve(QString text) const;
};

// Must run after the application object exists, because on Unix its constructor sets the locale
// from the environment and would undo this.
void ActionsTest::initTestCase()
{
    // The names must come out as UTF-8 whatever the locale; the plainest one proves it.
    std::setlocale(LC_ALL, "C");
}

// QVERIFY and QCOMPARE return only from this helper when they fail, though the test is still
// marked as failed. The file is closed, and so flushed, when f goes out of scope.
void ActionsTest::put(const QString& name, const QByteArray& bytes)
{
    QFile f(dir->filePath(name));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

void ActionsTest::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    // Relative names resolve here, and so would a stray ".sav".
    savedCurrent = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));

    contents.clear();
    const char* tags = "PQBNLRKS";
    // Each tag gets its own seed and its own size: P has 1000 bytes, Q 1777, and S, the last, 1000
    // + 777 * 7 = 6439. Mixed-up files therefore differ in length as well as in content.
    for (int i = 0; tags[i]; ++i)
        contents[QString(QChar::fromLatin1(tags[i]))] = saveBytes(tags[i], 1000 + 777 * i);

    put(QStringLiteral("plain.srm"), contents["P"]);
    put(QStringLiteral("other.srm"), contents["Q"]);
    // A name of three blanks, so that trimming the text box would miss an existing file.
    put(QStringLiteral("   "), contents["B"]);
    put(pokemon, contents["N"]);
    // What a lossy conversion of "plain.srm" + lone surrogate would name.
    put(QStringLiteral("plain.srm") + replacement, contents["L"]);
    put(QStringLiteral("box.srm"), containerOf(contents["R"]));
    put(pokemonBox, containerOf(contents["K"]));
    // The work file of the empty name: a call with "" would read it.
    put(QStringLiteral(".sav"), containerOf(contents["S"]));
}

// Leaves the folder before deleting it, since Windows does not remove a directory that is a
// process's current one.
void ActionsTest::cleanup()
{
    QDir::setCurrent(savedCurrent);
    dir.reset();
}

QMap<QString, QByteArray> ActionsTest::snapshot() const
{
    QMap<QString, QByteArray> files;
    const QDir d(dir->path());
    // Hidden is needed for ".sav", which counts as hidden on Unix because of its leading dot. A
    // file that cannot be opened is left out of the map and so shows up as a missing name.
    for (const QString& name : d.entryList(QDir::Files | QDir::Hidden | QDir::System)) {
        QFile f(d.filePath(name));
        if (f.open(QIODevice::ReadOnly))
            files[name] = f.readAll();
    }
    return files;
}

// "@name" stands for the file's absolute path.
QString ActionsTest::resolve(QString text) const
{
    // "@" alone leaves an empty name, for which filePath gives the folder itself; the folder rows
    // depend on that.
    if (text.startsWith(QLatin1Char('@')))
        return dir->filePath(text.mid(1));
    return text;
}

// Qt Test calls this before init has made the folder, so a row cannot hold a real path. It writes
// "@" in a name and "%1" in a message instead, and conversions fills them in.
void ActionsTest::conversions_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("oldText");
    QTest::addColumn<QString>("newText");
    // "name=X": the file now holds the plain bytes X; "name=box:X": it is
    // the window's container of X. Every other file stays as it was.
    QTest::addColumn<QStringList>("changes");
    // What the window's message box says; empty when it shows none.
    QTest::addColumn<QString>("message");

    const QString write = QStringLiteral("buttonWriteToRetron");
    const QString read = QStringLiteral("buttonReadFromRetron");

    QTest::newRow("write, both empty") << write << "" << "" << QStringList() << QString();
    QTest::newRow("write, old empty") << write << "" << "plain.srm" << QStringList() << QString();
    QTest::newRow("write, old only") << write << "plain.srm" << "" << QStringList{"plain.srm=box:P"} << QString();
    // The write direction converts the old file in place, so other.srm must still hold Q
    // afterwards.
    QTest::newRow("write, new ignored") << write << "plain.srm" << "other.srm" << QStringList{"plain.srm=box:P"} << QString();
    QTest::newRow("write, new names a container") << write << "plain.srm" << "box.srm"
                                                   << QStringList{"plain.srm=box:P"} << QString();
    QTest::newRow("write, absolute path") << write << "@plain.srm" << "" << QStringList{"plain.srm=box:P"} << QString();
    QTest::newRow("write, blanks are a name") << write << "   " << "" << QStringList{"   =box:B"} << QString();
    QTest::newRow("write, not trimmed") << write << " plain.srm" << "" << QStringList() << QString(" plain.srm: cannot be read (No such file or directory)");
    QTest::newRow("write, missing file") << write << "missing.srm" << "" << QStringList() << QString("missing.srm: cannot be read (No such file or directory)");
    QTest::newRow("write, non-ASCII name") << write << pokemon << "" << QStringList{pokemon + "=box:N"} << QString();
    QTest::newRow("write, non-ASCII absolute") << write << "@" + pokemon << "x"
                                                << QStringList{pokemon + "=box:N"} << QString();
    // A file with the replacement character in place of the surrogate does exist, so a lossy
    // conversion would find it and change it. The row expects no change and no box.
    QTest::newRow("write, unpaired surrogate") << write << QString("plain.srm") + loneHigh << "" << QStringList() << QString();
    QTest::newRow("write, only a surrogate") << write << QString(loneLow) << "" << QStringList() << QString();
    QTest::newRow("read, both empty") << read << "" << "" << QStringList() << QString();
    QTest::newRow("read, old empty") << read << "" << "out.bin" << QStringList() << QString();
    QTest::newRow("read, new empty") << read << "box.srm" << "" << QStringList() << QString();
    QTest::newRow("read, both filled") << read << "box.srm" << "out.bin" << QStringList{"out.bin=R"} << QString();
    QTest::newRow("read, absolute paths") << read << "@box.srm" << "@out.bin" << QStringList{"out.bin=R"} << QString();
    QTest::newRow("read, replaces a file") << read << "box.srm" << "other.srm" << QStringList{"other.srm=R"} << QString();
    // Input and output are the same file, so the container must be read before its place is taken
    // by the plain bytes.
    QTest::newRow("read, onto itself") << read << "box.srm" << "box.srm" << QStringList{"box.srm=R"} << QString();
    QTest::newRow("read, blanks are a name") << read << "box.srm" << "   " << QStringList{"   =R"} << QString();
    QTest::newRow("read, not a container") << read << "plain.srm" << "out.bin" << QStringList() << QString("plain.srm: not a Retron 5 container or damaged");
    QTest::newRow("read, missing container") << read << "missing.srm" << "out.bin" << QStringList() << QString("missing.srm: cannot be read (No such file or directory)");
    QTest::newRow("read, non-ASCII names") << read << pokemonBox << "@" + pokemon
                                            << QStringList{pokemon + "=K"} << QString();
    QTest::newRow("read, surrogate in old") << read << QString("box") + loneHigh << "out.bin" << QStringList() << QString();
    QTest::newRow("read, only a surrogate in old") << read << QString(loneLow) << "out.bin" << QStringList() << QString();
    QTest::newRow("read, surrogate in new") << read << "box.srm" << QString("out") + loneLow + ".bin"
                                             << QStringList() << QString();
    QTest::newRow("write, already a container") << write << "box.srm" << "" << QStringList()
                                                 << QString("box.srm: already a Retron 5 container");
    QTest::newRow("write, a folder") << write << "@" << "" << QStringList()
                                     << QString("%1: is a folder, not a file");
    QTest::newRow("read, output is a folder") << read << "box.srm" << "@" << QStringList()
                                              << QString("box.srm: %1 is a folder; nothing written");
}

void ActionsTest::conversions()
{
    QFETCH(QString, button);
    QFETCH(QString, oldText);
    QFETCH(QString, newText);
    QFETCH(QStringList, changes);
    QFETCH(QString, message);

    MessageCatcher catcher;
    Quorvane::Form1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    auto* textBoxOpen = part<QLineEdit>(form, "textBoxOpen");
    auto* textBoxSave = part<QLineEdit>(form, "textBoxSave");
    // The temporary from toLatin1 lives until the end of this statement, so the pointer is valid
    // during the call but must not be kept.
    auto* action = part<QPushButton>(form, button.toLatin1().constData());
    QVERIFY(textBoxOpen && textBoxSave && action);

    const QString oldName = resolve(oldText);
    const QString newName = resolve(newText);
    textBoxOpen->setText(oldName);
    textBoxSave->setText(newName);

    // Taken before the click and covering the whole folder, so a change to a file that the row
    // does not mention fails too.
    QMap<QString, QByteArray> expected = snapshot();
    QMap<QString, QByteArray> boxes;
    for (const QString& change : changes) {
        // "plain.srm=box:P" splits into the name "plain.srm" and "box:P", from which mid(4) leaves
        // the tag "P". A file name in a row must not contain "=".
        const QString name = change.section(QLatin1Char('='), 0, 0);
        const QString what = change.section(QLatin1Char('='), 1);
        if (what.startsWith(QLatin1String("box:"))) {
            // The exact compressed bytes are not predicted, so a container leaves the
            // byte-for-byte list and is checked by its header and its inflated payload.
            expected.remove(name);
            boxes[name] = contents[what.mid(4)];
        } else {
            // Replaces the entry of an existing file or adds one for a new file such as out.bin.
            expected[name] = contents[what];
        }
    }

    QTest::mouseClick(action, Qt::LeftButton);

    // A failure is told in one box, a success not at all; both texts stay.
    if (message.isEmpty()) {
        QCOMPARE(catcher.texts, QStringList());
    } else if (message.contains(QLatin1String("%1"))) {
        QCOMPARE(catcher.texts, QStringList{message.arg(resolve(QStringLiteral("@")))});
    } else {
        QCOMPARE(catcher.texts, QStringList{message});
    }
    QCOMPARE(catcher.titles.size(), catcher.texts.size());
    for (const QString& title : catcher.titles)
        QCOMPARE(title, QStringLiteral("Retron 5 Quorvane"));
    QCOMPARE(textBoxOpen->text(), oldName);
    QCOMPARE(textBoxSave->text(), newName);

    const QMap<QString, QByteArray> after = snapshot();
    // No name is in both maps, because a container was removed from expected. Each key list is
    // sorted by itself but the joined one is not, hence the sort. A work file left behind fails
    // the next comparison as an extra name.
    QStringList names = expected.keys() + boxes.keys();
    names.sort();
    QCOMPARE(after.keys(), names);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(after[it.key()] == it.value(), qPrintable(it.key() + " changed"));
    for (auto it = boxes.cbegin(); it != boxes.cend(); ++it) {
        const QString fault = checkWrittenContainer(after[it.key()], it.value());
        QVERIFY2(fault.isEmpty(), qPrintable(it.key() + ": " + fault));
    }
}

void ActionsTest::convertStringToChar_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("bytes");

    QTest::newRow("empty") << QString() << QByteArray();
    QTest::newRow("ASCII") << QStringLiteral("saves/game.srm") << QByteArray("saves/game.srm");
    QTest::newRow("blanks kept") << QStringLiteral("  a b  ") << QByteArray("  a b  ");
    QTest::newRow("Latin and kana") << pokemon
                                    << QByteArray("Pok\xc3\xa9mon \xe3\x83\x9d\xe3\x82\xb1\xe3\x83\xa2\xe3\x83\xb3.srm");
    QTest::newRow("surrogate pair") << QString::fromUtf8("\xf0\x9f\x8e\xae.srm") << QByteArray("\xf0\x9f\x8e\xae.srm");
    // One unpaired surrogate empties the whole result; a partial name such as "a" or "ab" could
    // hit some other file.
    QTest::newRow("lone high surrogate") << QString("a") + loneHigh + "b" << QByteArray();
    QTest::newRow("lone low surrogate") << QString("a") + loneLow << QByteArray();
    QTest::newRow("high surrogate at the end") << QString("game.srm") + loneHigh << QByteArray();
    // Both halves are present but in the wrong order, so they do not form a pair.
    QTest::newRow("pair reversed") << QString(loneLow) + loneHigh << QByteArray();
}

void ActionsTest::convertStringToChar()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, bytes);

    for (const char* locale : {"C", "C.UTF-8"}) {
        // setlocale returns null for a locale that is not installed, and that round is skipped.
        // "C" exists everywhere, so at least one round runs.
        if (!std::setlocale(LC_ALL, locale))
            continue;
        // The caller owns the returned array; unique_ptr<char[]> frees it with delete[].
        const std::unique_ptr<char[]> name(ConvertStringToChar(text));
        QVERIFY(name);
        QCOMPARE(QByteArray(name.get()), bytes);
    }
    std::setlocale(LC_ALL, "C");
}

void ActionsTest::longNamesConvertWhole()
{
    // Three bytes per UTF-16 unit: more than twice the length plus two.
    const QString text = QString(1000, QChar(char16_t(0x30DD)));
    const std::unique_ptr<char[]> name(ConvertStringToChar(text));
    QVERIFY(name);
    // 1000 units of three bytes make 3000, while a buffer of 2 * 1000 + 2 = 2002 could not hold
    // them.
    QCOMPARE(std::strlen(name.get()), std::size_t(3000));
    QCOMPARE(QString::fromUtf8(name.get()), text);
}

void ActionsTest::failureBoxClosesWithReturnOrEscape_data()
{
    // The key travels as an int, which Qt Test can store without registering a type, and is cast
    // back for the catcher.
    QTest::addColumn<int>("key");
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Escape") << int(Qt::Key_Escape);
}

// A file of the person's under the work name is kept, and the box that says
// so is modal and goes with either key.
void ActionsTest::failureBoxClosesWithReturnOrEscape()
{
    QFETCH(int, key);
    // No entry in contents uses the seed T, so these bytes cannot be mistaken for one of the
    // prepared files.
    const QByteArray theirs = saveBytes('T', 500);
    put(QStringLiteral("plain.srm.sav"), theirs);
    const QMap<QString, QByteArray> before = snapshot();

    MessageCatcher catcher{Qt::Key(key)};
    Quorvane::Form1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    part<QLineEdit>(form, "textBoxOpen")->setText(QStringLiteral("plain.srm"));
    QTest::mouseClick(part<QPushButton>(form, "buttonWriteToRetron"), Qt::LeftButton);

    QCOMPARE(catcher.texts, QStringList{QStringLiteral(
        "plain.srm: plain.srm.sav is in the way (a file that is not an unfinished conversion of this "
        "save); move or rename it")});
    QCOMPARE(catcher.titles, QStringList{QStringLiteral("Retron 5 Quorvane")});
    QCOMPARE(catcher.modal, QList<bool>{true});
    // The click has returned by now, so no modal widget may be left: the key did close the box.
    QCOMPARE(QApplication::activeModalWidget(), nullptr);
    QCOMPARE(snapshot(), before);
}

void ActionsTest::writePressedTwiceWrapsOnce()
{
    MessageCatcher catcher;
    Quorvane::Form1 form;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    part<QLineEdit>(form, "textBoxOpen")->setText(QStringLiteral("plain.srm"));
    auto* write = part<QPushButton>(form, "buttonWriteToRetron");

    QTest::mouseClick(write, Qt::LeftButton);
    // Checked between the clicks, so the single text found after the second one must come from
    // that click.
    QCOMPARE(catcher.texts, QStringList());
    QTest::mouseClick(write, Qt::LeftButton);
    QCOMPARE(catcher.texts, QStringList{QStringLiteral("plain.srm: already a Retron 5 container")});

    const QMap<QString, QByteArray> after = snapshot();
    QVERIFY(!after.contains(QStringLiteral("plain.srm.sav")));
    // Had the second click wrapped the file again, the plain size in the header would be that of
    // the first container and not the 1000 bytes of P.
    const QString fault = checkWrittenContainer(after[QStringLiteral("plain.srm")], contents["P"]);
    QVERIFY2(fault.isEmpty(), qPrintable(fault));
}

// Supplies main with a QApplication, which widgets need. The .moc include has to follow because
// the Q_OBJECT class is declared in a .cpp file.
QTEST_MAIN(ActionsTest)
#include "tst_window_actions.moc"
