#include "form1.h"

#include <QApplication>

#include <csignal>

int main()
{
    // Past a file-size limit a write should fail and be told, not end the program.
    std::signal(SIGXFSZ, SIG_IGN);

    // The program reads no arguments, and Qt is handed none to interpret.
    int qtArgc = 1;
    char programName[] = "quorvane";
    char* qtArgv[] = {programName, nullptr};
    QApplication app(qtArgc, qtArgv);

    Quorvane::Form1 form;
    form.show();
    app.exec();
    return 0;
}
