// kora-klangerzeuger: the program entry. Everything is chosen in the window; the command line
// only answers --version, before any display is needed.

#include <cstdio>
#include <cstring>

#include <QApplication>

#include "app/uMain.h"
#include "os/uSystem.h"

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
    // SIGINT and SIGTERM close the window as its close button does: the streams and the master
    // output stop, a recording is finished. A box or dialog waiting for an answer goes first.
    TMain* window = nullptr;
    bool signalled = false;
    HandleTerminationSignals([&] {
        signalled = true;
        while (QWidget* modal = QApplication::activeModalWidget())
            if (!modal->close())
                break;
        if (window)
            window->close();
    });
    TMain Main;
    window = &Main;
    if (signalled) {
        Main.close();
        return 0;
    }
    Main.show();
    return QApplication::exec();
}
