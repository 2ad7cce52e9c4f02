/*
 * Replaces a playing sound set in two steps. A file change runs Reload, which loads into a
 * separate TSounds kept in FReloaded. TakeOver later swaps it in.
 */
#include "tools/uSetReload.h"

#include <utility>
#include <vector>

#include "sound/uSound.h"

TSetReload::TSetReload(std::string SetFile, TSounds& Playing, TLoad Load, TSay Say)
    : FSetFile(std::move(SetFile)), FPlaying(Playing), FLoad(std::move(Load)), FSay(std::move(Say)),
      FWatcher(std::make_unique<TSetWatcher>([this] { Reload(); }))
{
    Watch(nullptr);
}

TSetReload::~TSetReload() = default;

void TSetReload::Reload()
{
    auto sounds = std::make_unique<TSounds>();
    const TLoaded loaded = FLoad(*sounds);
    if (loaded == TLoaded::Abandoned)
        return;
    // Done for a failed reading too, so that mending one of its files triggers another.
    Watch(sounds.get());
    if (loaded == TLoaded::Failed) {
        FSay(FSetFile + " did not load; the set loaded before plays on");
        return;
    }
    FSay("read " + FSetFile + " again: " + std::to_string(sounds->Count()) +
         " sounds, taking over at the next value message");
    FReloaded = std::move(sounds);
}

void TSetReload::TakeOver()
{
    if (!FReloaded)
        return;
    // The old sounds must stop before the swap, while FPlaying still holds them; reset then
    // destroys them ahead of the new start.
    StopSounds(FPlaying);
    std::swap(FPlaying.FList, FReloaded->FList);
    std::swap(FPlaying.FName, FReloaded->FName);
    FReloaded.reset();
    StartSounds(FPlaying);
}

void TSetReload::Watch(const TSounds* Tried)
{
    std::vector<std::string> files{FSetFile};
    for (const TSounds* set : {static_cast<const TSounds*>(&FPlaying), Tried})
        for (int i = 0; set && i < set->Count(); ++i)
            files.push_back(set->Get(i).FFileName);
    FWatcher->Watch(files);
}
