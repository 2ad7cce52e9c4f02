// kora-klangerzeuger: the program entry. No command line: everything is chosen in the window.

#include <QApplication>

#include "uMain.h"
#include "uSystem.h"

int main(int argc, char* argv[])
{
    QApplication Application(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(TMain::Title));
    QApplication::setApplicationDisplayName(QString::fromUtf8(TMain::Title));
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
