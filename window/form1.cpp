#include "form1.h"

#include "convertstringtochar.h"
#include "form1_layout.h"

#include <Conversion.h>
#include <Guarded.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTreeView>
#include <QUrl>

#include <algorithm>
#include <memory>

// Outside the namespace: the macro declares the resource's global initialiser.
static void initForm1Resources()
{
    Q_INIT_RESOURCE(form1);
}

namespace Quorvane {

namespace {

namespace L = layout;

// The shared layout's scale, measured on a Qt font.
class FontScale
{
public:
    explicit FontScale(const QFontMetrics& fm)
        : scale(fm.horizontalAdvance(QString::fromLatin1(L::measuredLetters)), fm.height())
    {
    }

    int width(int w) const { return scale.width(w); }
    QSize size(int w, int h) const { return {scale.width(w), scale.height(h)}; }
    QRect rect(const L::Place& p) const
    {
        const L::Place s = scale.place(p);
        return {s.x, s.y, s.width, s.height};
    }
    const L::FontScale& shared() const { return scale; }

private:
    L::FontScale scale;
};

// The window's pictures are kept under the key of the control that shows them.
QString pictureUrl(const char* key)
{
    return QStringLiteral(":/Quorvane.Form1/") + QLatin1String(key);
}

void setUpPictureButton(QPushButton* button, const char* key)
{
    button->setFlat(true);
    // A background stretched over the whole button, not an icon inside its margins.
    button->setStyleSheet(
        QStringLiteral("QPushButton { border-image: url(%1) 0 0 0 0 stretch stretch; }")
            .arg(pictureUrl(key)));
}

void fitText(QPushButton* button, const FontScale& scale, bool growLeft)
{
    const QRect drawn = button->geometry();
    const L::Place fitted = L::fitText({drawn.x(), drawn.y(), drawn.width(), drawn.height()},
                                       button->fontMetrics().horizontalAdvance(button->text()),
                                       scale.shared(), growLeft);
    button->setGeometry(fitted.x, fitted.y, fitted.width, fitted.height);
}

using FileName = std::unique_ptr<char[]>;

bool usable(const FileName& name)
{
    return name && name[0] != '\0';
}

// A file list that may be copied; web links are not files.
bool offersFiles(const QDropEvent* e)
{
    if (!(e->possibleActions() & Qt::CopyAction))
        return false;
    const QList<QUrl> urls = e->mimeData()->urls();
    return std::any_of(urls.begin(), urls.end(), [](const QUrl& url) { return url.isLocalFile(); });
}

} // namespace

Form1::Form1(QWidget* parent)
    : QWidget(parent)
{
    InitializeComponent();
}

Form1::~Form1() = default;

void Form1::InitializeComponent()
{
    initForm1Resources();

    button_Open = new QPushButton(this);
    // The two pickers are made the first time each is wanted: building
    // them would more than double the time to the window's first paint.
    openFileDialog = nullptr;
    textBoxOpen = new QLineEdit(this);
    labelOpen = new QLabel(this);
    saveFileDialog = nullptr;
    labelSave = new QLabel(this);
    textBoxSave = new QLineEdit(this);
    buttonSelectSave = new QPushButton(this);
    buttonWriteToRetron = new QPushButton(this);
    buttonReadFromRetron = new QPushButton(this);

    const FontScale scale(fontMetrics());

    button_Open->setObjectName(QStringLiteral("button_Open"));
    button_Open->setGeometry(scale.rect(L::button_Open.place));
    setUpPictureButton(button_Open, L::openPictureKey);
    connect(button_Open, &QPushButton::clicked, this, &Form1::button_Open_Click);

    textBoxOpen->setObjectName(QStringLiteral("textBoxOpen"));
    textBoxOpen->setGeometry(scale.rect(L::textBoxOpen.place));

    labelOpen->setObjectName(QStringLiteral("labelOpen"));
    labelOpen->setText(QString::fromUtf8(L::labelOpen.text));
    labelOpen->setGeometry(scale.rect(L::labelOpen.place));
    labelOpen->adjustSize();

    labelSave->setObjectName(QStringLiteral("labelSave"));
    labelSave->setText(QString::fromUtf8(L::labelSave.text));
    labelSave->setGeometry(scale.rect(L::labelSave.place));
    labelSave->adjustSize();

    textBoxSave->setObjectName(QStringLiteral("textBoxSave"));
    textBoxSave->setGeometry(scale.rect(L::textBoxSave.place));

    buttonSelectSave->setObjectName(QStringLiteral("buttonSelectSave"));
    buttonSelectSave->setGeometry(scale.rect(L::buttonSelectSave.place));
    setUpPictureButton(buttonSelectSave, L::savePictureKey);
    connect(buttonSelectSave, &QPushButton::clicked, this, &Form1::buttonSelectSave_Click);

    buttonWriteToRetron->setObjectName(QStringLiteral("buttonWriteToRetron"));
    buttonWriteToRetron->setGeometry(scale.rect(L::buttonWriteToRetron.place));
    buttonWriteToRetron->setText(QString::fromUtf8(L::buttonWriteToRetron.text));
    connect(buttonWriteToRetron, &QPushButton::clicked, this, &Form1::buttonWriteToRetron_Click);

    buttonReadFromRetron->setObjectName(QStringLiteral("buttonReadFromRetron"));
    buttonReadFromRetron->setGeometry(scale.rect(L::buttonReadFromRetron.place));
    buttonReadFromRetron->setText(QString::fromUtf8(L::buttonReadFromRetron.text));
    connect(buttonReadFromRetron, &QPushButton::clicked, this, &Form1::buttonReadFromRetron_Click);
    // The read button ends under the fields' right end, so it grows leftwards.
    fitText(buttonWriteToRetron, scale, false);
    fitText(buttonReadFromRetron, scale, true);

    // Drops belong to the window wherever they land, fields included.
    textBoxOpen->setAcceptDrops(false);
    textBoxSave->setAcceptDrops(false);
    setAcceptDrops(true);

    setTabOrder(textBoxOpen, button_Open);
    setTabOrder(button_Open, textBoxSave);
    setTabOrder(textBoxSave, buttonSelectSave);
    setTabOrder(buttonSelectSave, buttonWriteToRetron);
    setTabOrder(buttonWriteToRetron, buttonReadFromRetron);
    textBoxOpen->setFocus();

    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QString::fromUtf8(L::titleText));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(scale.size(L::clientWidth, L::clientHeight));

    pickerFolder = QDir::homePath();
}

void Form1::setOldFileName(const QByteArray& name)
{
    oldNameBytes = name;
    oldNameShown = QFile::decodeName(name);
    textBoxOpen->setText(oldNameShown);
}

void Form1::setOldFileName(const QString& name)
{
    oldNameBytes.clear();
    textBoxOpen->setText(name);
}

QByteArray Form1::oldFileName()
{
    const QString text = textBoxOpen->text();
    if (!oldNameBytes.isEmpty() && text == oldNameShown)
        return oldNameBytes;
    // Bytes that are no UTF-8 are shown as U+FFFD, which another file's
    // name may hold for real: a text of it from a picker or typed in could
    // be either, and is not guessed at.
    const FileName name(ConvertStringToChar(text));
    if (!usable(name))
        return QByteArray();
    if (text.contains(QChar::ReplacementCharacter)) {
        tell(text, quorvane::refusalOf(quorvane::Kind::nameNotExact).c_str());
        return QByteArray();
    }
    return QByteArray(name.get());
}

QFileDialog* Form1::picker(QFileDialog*& dialog, bool saving)
{
    if (dialog == nullptr) {
        dialog = new QFileDialog(this);
        // Qt's own dialog, so that the pickers behave alike everywhere.
        dialog->setObjectName(saving ? QStringLiteral("saveFileDialog") : QStringLiteral("openFileDialog"));
        dialog->setOption(QFileDialog::DontUseNativeDialog);
        dialog->setAcceptMode(saving ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
        dialog->setFileMode(saving ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
        dialog->setViewMode(QFileDialog::Detail);
        dialog->setNameFilters({QStringLiteral("Saves (*.sav *.srm *.eep *.fla)"),
                                QStringLiteral("All files (*)")});
        // Every column whole ("960 bytes", not "960...tes"): size, type and
        // date take what their texts need, the name what is left.
        if (auto* view = dialog->findChild<QTreeView*>(QStringLiteral("treeView"))) {
            QHeaderView* header = view->header();
            header->setStretchLastSection(false);
            header->setSectionResizeMode(0, QHeaderView::Stretch);
            for (int column = 1; column < header->count(); ++column)
                header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
        }
        const FontScale scale(fontMetrics());
        dialog->resize(scale.size(640, 380).expandedTo(dialog->sizeHint()));
        // The places beside the files show their names whole too.
        if (auto* places = dialog->findChild<QAbstractItemView*>(QStringLiteral("sidebar")))
            places->setMinimumWidth(places->sizeHintForColumn(0) + 2 * places->frameWidth() + scale.width(8));
    }
    return dialog;
}

QString Form1::pick(QFileDialog* dialog, const QLineEdit* field)
{
    // A name already typed says where the person's saves are.
    QString folder = pickerFolder;
    if (!field->text().isEmpty()) {
        const QFileInfo typed(field->text());
        const QString in = typed.isDir() ? typed.absoluteFilePath() : typed.absolutePath();
        if (QFileInfo(in).isDir())
            folder = in;
    }
    dialog->setDirectory(folder);
    if (dialog->exec() != QDialog::Accepted)
        return QString();
    const QString chosen = dialog->selectedFiles().value(0);
    if (!chosen.isEmpty())
        pickerFolder = QFileInfo(chosen).absolutePath();
    return chosen;
}

void Form1::button_Open_Click()
{
    quorvane::guarded([this] { tellOutOfMemory(); }, [&] {
        const QString chosen = pick(picker(openFileDialog, false), textBoxOpen);
        if (!chosen.isEmpty())
            textBoxOpen->setText(chosen);
    });
}

void Form1::buttonSelectSave_Click()
{
    quorvane::guarded([this] { tellOutOfMemory(); }, [&] {
        const QString chosen = pick(picker(saveFileDialog, true), textBoxSave);
        if (!chosen.isEmpty())
            textBoxSave->setText(chosen);
    });
}

void Form1::buttonWriteToRetron_Click()
{
    quorvane::guarded([this] { tellOutOfMemory(); }, [&] {
        if (textBoxOpen->text().isEmpty())
            return;
        const QByteArray dataFilename = oldFileName();
        if (dataFilename.isEmpty())
            return;

        quorvane::WriteOptions options;
        options.compress = true;
        tell(quorvane::writeInPlace(dataFilename.toStdString(), options));
    });
}

void Form1::buttonReadFromRetron_Click()
{
    quorvane::guarded([this] { tellOutOfMemory(); }, [&] {
        const QString oldName = textBoxOpen->text();
        if (oldName.isEmpty())
            return;
        const QString newName = textBoxSave->text();
        if (newName.isEmpty())
            return;

        const QByteArray dataFilename = oldFileName();
        if (dataFilename.isEmpty())
            return;
        const FileName destFilename(ConvertStringToChar(newName));
        if (!usable(destFilename))
            return;

        tell(quorvane::readOut(dataFilename.toStdString(), destFilename.get()));
    });
}

void Form1::tellOutOfMemory()
{
    tell(QString(), quorvane::refusalOf(quorvane::Kind::noMemory).c_str());
}

void Form1::tell(const quorvane::Outcome& outcome)
{
    if (!outcome.ok())
        tell(QString(), outcome.sentence.c_str());
}

// With a name, the sentence of a name that never reached the conversion.
void Form1::tell(const QString& name, const char* why)
{
    const QString sentence = name.isEmpty() ? QString::fromUtf8(why) : name + QStringLiteral(": ") + QString::fromUtf8(why);
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(L::titleText), sentence, QMessageBox::Ok, this);
    box.setObjectName(QStringLiteral("messageBox"));
    // Return and Escape both close it: it only tells.
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    box.exec();
}

void Form1::dragEnterEvent(QDragEnterEvent* event)
{
    Form_DragEnter(event);
}

void Form1::dropEvent(QDropEvent* event)
{
    Form_DragDrop(event);
}

void Form1::Form_DragEnter(QDragEnterEvent* e)
{
    // Only ever a copy: a source told "moved" may delete the save.
    if (offersFiles(e)) {
        e->setDropAction(Qt::CopyAction);
        e->accept();
    } else {
        e->ignore();
    }
}

void Form1::Form_DragDrop(QDropEvent* e)
{
    // Whatever a drop carries, it must not take the window down.
    quorvane::guarded([] {}, [&] {
        if (!offersFiles(e)) {
            e->ignore();
            return;
        }
        const QList<QUrl> urls = e->mimeData()->urls();
        for (const QUrl& url : urls) {
            if (url.isLocalFile()) {
                // The path's own bytes: QUrl keeps those that are no UTF-8
                // percent-encoded, where toLocalFile() would swap them for U+FFFD.
                setOldFileName(QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1()));
                break;
            }
        }
        e->setDropAction(Qt::CopyAction);
        e->accept();
    });
}

} // namespace Quorvane
