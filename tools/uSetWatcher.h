#pragma once
// Watches a sound set's file and its wave files, and says once, a moment after the last change
// settles, that the set should be read again. Editors that save by writing a new file and renaming
// it over the old one are followed too (the folders are watched as well). Main thread, with a Qt
// event loop.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QFileSystemWatcher;
class QTimer;

class TSetWatcher {
public:
    // Changed runs on the event loop, SettleMs after the last change seen.
    TSetWatcher(std::function<void()> Changed, int SettleMs = 100);
    ~TSetWatcher();
    TSetWatcher(const TSetWatcher&) = delete;
    TSetWatcher& operator=(const TSetWatcher&) = delete;

    // The files to watch from now on (the set, its wave files); a backslash separates folders.
    void Watch(const std::vector<std::string>& Files);

private:
    void Seen();

    std::function<void()> FChanged;
    std::unique_ptr<QFileSystemWatcher> FWatcher;
    std::unique_ptr<QTimer> FSettle;
    std::vector<std::string> FFiles;
    std::vector<std::pair<long long, long long>> FStamps; // each file's last write (ms) and size
};
