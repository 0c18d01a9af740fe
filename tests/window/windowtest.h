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
