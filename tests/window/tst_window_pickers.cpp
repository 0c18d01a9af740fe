// The two picture buttons: the real reused dialogs, confirmed and cancelled.

#include "form1.h"
#include "windowtest.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QDir>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTreeView>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// Runs `act` on the next modal widget of type T once it is up, from inside
// the exec() that shows it. The pending polls die with `context`.
template <typename T>
void whenModal(QObject* context, std::function<void(T*)> act, int triesLeft = 250)
{
    QTimer::singleShot(20, context, [=] {
        if (auto* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            act(w);
        } else if (triesLeft > 0) {
            whenModal<T>(context, act, triesLeft - 1);
        } else if (QApplication::activeModalWidget()) {
            // Never leave a test blocked in someone else's exec().
            QApplication::activeModalWidget()->close();
        }
    });
}

// The dialog's own name box; selectFile() is not reliable on a reused dialog.
void choose(QFileDialog* dialog, const QString& path)
{
    auto* nameBox = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    QVERIFY(nameBox);
    nameBox->setText(path);
    static_cast<QDialog*>(dialog)->accept();
}

bool touch(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

QByteArray bytesOf(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class PickersTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void pickers_data();
    void pickers();
    void sameDialogEveryTime_data();
    void sameDialogEveryTime();
    void saveAsksBeforeReplacing();
    void startWhereTheFieldPointsElseWhereTheLastPickWas();
    void columnsShowWhole();

private:
    QTemporaryDir* dir = nullptr;
    Quorvane::Form1* form = nullptr;
};

void PickersTest::init()
{
    dir = new QTemporaryDir;
    QVERIFY(dir->isValid());
    // A home of the test's own, so that the pickers' first folder is known.
    QVERIFY(QDir(dir->path()).mkdir(QStringLiteral("home")));
    qputenv("HOME", dir->filePath("home").toLocal8Bit());
    QVERIFY(touch(dir->filePath("game.srm"), "plain bytes"));
    QVERIFY(touch(dir->filePath("other.srm"), "other bytes"));
    form = new Quorvane::Form1;
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form));
}

void PickersTest::cleanup()
{
    delete form;
    delete dir;
}

void PickersTest::pickers_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("otherField");
    QTest::addColumn<QString>("chosen");  // empty: cancel
    QTest::addColumn<bool>("saving");

    QTest::newRow("open, confirmed") << "button_Open" << "textBoxOpen" << "textBoxSave" << "game.srm" << false;
    QTest::newRow("open, cancelled") << "button_Open" << "textBoxOpen" << "textBoxSave" << "" << false;
    QTest::newRow("save, confirmed") << "buttonSelectSave" << "textBoxSave" << "textBoxOpen" << "new.srm" << true;
    QTest::newRow("save, cancelled") << "buttonSelectSave" << "textBoxSave" << "textBoxOpen" << "" << true;
}

void PickersTest::pickers()
{
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(QString, otherField);
    QFETCH(QString, chosen);
    QFETCH(bool, saving);

    auto* picker = part<QPushButton>(*form, button.toLatin1().constData());
    auto* target = part<QLineEdit>(*form, field.toLatin1().constData());
    auto* other = part<QLineEdit>(*form, otherField.toLatin1().constData());
    QVERIFY(picker && target && other);
    // Whatever stands in the field goes, wholly, when a file is chosen.
    target->setText(QStringLiteral("typed before"));
    other->setText(QStringLiteral("left alone"));

    QObject context;
    QFileDialog* shown = nullptr;
    const QString path = chosen.isEmpty() ? QString() : dir->filePath(chosen);
    whenModal<QFileDialog>(&context, [&](QFileDialog* dialog) {
        shown = dialog;
        if (path.isEmpty())
            dialog->reject();
        else
            choose(dialog, path);
    });
    QTest::mouseClick(picker, Qt::LeftButton);

    QVERIFY2(shown, "no file dialog came up");
    QCOMPARE(shown->acceptMode(), saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    QCOMPARE(shown->fileMode(), saving ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    QCOMPARE(shown->nameFilters(), QStringList({"Saves (*.sav *.srm *.eep *.fla)", "All files (*)"}));
    QCOMPARE(shown->selectedNameFilter(), QStringLiteral("Saves (*.sav *.srm *.eep *.fla)"));
    QCOMPARE(target->text(), path.isEmpty() ? QStringLiteral("typed before") : path);
    QCOMPARE(other->text(), QStringLiteral("left alone"));
    // A picker only names a file: nothing is converted, nothing is made.
    QCOMPARE(bytesOf(dir->filePath("game.srm")), QByteArray("plain bytes"));
    QVERIFY(!QFile::exists(dir->filePath("new.srm")));
}

void PickersTest::sameDialogEveryTime_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("member");
    QTest::addColumn<bool>("picksExist");

    // Saving picks new names: replacing a file brings a question of its own.
    QTest::newRow("open") << "button_Open" << "textBoxOpen" << "openFileDialog" << true;
    QTest::newRow("save") << "buttonSelectSave" << "textBoxSave" << "saveFileDialog" << false;
}

void PickersTest::sameDialogEveryTime()
{
    QFETCH(QString, button);
    QFETCH(QString, field);
    QFETCH(QString, member);
    QFETCH(bool, picksExist);

    auto* picker = part<QPushButton>(*form, button.toLatin1().constData());
    auto* target = part<QLineEdit>(*form, field.toLatin1().constData());
    QVERIFY(picker && target);
    // Made on first use, so that the window paints sooner.
    QCOMPARE(form->findChildren<QFileDialog*>().size(), 0);

    const QStringList picks = {dir->filePath("first.srm"), QString(), dir->filePath("second.srm")};
    if (picksExist) {
        QVERIFY(touch(picks[0], "1"));
        QVERIFY(touch(picks[2], "2"));
    }
    QList<QFileDialog*> shown;
    QStringList seen;
    for (const QString& pick : picks) {
        QObject context;
        whenModal<QFileDialog>(&context, [&](QFileDialog* dialog) {
            shown << dialog;
            if (pick.isEmpty())
                dialog->reject();
            else
                choose(dialog, pick);
        });
        QTest::mouseClick(picker, Qt::LeftButton);
        seen << target->text();
    }
    auto* owned = part<QFileDialog>(*form, member.toLatin1().constData());
    QVERIFY(owned);
    QVERIFY(owned->testOption(QFileDialog::DontUseNativeDialog));
    QCOMPARE(form->findChildren<QFileDialog*>().size(), 1);
    QCOMPARE(shown.size(), 3);
    for (QFileDialog* d : shown)
        QCOMPARE(d, owned);
    // Each confirmed pick replaces the text; the cancelled one keeps it.
    QCOMPARE(seen, QStringList({picks[0], picks[0], picks[2]}));
}

void PickersTest::saveAsksBeforeReplacing()
{
    auto* picker = part<QPushButton>(*form, "buttonSelectSave");
    auto* target = part<QLineEdit>(*form, "textBoxSave");
    QVERIFY(picker && target);
    const QString existing = dir->filePath("other.srm");

    for (const QMessageBox::StandardButton answer : {QMessageBox::No, QMessageBox::Yes}) {
        QObject context;
        bool asked = false;
        whenModal<QFileDialog>(&context, [&](QFileDialog* dialog) {
            whenModal<QMessageBox>(&context, [&, dialog](QMessageBox* box) {
                asked = true;
                box->button(answer)->click();
                // Declining the question leaves the picker open.
                if (answer == QMessageBox::No)
                    whenModal<QFileDialog>(&context, [](QFileDialog* again) { again->reject(); });
            });
            choose(dialog, existing);
        });
        QTest::mouseClick(picker, Qt::LeftButton);
        QVERIFY(asked);
        QCOMPARE(target->text(), answer == QMessageBox::Yes ? existing : QString());
        QCOMPARE(bytesOf(existing), QByteArray("other bytes"));
    }
}

void PickersTest::startWhereTheFieldPointsElseWhereTheLastPickWas()
{
    QDir root(dir->path());
    QVERIFY(root.mkpath(QStringLiteral("card/saves")));
    QVERIFY(root.mkpath(QStringLiteral("emulator")));
    QVERIFY(touch(dir->filePath("card/saves/Zelda.srm"), "container"));

    // Each row: the button pressed, what its field is set to first (null:
    // left as the steps before left it), what is chosen (empty: cancel), and
    // the folder its picker must open in.
    struct Step {
        const char* button;
        QString typed;
        QString chosen;
        QString opensIn;
    };
    const QString home = dir->filePath("home");
    const QString card = dir->filePath("card/saves");
    const QString emulator = dir->filePath("emulator");
    const QString keep;
    const QList<Step> steps = {
        {"buttonSelectSave", keep, QString(), home},                   // nothing anywhere yet
        {"button_Open", keep, card + "/Zelda.srm", home},
        {"buttonSelectSave", keep, emulator + "/Zelda.srm", card},     // follows the other picker
        {"button_Open", keep, QString(), card},                        // its own field's folder
        {"buttonSelectSave", QStringLiteral(""), QString(), emulator}, // emptied: the last pick's
        {"button_Open", dir->filePath("gone/Zelda.srm"), QString(), emulator},  // no such folder
        {"buttonSelectSave", card + "/New.srm", QString(), card},      // a name yet to be made
        {"button_Open", emulator, card + "/Zelda.srm", emulator},      // a folder's own name
    };
    for (const Step& step : steps) {
        auto* picker = part<QPushButton>(*form, step.button);
        auto* field = part<QLineEdit>(*form, step.button == QByteArray("button_Open") ? "textBoxOpen" : "textBoxSave");
        QVERIFY(picker && field);
        if (!step.typed.isNull())
            field->setText(step.typed);
        QObject context;
        QString openedIn;
        whenModal<QFileDialog>(&context, [&](QFileDialog* dialog) {
            openedIn = dialog->directory().absolutePath();
            if (step.chosen.isEmpty())
                dialog->reject();
            else
                choose(dialog, step.chosen);
        });
        QTest::mouseClick(picker, Qt::LeftButton);
        QCOMPARE(openedIn, QDir(step.opensIn).absolutePath());
    }
    QCOMPARE(part<QLineEdit>(*form, "textBoxOpen")->text(), card + "/Zelda.srm");
    QCOMPARE(part<QLineEdit>(*form, "textBoxSave")->text(), card + "/New.srm");
}

// Sizes, types and dates as long as a save folder shows them, each whole.
void PickersTest::columnsShowWhole()
{
    QVERIFY(touch(dir->filePath("home/readme.md"), "# a document with a long type name"));
    QVERIFY(touch(dir->filePath("home/Legend of the Long Save Name.srm"), QByteArray(960, 'x')));
    auto* picker = part<QPushButton>(*form, "button_Open");
    QVERIFY(picker);
    QObject context;
    bool looked = false;
    whenModal<QFileDialog>(&context, [&](QFileDialog* dialog) {
        // Closed however the checks below end, so that no test is left waiting.
        const std::unique_ptr<QFileDialog, void (*)(QFileDialog*)> closer(dialog, [](QFileDialog* d) { d->reject(); });
        auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"));
        auto* model = qobject_cast<QFileSystemModel*>(view ? view->model() : nullptr);
        QVERIFY(view && model);
        // The folder is read in the background; wait until its rows are there.
        // Saves first, so the document shows only under "All files".
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(view->rootIndex()), 1, 5000);
        dialog->selectNameFilter(QStringLiteral("All files (*)"));
        QTRY_COMPARE_WITH_TIMEOUT(model->rowCount(view->rootIndex()), 2, 5000);
        QApplication::processEvents();
        QHeaderView* header = view->header();
        for (int column = 0; column < header->count(); ++column) {
            if (header->isSectionHidden(column))
                continue;
            const QString what = model->headerData(column, Qt::Horizontal).toString();
            QVERIFY2(header->sectionSize(column) >= static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column), qPrintable(what));
            QVERIFY2(header->sectionSize(column) >= header->sectionSizeHint(column), qPrintable(what));
        }
        // All of them inside the view: nothing to scroll sideways to.
        QVERIFY(header->length() <= view->viewport()->width());
        auto* places = dialog->findChild<QAbstractItemView*>(QStringLiteral("sidebar"));
        QVERIFY(places);
        QVERIFY(places->viewport()->width() >= places->sizeHintForColumn(0));
        looked = true;
    });
    QTest::mouseClick(picker, Qt::LeftButton);
    QVERIFY(looked);
}

QTEST_MAIN(PickersTest)
#include "tst_window_pickers.moc"
