// A drive rendered offline through the real loader, update pass and mixer, recorded to a real
// WAV file: every value change must be heard from the sample of its time on, on any layout.

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/DXSounds.h"
#include "sound/uDatasets.h"
#include "sound/uOfflineRender.h"
#include "sound/uSound.h"
#include "sound/uSoundSetLoader.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {

constexpr int Rate = 48000;

std::vector<float> ReadLeft(const std::string& Path)
{
    SF_INFO info{};
    SNDFILE* f = sf_open(Path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr);
    if (!f)
        return {};
    std::vector<float> all(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    sf_read_float(f, all.data(), static_cast<sf_count_t>(all.size()));
    sf_close(f);
    std::vector<float> left;
    for (std::size_t i = 0; i < all.size(); i += static_cast<std::size_t>(info.channels))
        left.push_back(all[i]);
    return left;
}

TEST(OfflineRender, EveryValueChangeIsHeardFromTheSampleOfItsTime)
{
    for (const char* layoutName : {"stereo", "7.1"}) {
        SCOPED_TRACE(layoutName);
        audio::TSpeakerLayout layout;
        ASSERT_TRUE(audio::TSpeakerLayout::OfName(layoutName, layout));
        kit::TTempDir dir;
        // A steady level, so that the mix shows nothing but the volume the values set.
        kit::WriteWave(dir.File("dc.wav"), 44100, 1, kit::Constant(0.5f, 44100), SF_FORMAT_FLOAT);
        std::ofstream(dir.File("set.xml")) << "<set name=\"S\"><sound name=\"Level\"><file name=\"dc.wav\"/>"
                                              "<volume value=\"Level\"><refpoint x=\"0\" y=\"0\"/><refpoint x=\"1\" y=\"1\"/>"
                                              "</volume></sound></set>";
        auto device = TDirectSound::CreateOffline(Rate, layout);
        TDatasets datasets;
        datasets.Add(TDataset{0.0f, "Level", 7, -1});
        TSounds sounds;
        LoadSoundSet(sounds, dir.File("set.xml"), dir.Path().string() + "/",
                     [](const std::string&, const ESoundSetError& Fault) { ADD_FAILURE() << Fault.what(); }, datasets, device.get());
        ASSERT_EQ(sounds.Count(), 1);
        device->StartRecording(dir.File("mix.wav"));

        // Times that fall between blocks of any size, one value the set does not ask for alone.
        const std::vector<TDriveStep> drive = {
            {0.1, {{7, 1.0f}}}, {0.2503125, {{7, 0.5f}}}, {0.3, {{9, 1.0f}}}, {0.41, {{7, 0.75f}, {9, 0.0f}}}};
        std::vector<double> passes;
        TOfflineRenderHooks hooks;
        hooks.AfterPass = [&](double Seconds) { passes.push_back(Seconds); };
        RenderDrive(*device, sounds, datasets, drive, 0.6, hooks);
        device->StopRecording();

        // A step with no value the registry asks for is no message, as a server would send none.
        EXPECT_EQ(passes, (std::vector<double>{0.1, 0.2503125, 0.41}));
        const std::vector<float> mix = ReadLeft(dir.File("mix.wav"));
        ASSERT_EQ(mix.size(), static_cast<std::size_t>(0.6 * Rate));

        // Volume = Round(v * 3000) - 3000 hundredths of a decibel.
        const auto level = [](double v) { return 0.5 * std::pow(10.0, (std::lround(v * 3000) - 3000) / 2000.0); };
        const struct {
            double Seconds, Before, After;
        } changes[] = {{0.1, 0.0, level(1.0)}, {0.2503125, level(1.0), level(0.5)}, {0.41, level(0.5), level(0.75)}};
        for (const auto& c : changes) {
            SCOPED_TRACE(c.Seconds);
            const auto at = static_cast<std::size_t>(std::lround(c.Seconds * Rate));
            EXPECT_NEAR(mix[at - 1], c.Before, 1e-5) << "changed before its time";
            EXPECT_GT(std::fabs(mix[at] - c.Before), 1e-6) << "not changing from its time on";
            EXPECT_NEAR(mix[at + Rate / 50], c.After, 1e-4) << "not at its new level 20 ms later";
        }
    }
}

} // namespace
