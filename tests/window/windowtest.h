#pragma once

// What the window tests share: reaching the window's parts by their names,
// the way a person reaches them by their captions.

#include <QObject>
#include <QString>

template <typename T>
T* part(QObject& form, const char* name)
{
    return form.findChild<T*>(QString::fromLatin1(name));
}

#include <QApplication>
#include <QMessageBox>
#include <QStringList>
#include <QTest>
#include <QTimer>

// Answers every message box the window raises while it lives, as a person
// would, with Return or Escape, and keeps what each one said.
class MessageCatcher
{
public:
    explicit MessageCatcher(Qt::Key key = Qt::Key_Return)
    {
        timer.setInterval(10);
        QObject::connect(&timer, &QTimer::timeout, [this, key] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (box == nullptr || box == last)
                return;
            last = box;
            titles << box->windowTitle();
            texts << box->text();
            modal << box->isModal();
            QTest::keyClick(box, key);
        });
        timer.start();
    }

    QStringList titles;
    QStringList texts;
    QList<bool> modal;

private:
    QTimer timer;
    QMessageBox* last = nullptr;
};
