// kora-klangerzeuger: the program entry. Everything is chosen in the window; the command line
// only answers --version, before any display is needed.

#include <cstdio>
#include <cstring>

#include <QApplication>

#include "uMain.h"
#include "uSystem.h"

int main(int argc, char* argv[])
{
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("kora-klangerzeuger %s\n", KoraVersion());
        return 0;
    }
    QApplication Application(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(TMain::Title));
    QApplication::setApplicationDisplayName(QString::fromUtf8(TMain::Title));
    QApplication::setApplicationVersion(KoraVersion());
    TMain Main;
    Main.show();
    return QApplication::exec();
}
