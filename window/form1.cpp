#include "form1.h"

#include "convertstringtochar.h"

#include <Conversion.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QDir>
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

const char* const titleText = "Retron 5 Quorvane";
const char* const labelOpenText = "Old file name";
const char* const labelSaveText = "New file name (leave empty when writing file)";
const char* const writeText = "Write as Retron 5 file";
const char* const readText = "Read from Retron5 file";

// The layout below is drawn for a font whose average letter measures 6 x 13
// pixels. The real font is measured as the mean advance of a-z A-Z, rounded
// to a whole pixel, by its line height, and every place and size is scaled
// by the ratio, so the texts keep their room under any font.
class FontScale
{
public:
    explicit FontScale(const QFontMetrics& fm)
        : x(qRound(fm.horizontalAdvance(
                QStringLiteral("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")) / 52.0) / 6.0),
          y(fm.height() / 13.0)
    {
    }

    int width(int w) const { return qRound(w * x); }
    QPoint point(int px, int py) const { return {qRound(px * x), qRound(py * y)}; }
    QSize size(int w, int h) const { return {qRound(w * x), qRound(h * y)}; }
    QRect rect(int px, int py, int w, int h) const { return {point(px, py), size(w, h)}; }

private:
    double x;
    double y;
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

// A conversion button keeps this much room on each side of its text; where
// its text needs more than the layout gives, the button grows on its free
// side only, and nothing else moves.
constexpr int buttonTextMargin = 8;

void fitText(QPushButton* button, const FontScale& scale, bool growLeft)
{
    const int needed = button->fontMetrics().horizontalAdvance(button->text()) + 2 * scale.width(buttonTextMargin);
    const QRect drawn = button->geometry();
    if (needed <= drawn.width())
        return;
    QRect grown = drawn;
    if (growLeft)
        grown.setLeft(drawn.right() + 1 - needed);
    else
        grown.setWidth(needed);
    button->setGeometry(grown);
}

using FileName = std::unique_ptr<char[]>;

// An empty name would send the codec to a ".sav" in the current folder.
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
    button_Open->setGeometry(scale.rect(398, 25, 20, 20));
    setUpPictureButton(button_Open, "button_Open.BackgroundImage");
    connect(button_Open, &QPushButton::clicked, this, &Form1::button_Open_Click);

    textBoxOpen->setObjectName(QStringLiteral("textBoxOpen"));
    textBoxOpen->setGeometry(scale.rect(12, 25, 380, 20));

    labelOpen->setObjectName(QStringLiteral("labelOpen"));
    labelOpen->setText(QString::fromUtf8(labelOpenText));
    labelOpen->setGeometry(scale.rect(12, 9, 68, 13));
    labelOpen->adjustSize();

    labelSave->setObjectName(QStringLiteral("labelSave"));
    labelSave->setText(QString::fromUtf8(labelSaveText));
    labelSave->setGeometry(scale.rect(12, 62, 218, 13));
    labelSave->adjustSize();

    textBoxSave->setObjectName(QStringLiteral("textBoxSave"));
    textBoxSave->setGeometry(scale.rect(12, 79, 380, 20));

    buttonSelectSave->setObjectName(QStringLiteral("buttonSelectSave"));
    buttonSelectSave->setGeometry(scale.rect(398, 79, 20, 20));
    setUpPictureButton(buttonSelectSave, "buttonSelectSave.BackgroundImage");
    connect(buttonSelectSave, &QPushButton::clicked, this, &Form1::buttonSelectSave_Click);

    buttonWriteToRetron->setObjectName(QStringLiteral("buttonWriteToRetron"));
    buttonWriteToRetron->setGeometry(scale.rect(12, 114, 122, 23));
    buttonWriteToRetron->setText(QString::fromUtf8(writeText));
    connect(buttonWriteToRetron, &QPushButton::clicked, this, &Form1::buttonWriteToRetron_Click);

    buttonReadFromRetron->setObjectName(QStringLiteral("buttonReadFromRetron"));
    buttonReadFromRetron->setGeometry(scale.rect(270, 114, 122, 23));
    buttonReadFromRetron->setText(QString::fromUtf8(readText));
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
    setWindowTitle(QString::fromUtf8(titleText));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
    setFixedSize(scale.size(430, 145));

    pickerFolder = QDir::homePath();
}

void Form1::setOldFileName(const QString& name)
{
    textBoxOpen->setText(name);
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

QString Form1::pick(QFileDialog* dialog)
{
    dialog->setDirectory(pickerFolder);
    if (dialog->exec() != QDialog::Accepted)
        return QString();
    const QString chosen = dialog->selectedFiles().value(0);
    if (!chosen.isEmpty())
        pickerFolder = QFileInfo(chosen).absolutePath();
    return chosen;
}

void Form1::button_Open_Click()
{
    const QString chosen = pick(picker(openFileDialog, false));
    if (!chosen.isEmpty())
        textBoxOpen->setText(chosen);
}

void Form1::buttonSelectSave_Click()
{
    const QString chosen = pick(picker(saveFileDialog, true));
    if (!chosen.isEmpty())
        textBoxSave->setText(chosen);
}

// A failed conversion says what went wrong, in the sentence every front end
// uses; one that worked shows nothing. The names are declared before the
// conversion so that they outlive it.

void Form1::buttonWriteToRetron_Click()
{
    const QString oldName = textBoxOpen->text();
    if (oldName.isEmpty())
        return;

    const FileName dataFilename(ConvertStringToChar(oldName));
    if (!usable(dataFilename))
        return;

    // Never wraps a container again, whatever the button is pressed for.
    quorvane::WriteOptions options;
    options.compress = true;
    tell(quorvane::writeInPlace(dataFilename.get(), options));
}

void Form1::buttonReadFromRetron_Click()
{
    const QString oldName = textBoxOpen->text();
    if (oldName.isEmpty())
        return;
    const QString newName = textBoxSave->text();
    if (newName.isEmpty())
        return;

    const FileName dataFilename(ConvertStringToChar(oldName));
    const FileName destFilename(ConvertStringToChar(newName));
    if (!usable(dataFilename) || !usable(destFilename))
        return;

    tell(quorvane::readOut(dataFilename.get(), destFilename.get()));
}

void Form1::tell(const quorvane::Outcome& outcome)
{
    if (outcome.ok())
        return;
    QMessageBox box(QMessageBox::Warning, QString::fromUtf8(titleText),
                    QString::fromUtf8(outcome.sentence.c_str()), QMessageBox::Ok, this);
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
    try {
        if (!offersFiles(e)) {
            e->ignore();
            return;
        }
        const QList<QUrl> urls = e->mimeData()->urls();
        for (const QUrl& url : urls) {
            if (url.isLocalFile()) {
                textBoxOpen->setText(url.toLocalFile());
                break;
            }
        }
        e->setDropAction(Qt::CopyAction);
        e->accept();
    } catch (...) {
    }
}

} // namespace Quorvane
