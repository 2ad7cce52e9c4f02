#include "tools/uSetWatcher.h"

#include <algorithm>

#include <QDateTime>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

namespace {

// When a file was last written and how long it is; -1, -1 for a file that is not there.
std::pair<long long, long long> Stamp(const std::string& File)
{
    const QFileInfo info(QString::fromStdString(File));
    if (!info.exists())
        return {-1, -1};
    return {info.lastModified().toMSecsSinceEpoch(), info.size()};
}

} // namespace

TSetWatcher::TSetWatcher(std::function<void()> Changed, int SettleMs)
    : FChanged(std::move(Changed)), FWatcher(std::make_unique<QFileSystemWatcher>()), FSettle(std::make_unique<QTimer>())
{
    FSettle->setSingleShot(true);
    FSettle->setInterval(SettleMs);
    QObject::connect(FSettle.get(), &QTimer::timeout, [this] { FChanged(); });
    QObject::connect(FWatcher.get(), &QFileSystemWatcher::fileChanged, [this] { Seen(); });
    QObject::connect(FWatcher.get(), &QFileSystemWatcher::directoryChanged, [this] { Seen(); });
}

TSetWatcher::~TSetWatcher() = default;

void TSetWatcher::Watch(const std::vector<std::string>& Files)
{
    if (!FWatcher->files().isEmpty())
        FWatcher->removePaths(FWatcher->files());
    if (!FWatcher->directories().isEmpty())
        FWatcher->removePaths(FWatcher->directories());
    FFiles.clear();
    FStamps.clear();
    for (std::string file : Files) {
        std::replace(file.begin(), file.end(), '\\', '/');
        FFiles.push_back(file);
        FStamps.push_back(Stamp(file));
        const QString path = QString::fromStdString(file);
        if (QFileInfo::exists(path))
            FWatcher->addPath(path);
        const QString folder = QFileInfo(path).absolutePath();
        if (!FWatcher->directories().contains(folder))
            FWatcher->addPath(folder);
    }
}

void TSetWatcher::Seen()
{
    // A folder changes for any file in it; only a change to one of ours counts. A file replaced by
    // a rename is no longer watched under its name: watch it again.
    bool changed = false;
    for (std::size_t i = 0; i < FFiles.size(); ++i) {
        const auto stamp = Stamp(FFiles[i]);
        const QString path = QString::fromStdString(FFiles[i]);
        if (stamp.first != -1 && !FWatcher->files().contains(path))
            FWatcher->addPath(path);
        if (stamp != FStamps[i]) {
            FStamps[i] = stamp;
            changed = true;
        }
    }
    if (changed)
        FSettle->start();
}
