/*
 * Finds the program's directories, filters Qt's messages, raises a thread's priority and brings
 * termination signals to the event loop. A signal travels from NoteSignal through SignalPipe to a
 * QSocketNotifier, whose slot empties the pipe and calls the program's handler.
 */
#include "os/uSystem.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <QCoreApplication>
#include <QSocketNotifier>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

#include "os/uStopSignal.h"

namespace {

constexpr int AboveNormalNice = -1;

// A signal handler may do next to nothing: it writes a byte into this pipe, and the event loop,
// which watches the other end, runs the real handler.
int SignalPipe[2] = {-1, -1};

void NoteSignal(int)
{
    // write may change errno, and the interrupted code may be about to read its own value. A write
    // refused by a full pipe loses nothing, since the bytes already in it wake the event loop.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(SignalPipe[1], &byte, 1);
    errno = saved;
}

bool AskRealtimeKit(pid_t Tid)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    QDBusInterface rtkit("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                         "org.freedesktop.RealtimeKit1", bus);
    if (!rtkit.isValid())
        return false;
    rtkit.setTimeout(2000);
    const QDBusMessage reply = rtkit.call("MakeThreadHighPriority", static_cast<qulonglong>(Tid), AboveNormalNice);
    // An error reply, which is also what a call gets after the 2 seconds, counts as a refusal.
    return reply.type() == QDBusMessage::ReplyMessage;
}

} // namespace

std::string ExecutableDir()
{
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return "./";
    return exe.parent_path().string() + "/";
}

std::string WaveBaseDir()
{
    const char* base = std::getenv("KORA_BASE");
    if (!base || !*base)
        return ExecutableDir();
    std::string dir = base;
    if (dir.back() != '/')
        dir += '/';
    return dir;
}

namespace {

QtMessageHandler QtDefaultHandler = nullptr;

void FilterQtMessage(QtMsgType Type, const QMessageLogContext& Context, const QString& Message)
{
    if (Type == QtWarningMsg && Message.startsWith("QStandardPaths: XDG_RUNTIME_DIR not set"))
        return;
    QtDefaultHandler(Type, Context, Message);
}

} // namespace

void DropHarmlessQtNotices()
{
    QtDefaultHandler = qInstallMessageHandler(&FilterQtMessage);
}

bool RaiseThreadPriority()
{
    const pid_t tid = gettid();
    // getpriority can return -1 both as an error and as a real nice value, here the very one
    // wanted. Only errno, cleared beforehand, tells the two apart.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0 && current <= AboveNormalNice)
        return true;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), AboveNormalNice) == 0)
        return true;
    return AskRealtimeKit(tid);
}

void HandleTerminationSignals(std::function<void()> Handler)
{
    // Non-blocking matters at both ends: the handler must not hang on a full pipe, and the read
    // loop below ends when the pipe is empty. The pipe must exist before OnStopSignals installs
    // the handler that writes to it.
    if (pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot watch for signals");
    auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [handler = std::move(Handler)] {
        char bytes[16];
        // Emptying the pipe keeps the notifier from firing again for the same bytes. Several
        // signals that arrive before the loop runs lead to one handler call.
        while (read(SignalPipe[0], bytes, sizeof bytes) > 0) {
        }
        handler();
    });
    OnStopSignals(NoteSignal);
}

const char* KoraVersion()
{
    return KORA_VERSION;
}
