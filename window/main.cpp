#include "desktop.h"
#include "form1.h"
#include "Process.h"

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QList>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* const usage = "Usage: quorvane [FILE]\n"
                          "Opens the window \"Retron 5 Quorvane\", with FILE in \"Old file name\".\n"
                          "See man quorvane, and quorvane-cli for the command line.\n";

const char* const noDisplay = "quorvane: cannot open a display here; start it from a desktop session";

// What Qt says while it looks for a display is held back: when it finds none
// it ends the program with several lines and an abort, and one line says it.
QList<QByteArray> heldBack;

void holdBack(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtFatalMsg) {
        heldBack << message.toLocal8Bit();
        return;
    }
    QByteArray shown;
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "QT_QPA_PLATFORM"}) {
        const QByteArray value = qgetenv(name);
        if (!value.isEmpty())
            shown += QByteArray(shown.isEmpty() ? "" : " ") + name + '=' + value;
    }
    std::fprintf(stderr, "%s (%s cannot be opened)\n", noDisplay, shown.constData());
    std::fflush(stderr);
    std::_Exit(1);
}

bool displayNamed()
{
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (!qEnvironmentVariableIsEmpty(name))
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    quorvane::holdStandardDescriptors();
    quorvane::failWritesPastSizeLimit();

    // quorvane [--] [FILE]; a desktop passes the file it was asked to open.
    const char* file = nullptr;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        if (options && std::strcmp(argv[i], "--") == 0) {
            options = false;
        } else if (options && (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0)) {
            std::fputs(usage, stdout);
            return 0;
        } else if (options && std::strcmp(argv[i], "--version") == 0) {
            std::puts("quorvane " QUORVANE_VERSION);
            return 0;
        } else if (options && argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "quorvane: unknown option %s\n%s", argv[i], usage);
            return 2;
        } else if (file == nullptr) {
            file = argv[i];
        }
    }

    // Qt is handed no arguments to interpret: a save's name is never an option of Qt's.
    int qtArgc = 1;
    char programName[] = "quorvane";
    char* qtArgv[] = {programName, nullptr};
    if (!displayNamed()) {
        std::fprintf(stderr, "%s (DISPLAY is not set)\n", noDisplay);
        return 1;
    }
    Quorvane::nameForDesktop();
    const QtMessageHandler before = qInstallMessageHandler(holdBack);
    QApplication app(qtArgc, qtArgv);
    qInstallMessageHandler(before);
    for (const QByteArray& line : heldBack)
        std::fprintf(stderr, "%s\n", line.constData());
    heldBack.clear();
    Quorvane::iconForDesktop();

    Quorvane::Form1 form;
    if (file != nullptr)
        form.setOldFileName(QByteArray(file));
    form.show();
    app.exec();
    return 0;
}
