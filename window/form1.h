#pragma once

#include <QByteArray>
#include <QString>
#include <QWidget>

class QDragEnterEvent;
class QDropEvent;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quorvane {
struct Outcome;
}

namespace Quorvane {

// The converter window: two name fields with their pickers, and the two
// buttons that turn the old file into a container in place or read one back.
class Form1 : public QWidget
{
    Q_OBJECT

public:
    explicit Form1(QWidget* parent = nullptr);
    ~Form1() override;

    // Puts a name into "Old file name", as `quorvane FILE` does at the start:
    // the file's own bytes, which the field may not show exactly, are the
    // ones converted for as long as the field shows what they were shown as.
    void setOldFileName(const QByteArray& name);
    // A name as text, which holds what it shows.
    void setOldFileName(const QString& name);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void InitializeComponent();

    void button_Open_Click();
    void buttonSelectSave_Click();
    void buttonWriteToRetron_Click();
    void buttonReadFromRetron_Click();
    void Form_DragEnter(QDragEnterEvent* e);
    void Form_DragDrop(QDropEvent* e);
    void tell(const quorvane::Outcome& outcome);
    void tell(const QString& name, const char* why);
    // What a slot that ran out of memory says instead.
    void tellOutOfMemory();
    // The bytes of the name in "Old file name"; empty, and told, when the
    // text stands for bytes it cannot show.
    QByteArray oldFileName();
    // The dialog of that member, made on first use and kept for every later one.
    QFileDialog* picker(QFileDialog*& dialog, bool saving);
    // Shows it in the folder of the name in `field`, or else where the
    // pickers are at; the chosen path, or empty.
    QString pick(QFileDialog* dialog, const QLineEdit* field);

    QPushButton* button_Open;
    QFileDialog* openFileDialog;
    QLineEdit* textBoxOpen;
    QLabel* labelOpen;
    QFileDialog* saveFileDialog;
    QLabel* labelSave;
    QLineEdit* textBoxSave;
    QPushButton* buttonSelectSave;
    QPushButton* buttonWriteToRetron;
    QPushButton* buttonReadFromRetron;

    // Where a picker opens whose field names no folder: the home folder,
    // then the folder of the last file picked in either one.
    QString pickerFolder;

    // The bytes of the last name given by the command line or a drop, and
    // the text they showed as.
    QByteArray oldNameBytes;
    QString oldNameShown;
};

} // namespace Quorvane
