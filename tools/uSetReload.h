#pragma once
// Reading a playing set again when its file or one of its wave files changes, for kora-klang
// --watch and the window's inspector alike: the set read again waits for the next value message
// and then takes over from the one playing; one that fails to load is dropped, and the old plays
// on. What became of each reading is told in the same words wherever it runs. Main thread, with
// a Qt event loop (tools/uSetWatcher.h).

#include <functional>
#include <memory>
#include <string>

#include "tools/uSetWatcher.h"

class TSounds;

class TSetReload {
public:
    // How a reading went: Abandoned when the program is on its way out and nothing is to be said.
    enum class TLoaded { Loaded, Failed, Abandoned };
    // Reads the set into the empty sounds given, on the device the playing set plays on, telling
    // its faults and warnings as the caller does.
    using TLoad = std::function<TLoaded(TSounds& Sounds)>;
    using TSay = std::function<void(const std::string& Text)>;

    // Watches SetFile and the wave files of Playing, which must outlive this.
    TSetReload(std::string SetFile, TSounds& Playing, TLoad Load, TSay Say);
    ~TSetReload();
    TSetReload(const TSetReload&) = delete;
    TSetReload& operator=(const TSetReload&) = delete;

    // Whether a set read again waits to take over.
    bool Pending() const { return FReloaded != nullptr; }
    // The set read again replaces the playing one in place: the old sounds stop, the new ones
    // play. Nothing happens when none waits.
    void TakeOver();

private:
    void Reload();
    // Watches the set's file, and the wave files of the set playing and of Tried, the set just read.
    void Watch(const TSounds* Tried);

    std::string FSetFile;
    TSounds& FPlaying;
    TLoad FLoad;
    TSay FSay;
    std::unique_ptr<TSetWatcher> FWatcher;
    std::unique_ptr<TSounds> FReloaded;
};
