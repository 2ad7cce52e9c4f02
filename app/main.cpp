// kora-klangerzeuger: the program entry. Everything is chosen in the window; the command line
// only answers --help and --version, before any display is needed. Options with a single dash
// are Qt's own (-platform, -style, ...) and go to Qt as they always did.

#include <cstdio>
#include <cstring>

#include <QApplication>

#include "app/uGerman.h"
#include "app/uMain.h"
#include "os/uSystem.h"

namespace {

constexpr int ExitUsage = 64;

const char* const Help =
    "Usage: kora-klangerzeuger [--help | --version]\n"
    "The window of Kora-Klangerzeuger: load a sound set (\"Soundset laden\"), connect to a data\n"
    "server (\"Verbinden\", localhost:1435 unless changed), start and stop the audio.\n"
    "Everything else is chosen in the window; kora-klang(1) is the same engine on the command line.\n"
    "\n"
    "  --help     print this help and exit\n"
    "  --version  print the program's version and exit\n"
    "\n"
    "The KORA_* environment variables of kora-klang(1) apply to the window too.\n"
    "Exit status: 0; 64 for a command line it cannot follow.\n";

// The answer to the command line before any display is opened: an exit status, or -1 to go on
// and open the window.
int CommandLine(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::fputs(Help, stdout);
            return 0;
        }
        if (std::strcmp(arg, "--version") == 0) {
            std::printf("kora-klangerzeuger %s\n", KoraVersion());
            return 0;
        }
        if (arg[0] == '-' && arg[1] != '-' && arg[1] != '\0') {
            // Qt's, with its value where one follows (-platform offscreen); Qt reads them.
            if (i + 1 < argc && argv[i + 1][0] != '-')
                ++i;
            continue;
        }
        std::fprintf(stderr, "kora-klangerzeuger: %s '%s'\nTry kora-klangerzeuger --help.\n",
                     arg[0] == '-' ? "unknown option" : "no arguments are taken, not", arg);
        return ExitUsage;
    }
    return -1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (const int status = CommandLine(argc, argv); status >= 0)
        return status;
    DropHarmlessQtNotices();
    QApplication Application(argc, argv);
    QApplication::setApplicationName(QString::fromUtf8(TMain::Title));
    QApplication::setApplicationDisplayName(QString::fromUtf8(TMain::Title));
    QApplication::setApplicationVersion(KoraVersion());
    SpeakGerman(Application);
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
