#include "convertstringtochar.h"

#include <QByteArray>
#include <QString>
#include <QStringEncoder>

#include <cstring>
#include <new>

char* ConvertStringToChar(const QString& Value)
{
    // Linux file names are bytes, and Qt names files in UTF-8; the codec
    // must open the very file the person picked, so the locale is no guide.
    QStringEncoder toUtf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    QByteArray bytes = toUtf8.encode(Value);
    // The encoder puts U+FFFD in for a lone surrogate; a name spelled that
    // way would be some other file.
    if (toUtf8.hasError())
        bytes.clear();

    char* name = new (std::nothrow) char[static_cast<std::size_t>(bytes.size()) + 1];
    if (name == nullptr)
        return nullptr;
    std::memcpy(name, bytes.constData(), static_cast<std::size_t>(bytes.size()));
    name[bytes.size()] = '\0';
    return name;
}
