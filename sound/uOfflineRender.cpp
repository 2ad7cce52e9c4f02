#include "sound/uOfflineRender.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <set>

#include "audio/DXSounds.h"
#include "sound/uDatasets.h"
#include "sound/uSound.h"

void RenderDrive(TDirectSound& Device, TSounds& Sounds, TDatasets& Datasets, const std::vector<TDriveStep>& Drive,
                 double EndSeconds, const TOfflineRenderHooks& Hooks)
{
    constexpr int Block = 1024;
    std::vector<float> mix(std::size_t(Device.Layout().Channels()) * Block);
    std::int64_t rendered = 0;
    auto renderUntil = [&](double Seconds) {
        const auto target = static_cast<std::int64_t>(std::llround(Seconds * Device.SampleRate()));
        while (rendered < target) {
            const int frames = static_cast<int>(std::min<std::int64_t>(Block, target - rendered));
            Device.Render(mix.data(), frames);
            rendered += frames;
        }
        // Sounds that played to their end are no longer playing, as the pass must see it.
        Device.ProcessEvents();
    };

    // What a server sends: the values of the IDs the client asked for (each registry entry's
    // lowest 8 bits), and no message at all for a step without one.
    std::set<std::uint8_t> asked;
    for (std::int32_t i = 0; i < Datasets.Count(); ++i)
        asked.insert(static_cast<std::uint8_t>(Datasets.GetByIndex(i).ID));

    bool started = false;
    for (const TDriveStep& step : Drive) {
        if (step.Seconds > EndSeconds)
            break;
        if (std::none_of(step.Values.begin(), step.Values.end(), [&](const auto& v) { return asked.count(v.first) > 0; }))
            continue;
        renderUntil(step.Seconds);
        for (const auto& [id, value] : step.Values)
            if (asked.count(id))
                Datasets.SetValueByID(id, value);
        // The first message enables the start, and the audio is started at once.
        if (!started) {
            StartSounds(Sounds);
            started = true;
        }
        try {
            UpdateSounds(Sounds, Datasets);
        } catch (const std::exception& e) {
            if (Hooks.PassFailed)
                Hooks.PassFailed(e.what());
            continue;
        }
        if (Hooks.AfterPass)
            Hooks.AfterPass(step.Seconds);
    }
    renderUntil(EndSeconds);
}
