// kora-demo-server: the data server's side of the protocol, for demos, tests and benchmarks.
// It greets every client, takes its list of wanted IDs and then streams CMD_DATA messages,
// either from a small built-in table of slow curves or replayed from a CSV file. Whatever the
// client sends that breaks the protocol is reported on stderr.

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include "os/uSystem.h"
#include "sound/uDriveFile.h"
#include "tools/kora-demo-server/uDemoDrive.h"
#include "tools/kora-demo-server/uDemoServer.h"

namespace {

// A command line that does not say what to do: exit status 64, as for every program of ours.
class EUsage : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses the option as a decimal int first and narrows it only after the range check, so 255
// passes while 256 is refused instead of wrapping to 0. An option left out yields its declared
// default. Text that is no number clears ok and, like a value out of range, ends in EUsage.
std::uint8_t ResultOption(const QCommandLineParser& p, const QString& Name)
{
    bool ok = false;
    const int v = p.value(Name).toInt(&ok);
    if (!ok || v < 0 || v > 255)
        throw EUsage("--" + Name.toStdString() + " wants a number 0..255, not \"" +
                                 p.value(Name).toStdString() + "\"");
    return static_cast<std::uint8_t>(v);
}

// Turns the command line into checked options or throws: EUsage for a bad command line, which main
// maps to status 64, while other exceptions lead to status 1. With --help or --version it does not
// return, since Qt's showHelp and showVersion end the process.
TDemoOptions ParseOptions(QCoreApplication& App)
{
    QCommandLineParser p;
    // The cast to int keeps std::to_string from printing six decimals: 120 seconds would otherwise
    // read 120.000000.
    p.setApplicationDescription(QString::fromStdString(
        "The data server side of Kora-Klangerzeuger's protocol, for demos and tests.\n"
        "\n"
        "For every client: reads CMD_HELLO and answers CMD_HELLO_REPLY; reads the CMD_NEEDED_DATA\n"
        "items up to their end message and answers CMD_NEEDED_DATA_REPLY; then sends CMD_DATA\n"
        "messages, each with one 5-byte record (id, binary32 little-endian) per requested ID it has\n"
        "a value for. It streams whatever result it answered, so a client's handling of a refused\n"
        "request can be watched. Anything the client sends that breaks the protocol (frame sizes,\n"
        "codes, the 23-byte CMD_HELLO with its name) is reported on stderr as PROTOCOL ERROR.\n"
        "\n"
        "Values come from a built-in drive: a car going round a course of " +
        std::to_string(static_cast<int>(DriveSeconds)) + " seconds, then\nstarting over:\n" + DriveTable() +
        "\n"
        // Each line of the example carries what it means two blanks on, so that help2man keeps
        // the lines apart in the manual page (it runs untagged indented lines into one).
        "Or from --replay FILE, a CSV file of one value per line, as in this example (the right\n"
        "column says what each line means and is not part of the file):\n"
        "  seconds,id,name,value   the header\n"
        "  0,1,RPM,800             at 0 s ID 1 (named RPM for the reader) is 800\n"
        "  0,3,Speed,0x1.4p+5      in the same message ID 3 is 40, as a C99 hex float\n"
        "  0.05,1,RPM,812.5        50 ms later ID 1 is 812.5\n"
        "Seconds count from the start of the stream, never decreasing; id 0..255; the name is\n"
        "for the reader only; the value a decimal (9 significant digits keep every bit) or a C99\n"
        "hex float. Lines with the same seconds go out as one message at that time. The file\n"
        "starts over when it ends.\n"
        "\n"
        "Exit status: 1 it cannot listen or read the replay file; 64 bad command line."));
    const QCommandLineOption help = p.addHelpOption();
    const QCommandLineOption version = p.addVersionOption();
    // The default stands twice, in the help text for the reader and as the last argument for the
    // parser; change both together. The same goes for --listen and --rate.
    p.addOption({"port", "TCP port to listen on (0: any free port; the port is printed); default 1435.", "N", "1435"});
    p.addOption({"listen", "Address to listen on; default 127.0.0.1.", "ADDR", "127.0.0.1"});
    p.addOption({"hello-result", "Result byte of CMD_HELLO_REPLY (0 accepts).", "N", "0"});
    p.addOption({"needed-result", "Result byte of CMD_NEEDED_DATA_REPLY (0 accepts).", "N", "0"});
    p.addOption({"rate", "CMD_DATA messages per second; 0 sends as fast as the client takes them. "
                         "With --replay only 0 has an effect: otherwise the file's seconds set the pace. Default 20.",
                 "HZ", "20"});
    // No default here or for --write-drive: value() is then empty, and isSet() tells whether the
    // option was given.
    p.addOption({"replay", "Send the values of this CSV file instead of the built-in curves.", "FILE"});
    p.addOption({"write-drive", "Write one round of the built-in drive to this CSV file, --rate lines of every value "
                                "per second, and end (for kora-klang --replay).",
                 "FILE"});
    // parse() only reports failure, whereas process() would end the program itself with its own
    // status. The price is that help and version must be handled by hand below.
    if (!p.parse(App.arguments()))
        throw EUsage(p.errorText().toStdString());
    // Qt lists --help-all beside --help; our programs have no options of Qt's to add to it.
    if (p.isSet(help) || p.isSet("help-all"))
        p.showHelp(0);
    if (p.isSet(version))
        p.showVersion();
    if (!p.positionalArguments().isEmpty())
        throw EUsage("unexpected argument \"" + p.positionalArguments().first().toStdString() + "\"");

    TDemoOptions o;
    // Takes numeric addresses only; no name is looked up, so "localhost" is refused.
    if (!o.Listen.setAddress(p.value("listen")))
        throw EUsage("--listen wants an IP address, not \"" + p.value("listen").toStdString() + "\"");
    bool ok = false;
    // Checked as an int before the cast to quint16, where 65536 would become 0 and so silently
    // mean any free port.
    const int port = p.value("port").toInt(&ok);
    if (!ok || port < 0 || port > 65535)
        throw EUsage("--port wants a number 0..65535, not \"" + p.value("port").toStdString() + "\"");
    o.Port = static_cast<quint16>(port);
    o.HelloResult = ResultOption(p, "hello-result");
    o.NeededResult = ResultOption(p, "needed-result");
    o.Rate = p.value("rate").toDouble(&ok);
    if (!ok || !(o.Rate >= 0) || o.Rate > 1e6)
        throw EUsage("--rate wants messages per second, 0 up to 1000000, not \"" +
                                 p.value("rate").toStdString() + "\"");
    // Rate 0 means unpaced sending, which gives no time step between the lines of a file.
    if (p.isSet("write-drive") && o.Rate <= 0)
        throw EUsage("--write-drive wants a --rate above 0");
    o.WriteDrive = p.value("write-drive").toStdString();
    // Read last, so that a mistake in the other options is reported before the file is touched.
    if (p.isSet("replay"))
        o.Replay = LoadDriveFile(p.value("replay").toStdString());
    return o;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // Name and version must be set before ParseOptions, because showVersion prints them.
    QCoreApplication::setApplicationName("kora-demo-server");
    QCoreApplication::setApplicationVersion(KoraVersion());
    TDemoOptions options;
    try {
        options = ParseOptions(app);
    } catch (const EUsage& e) {
        // This handler must stay ahead of the one for std::exception, a base of EUsage, or usage
        // errors would end with status 1.
        std::fprintf(stderr, "kora-demo-server: %s\nTry kora-demo-server --help.\n", e.what());
        return 64;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kora-demo-server: %s\n", e.what());
        return 1;
    }

    // Writing the drive replaces serving: no socket is opened and the event loop never starts.
    if (!options.WriteDrive.empty()) {
        try {
            WriteDrive(options.WriteDrive, options.Rate);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kora-demo-server: %s\n", e.what());
            return 1;
        }
        return 0;
    }

    QTcpServer server;
    if (!server.listen(options.Listen, options.Port)) {
        std::fprintf(stderr, "kora-demo-server: cannot listen on %s:%u: %s\n", options.Listen.toString().toUtf8().constData(),
                     options.Port, server.errorString().toUtf8().constData());
        return 1;
    }
    // Prints the port the server really got, which differs from options.Port when that is 0.
    std::fprintf(stderr, "kora-demo-server: listening on %s:%u\n", options.Listen.toString().toUtf8().constData(),
                 server.serverPort());

    // One drive serves all clients. Locals die in reverse order, so the clients go first, then the
    // drive, then the server along with the sockets it still owns as children.
    const TDrive drive;
    std::map<QTcpSocket*, std::unique_ptr<TDemoClient>> clients;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        // Takes all connections waiting at this moment; nextPendingConnection returns null once
        // none is left.
        while (QTcpSocket* s = server.nextPendingConnection()) {
            clients[s] = std::make_unique<TDemoClient>(s, options, drive);
            // Queued, because the socket can emit disconnected while a method of its client is
            // still running; erasing at once would destroy that object under its own feet. s is
            // captured by value, as the loop variable is gone by then.
            QObject::connect(s, &QTcpSocket::disconnected, &server, [&clients, s] {
                clients.at(s)->Note("disconnected");
                // The client goes before its socket, which is released only once control is back
                // in the event loop.
                clients.erase(s);
                s->deleteLater();
            }, Qt::QueuedConnection);
        }
    });
    return QCoreApplication::exec();
}
