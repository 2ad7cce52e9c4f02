// kora-klangerzeuger: the program entry. No command line: everything is chosen in the window.

#include <QApplication>

#include "uMain.h"

int main(int argc, char* argv[])
{
    QApplication Application(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(TMain::Title));
    QApplication::setApplicationDisplayName(QString::fromUtf8(TMain::Title));
    TMain Main;
    Main.show();
    return QApplication::exec();
}
