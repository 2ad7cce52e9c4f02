/*
 * Finds the executable's directory through /proc and raises the calling thread's priority.
 * RaiseThreadPriority() tries the direct system call first and turns to RealtimeKit over the
 * system bus only when that is refused.
 */
#include "uSystem.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

namespace {

constexpr int AboveNormalNice = -1;

bool AskRealtimeKit(pid_t tid)
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    QDBusInterface rtkit("org.freedesktop.RealtimeKit1", "/org/freedesktop/RealtimeKit1",
                         "org.freedesktop.RealtimeKit1", bus);
    if (!rtkit.isValid())
        return false;
    rtkit.setTimeout(2000);
    const QDBusMessage reply = rtkit.call("MakeThreadHighPriority", static_cast<qulonglong>(tid), AboveNormalNice);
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

bool RaiseThreadPriority()
{
    const pid_t tid = gettid();
    // getpriority may return -1 as a valid nice value, and -1 is AboveNormalNice itself, so only
    // errno tells success from failure. It has to be cleared first, since a successful call leaves
    // an old error standing.
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0 && current <= AboveNormalNice)
        return true;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(tid), AboveNormalNice) == 0)
        return true;
    return AskRealtimeKit(tid);
}

const char* KoraVersion()
{
    return KORA_VERSION;
}
