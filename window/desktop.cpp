#include "desktop.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QIcon>

// Outside the namespace: the macro declares the resource's global initialiser.
static void initIconResources()
{
    Q_INIT_RESOURCE(icon);
}

namespace Quorvane {

const char* const desktopId = "org.quorvane.Quorvane";

void nameForDesktop()
{
    // Qt names the X window class after the application.
    QCoreApplication::setApplicationName(QString::fromLatin1(desktopId));
    QGuiApplication::setDesktopFileName(QString::fromLatin1(desktopId));
}

void iconForDesktop()
{
    initIconResources();
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128})
        icon.addFile(QStringLiteral(":/%1/%2.png").arg(QLatin1String(desktopId)).arg(size), QSize(size, size));
    QGuiApplication::setWindowIcon(icon);
}

} // namespace Quorvane
