/*
 * Tests a pass over a set of sounds: registry values go through dependency trees into the volume,
 * pan, frequency and trigger of audio streams. A test sets values by ID, runs the pass and reads
 * the streams back, with an offline device that moves on when the test renders it. Streams are
 * first given settings that no expected result uses, so a setting that was skipped or refused can
 * be told from one that was written. Other tests cover stopping and starting a whole set, and the
 * order in which sounds, streams and trees are destroyed, which logging tree nodes and a live node
 * count make visible.
 */
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/DXSounds.h"
#include "base/EListError.h"
#include "sound/uDatasets.h"
#include "sound/uDependency.h"
#include "sound/uSound.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace fs = std::filesystem;

namespace {

// Registry IDs the expressions of these tests read.
constexpr std::int32_t VolumeID = 1;
constexpr std::int32_t PanID = 2;
constexpr std::int32_t FrequencyID = 3;
constexpr std::int32_t TriggerID = 4;

// A leaf that passes its registry value through unchanged: on the upper segment dy * t / dx is
// t exactly, on the lower one -16 + (x + 16) is x for the few-bit negatives used here.
std::unique_ptr<TDependency> Identity(std::int32_t Id, TTriggerDirection Direction = dirNone)
{
    // The ends of the curve span what the tests feed in: the lowest values are pan -1.5 and
    // trigger -3, well above -16, and the largest is 1e16, far below 1e30.
    auto curve = std::make_unique<TRefPoints>();
    curve->Add(-16, -16);
    curve->Add(0, 0);
    curve->Add(1e30f, 1e30f);
    // A leaf has a curve and no children, so it takes the ID to read and opNone.
    return std::make_unique<TDependency>(Id, std::move(curve), nullptr, opNone, Direction);
}

// value / divisor-value: a division by zero while the divisor's value is 0.
std::unique_ptr<TDependency> Quotient(std::int32_t Id, std::int32_t DivisorId)
{
    // The order of the children matters: the first is the dividend, the second the divisor.
    // Quotient(PanID, 5) is the value of ID 2 divided by the value of ID 5, and throws EZeroDivide
    // until a test sets ID 5 to something other than 0.
    auto children = std::make_unique<TDependencies>();
    children->Add(Identity(Id));
    children->Add(Identity(DivisorId));
    // An inner node reads no value of its own, hence ID -1 and no curve. With its two leaves it
    // adds three nodes to the live count.
    return std::make_unique<TDependency>(-1, nullptr, std::move(children), opDivide, dirNone);
}

// The four trees of one sound, in the order in which the tests brace-initialise them. A null
// member means that the sound has no such expression, so Make({}) builds a sound that runs on
// defaults alone.
struct Expressions {
    std::unique_ptr<TDependency> Volume, Pan, Frequency, Trigger;
};

// Wave files written for the test (16-bit mono, one second of a steady tone), an offline device
// rendered by hand, and the registry.
class Sounds : public ::testing::Test {
protected:
    kit::TTempDir FTmp;
    // Initialised from FTmp, so it has to stay declared after it.
    fs::path FDir = FTmp.Path();
    // Sounds get this device as a raw pointer. The tests keep their sounds in local variables,
    // which are gone before the fixture destroys the device.
    std::unique_ptr<TDirectSound> FDevice = TDirectSound::CreateOffline(48000);
    TDatasets FDatasets;

    void SetUp() override
    {
        // Two sample rates, so that a default frequency taken from the file can be told from a
        // fixed number.
        WriteWave("11025.wav", 11025);
        WriteWave("44100.wav", 44100);
        // ID 5 has no constant because it serves only as a divisor. All values start at 0, so a
        // Quotient over ID 5 fails unless a test changes it.
        for (std::int32_t id : {VolumeID, PanID, FrequencyID, TriggerID, 5})
            FDatasets.Add(TDataset{0.0f, std::string("V").append(std::to_string(id)), id, -1});
    }

    // One second of a square wave with a 50-sample period, +-8000 in 16 bits.
    void WriteWave(const char* Name, int Rate)
    {
        // As many samples as the rate make one second. Dividing by 32768 turns the 16-bit level
        // 8000 into a float of about 0.244.
        std::vector<float> samples(static_cast<std::size_t>(Rate));
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = (i % 50 < 25 ? 8000.0f : -8000.0f) / 32768.0f;
        kit::WriteWave((FDir / Name).string(), Rate, 1, samples);
    }

    // Takes the trees over by value and moves them into the sound, so the caller's Expressions
    // holds null pointers afterwards, even when the constructor throws.
    std::unique_ptr<TSound> Make(Expressions e, const char* File = "11025.wav", bool Looped = true)
    {
        return std::make_unique<TSound>("S", (FDir / File).string(), std::move(e.Volume), std::move(e.Pan),
                                         std::move(e.Frequency), std::move(e.Trigger), Looped, FDevice.get());
    }

    // Lets playing streams move on.
    void Render(int Frames = 4800)
    {
        // Two floats per frame. The default of 4800 frames is 0.1 s at the device's 48000 Hz, so a
        // test can render several times before a one-second file reaches its end.
        std::vector<float> out(2 * static_cast<std::size_t>(Frames));
        FDevice->Render(out.data(), Frames);
        FDevice->ProcessEvents();
    }

    // Settings that no pass writes, to tell "written" from "left alone".
    static void Preset(TAudioFileStream& s)
    {
        // All three values have to be ones the stream accepts, since the tests read them back: a
        // refused volume of 600 shows up as -1234 still standing.
        s.SetVolume(-1234);
        s.SetPan(1234);
        s.SetFrequency(12345);
    }
};

} // namespace

TEST_F(Sounds, WithoutExpressionsEveryPassWritesTheDefaultsAndPlays)
{
    TSounds set;
    set.FList.push_back(Make({}));
    set.FList.push_back(Make({}, "44100.wav"));
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& sound : set.FList) {
            // Done again before the second pass, which must therefore write the defaults and start
            // the streams anew instead of relying on what the first one did.
            Preset(*sound->FStream);
            sound->FStream->Stop();
        }
        UpdateSounds(set, FDatasets);
        for (const auto& sound : set.FList) {
            const TAudioFileStream& s = *sound->FStream;
            EXPECT_EQ(s.Volume(), 0);
            EXPECT_EQ(s.Pan(), 0);
            EXPECT_EQ(s.Frequency(), static_cast<std::int32_t>(s.Format().nSamplesPerSec));
            EXPECT_TRUE(s.Playing());
        }
        Render();
    }
    // The loop compares each frequency with the stream's own format; this pins one of them to the
    // known rate of its file.
    EXPECT_EQ(set.Get(1).FStream->Frequency(), 44100);
}

TEST_F(Sounds, SettingsFromExpressions)
{
    const std::optional<float> none;
    // Volume is Round(v * 3000) - 3000, so 0.25 gives 750 - 3000 = -2250. Pan is Round(v) * 3000,
    // with halves going to even, so 2.5 gives 6000. Frequency is rate * (0.025 + 0.975 * v), so
    // 0.5 at 44100 gives 22601.25 and then 22601. Volume 0.0015 shows the precision needed: as a
    // float it is slightly above 0.0015, so the exact product is just over 4.5 and rounds to 5,
    // while a 32-bit product would be 4.5 and round to 4.
    const struct {
        const char* What;
        const char* File;
        // An empty optional means no expression at all, which must give the default, unlike an
        // expression whose value is 0: no volume expression gives 0, volume 0 gives -3000.
        std::optional<float> Volume, Pan, Frequency;
        std::int32_t ExpectedVolume, ExpectedPan, ExpectedFrequency; // -1234, 1234, 12345: refused
        const char* Fault;
    } cases[] = {
        {"volume 1 is full level", "11025.wav", 1.0f, none, none, 0, 0, 11025, ""},
        {"volume 0.5", "11025.wav", 0.5f, none, none, -1500, 0, 11025, ""},
        {"volume 0.25", "11025.wav", 0.25f, none, none, -2250, 0, 11025, ""},
        {"volume 0", "11025.wav", 0.0f, none, none, -3000, 0, 11025, ""},
        {"volume 0.0015: 32-bit floats would give -2996", "11025.wav", 0.0015f, none, none, -2995, 0, 11025, ""},
        {"volume 1.2 asks for 600: refused", "11025.wav", 1.2f, none, none, -1234, 0, 11025, ""},
        {"volume 2^32 keeps the low 32 bits of 3000 * 2^32", "11025.wav", 0x1p32f, none, none, -3000, 0, 11025, ""},
        {"volume beyond 2^63 cannot be rounded", "11025.wav", 1e16f, none, none, -1234, 1234, 12345, "EInvalidOp"},

        {"pan 0.5 rounds to 0", "11025.wav", none, 0.5f, none, 0, 0, 11025, ""},
        {"pan 0.51", "11025.wav", none, 0.51f, none, 0, 3000, 11025, ""},
        {"pan 1.5 and 2.5 round to 2", "11025.wav", none, 2.5f, none, 0, 6000, 11025, ""},
        {"pan -1.5 rounds to -2", "11025.wav", none, -1.5f, none, 0, -6000, 11025, ""},
        {"pan 3.5 asks for 12000: refused", "11025.wav", none, 3.5f, none, 0, 1234, 11025, ""},
        {"pan 1431656 * 3000 wraps to 704", "11025.wav", none, 1431656.0f, none, 0, 704, 11025, ""},

        {"frequency 0 is 2.5 % of the rate", "11025.wav", none, none, 0.0f, 0, 0, 276, ""},
        {"frequency 1 is the rate", "11025.wav", none, none, 1.0f, 0, 0, 11025, ""},
        {"frequency 0 at 44100: 1102.5 to even", "44100.wav", none, none, 0.0f, 0, 0, 1102, ""},
        {"frequency 0.5 at 44100", "44100.wav", none, none, 0.5f, 0, 0, 22601, ""},
        {"frequency 0.599: 32-bit floats would give 6714", "11025.wav", none, none, 0.599f, 0, 0, 6715, ""},
        {"frequency 5: 54022.5 to even, doubles would give 54023", "11025.wav", none, none, 5.0f, 0, 0, 54022, ""},
        {"frequency 10 is out of range", "44100.wav", none, none, 10.0f, 0, 0, 12345, ""},

        {"all three", "44100.wav", 0.75f, -1.0f, 0.25f, -750, -3000, 11852, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        // Values are written even where the case has no expression for them, so that nothing from
        // the case before remains in the registry.
        FDatasets.SetValueByID(VolumeID, c.Volume.value_or(0));
        FDatasets.SetValueByID(PanID, c.Pan.value_or(0));
        FDatasets.SetValueByID(FrequencyID, c.Frequency.value_or(0));
        Expressions e;
        if (c.Volume)
            e.Volume = Identity(VolumeID);
        if (c.Pan)
            e.Pan = Identity(PanID);
        if (c.Frequency)
            e.Frequency = Identity(FrequencyID);
        TSounds set;
        set.FList.push_back(Make(std::move(e), c.File));
        TAudioFileStream& s = *set.Get(0).FStream;
        // A refused setting keeps its preset while the ones after it are still written. Pan
        // 1431656 is not refused: 4294968000 less 2^32 leaves 704, which is in range.
        Preset(s);

        std::string fault;
        try {
            // Only EInvalidOp is expected here. Volume 1e16 asks for 3e19, beyond 2^63, and since
            // volume comes first, pan and frequency keep their presets too.
            UpdateSounds(set, FDatasets);
        } catch (const EInvalidOp&) {
            fault = "EInvalidOp";
        }
        EXPECT_EQ(fault, c.Fault);
        EXPECT_EQ(s.Volume(), c.ExpectedVolume);
        EXPECT_EQ(s.Pan(), c.ExpectedPan);
        EXPECT_EQ(s.Frequency(), c.ExpectedFrequency);
    }
}

// Each pass sets the trigger value, runs the update and checks what the stream did. Before the
// first pass the stream plays, as after the user started the audio, and between passes the
// device renders, so that a stream left alone is past its start.
TEST_F(Sounds, TriggerRules)
{
    // Start means the stream stands at 0 after the pass, Kept that the pass did not move it.
    enum TPosition { Start, Kept };
    struct TPass {
        float Trigger;
        bool Playing;
        TPosition Position;
        bool Triggered;
    };
    // With dirUp an active value plays and an inactive one stops and rewinds; dirDown is the
    // reverse. With dirBoth each change of state restarts from 0, and an unchanged state leaves
    // the stream alone, playing or not. FTriggered stays false for dirNone. That 0.999 counts as
    // inactive and -1 as active rules out both rounding to nearest and a test for values above 0.
    const struct {
        const char* What;
        TTriggerDirection Direction;
        bool PlayingBefore;
        std::vector<TPass> Passes;
    } cases[] = {
        {"up: 0 1 1 0 1",
         dirUp,
         true,
         {{0, false, Start, false}, {1, true, Start, true}, {1, true, Kept, true}, {0, false, Start, false},
          {1, true, Start, true}}},
        {"up: 0.999 is inactive, -1 active",
         dirUp,
         true,
         {{0.999f, false, Start, false}, {-1.0f, true, Start, true}, {0.999f, false, Start, false}}},
        {"down: 0 starts, 2 stops and rewinds",
         dirDown,
         false,
         {{0, true, Kept, true}, {0, true, Kept, true}, {2, false, Start, false}, {0, true, Start, true}}},
        {"down: a playing stream goes on when the trigger falls",
         dirDown,
         true,
         {{0, true, Kept, true}, {-3, false, Start, false}}},
        {"both: 0 0 1 1 0",
         dirBoth,
         true,
         {{0, true, Kept, false}, {0, true, Kept, false}, {1, true, Start, true}, {1, true, Kept, true},
          {0, true, Start, false}}},
        {"both: a stopped stream stays stopped until the state changes",
         dirBoth,
         false,
         {{0, false, Kept, false}, {5, true, Start, true}}},
        {"none: plays whenever it is not playing",
         dirNone,
         false,
         {{0, true, Kept, false}, {1, true, Kept, false}}},
        {"an unknown direction does nothing",
         static_cast<TTriggerDirection>(7),
         false,
         {{0, false, Kept, false}, {1, false, Kept, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        TSounds set;
        set.FList.push_back(Make({nullptr, nullptr, nullptr, Identity(TriggerID, c.Direction)}));
        TSound& sound = set.Get(0);
        TAudioFileStream& s = *sound.FStream;
        // Played and rendered even for cases that begin stopped, because at position 0 a rewind
        // could not be told from a stream left alone.
        s.Play();
        Render();
        if (!c.PlayingBefore)
            s.Stop();
        // Also relies on Stop keeping the position.
        ASSERT_GT(s.Position(), 0);

        for (std::size_t i = 0; i < c.Passes.size(); ++i) {
            SCOPED_TRACE("pass " + std::to_string(i + 1));
            const TPass& p = c.Passes[i];
            FDatasets.SetValueByID(TriggerID, p.Trigger);
            // Read right before the pass, as the render at the end of the previous one may have
            // moved the stream. The longest case renders six times, 0.6 s of a one-second file, so
            // the loop never wraps the position back.
            const std::int64_t before = s.Position();
            UpdateSounds(set, FDatasets);
            EXPECT_EQ(s.Playing(), p.Playing);
            EXPECT_EQ(s.Position(), p.Position == Start ? 0 : before);
            EXPECT_EQ(sound.FTriggered, p.Triggered);
            Render();
        }
    }
}

TEST_F(Sounds, AnErrorLeavesThePassAtTheFailingStep)
{
    // The second sound's pan divides by the value of ID 5, which is 0.
    TSounds set;
    // All three share the same volume and pan values; only the divisor in the second sound makes a
    // difference.
    set.FList.push_back(Make({Identity(VolumeID), Identity(PanID), nullptr, nullptr}));
    set.FList.push_back(Make({Identity(VolumeID), Quotient(PanID, 5), nullptr, nullptr}));
    set.FList.push_back(Make({Identity(VolumeID), Identity(PanID), nullptr, nullptr}));
    for (int i = 0; i < 3; ++i)
        Preset(*set.Get(i).FStream);
    FDatasets.SetValueByID(VolumeID, 0.25f);
    FDatasets.SetValueByID(PanID, 1);

    EXPECT_THROW(UpdateSounds(set, FDatasets), EZeroDivide);

    // The sound before the failing one is complete: volume 750 - 3000, pan 1 * 3000, the default
    // frequency, and playing.
    const TAudioFileStream& first = *set.Get(0).FStream;
    EXPECT_EQ(first.Volume(), -2250);
    EXPECT_EQ(first.Pan(), 3000);
    EXPECT_EQ(first.Frequency(), 11025);
    EXPECT_TRUE(first.Playing());

    // Volume is written before pan is evaluated, so it is the one setting that changed. Frequency
    // and the start come after pan and are not reached.
    const TAudioFileStream& second = *set.Get(1).FStream;
    EXPECT_EQ(second.Volume(), -2250);
    EXPECT_EQ(second.Pan(), 1234);
    EXPECT_EQ(second.Frequency(), 12345);
    EXPECT_FALSE(second.Playing());

    // The exception ends the whole pass, so later sounds are not touched, although their own
    // expressions are fine.
    const TAudioFileStream& third = *set.Get(2).FStream;
    EXPECT_EQ(third.Volume(), -1234);
    EXPECT_EQ(third.Pan(), 1234);
    EXPECT_EQ(third.Frequency(), 12345);
    EXPECT_FALSE(third.Playing());
}

TEST_F(Sounds, TheValuePassHandsItsFaultBackAndStopsWhereThePassStops)
{
    TSounds set;
    set.FList.push_back(Make({Identity(VolumeID), nullptr, nullptr, nullptr}));
    set.FList.push_back(Make({Quotient(VolumeID, 5), nullptr, nullptr, nullptr}));
    set.FList.push_back(Make({Identity(VolumeID), nullptr, nullptr, nullptr}));
    for (int i = 0; i < 3; ++i)
        Preset(*set.Get(i).FStream);
    FDatasets.SetValueByID(VolumeID, 0.25f);

    // Unlike UpdateSounds, this returns the exception instead of letting it out, and a null
    // pointer means the pass went through.
    const std::exception_ptr error = RunValuePass(set, FDatasets);
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), EZeroDivide);
    EXPECT_EQ(set.Get(0).FStream->Volume(), -2250);
    EXPECT_EQ(set.Get(2).FStream->Volume(), -1234);

    // With a divisor of 1 the quotient is 0.25 again, so the same set now runs to its end and the
    // third sound gets its volume.
    FDatasets.SetValueByID(5, 1);
    EXPECT_FALSE(RunValuePass(set, FDatasets));
    EXPECT_EQ(set.Get(2).FStream->Volume(), -2250);
}

TEST_F(Sounds, StopSoundsStopsEveryStreamAndKeepsTheTriggerState)
{
    // An empty set must be accepted.
    TSounds empty;
    StopSounds(empty);

    TSounds set;
    set.FList.push_back(Make({nullptr, nullptr, nullptr, Identity(TriggerID, dirUp)}));
    set.FList.push_back(Make({nullptr, nullptr, nullptr, Identity(TriggerID, dirDown)}));
    set.FList.push_back(Make({}));
    FDatasets.SetValueByID(TriggerID, 1);
    UpdateSounds(set, FDatasets);
    // At value 1 the dirDown sound is inactive and the pass leaves it stopped, so it is started by
    // hand to have all three playing.
    set.Get(1).FStream->Play();
    Render();
    std::vector<std::int64_t> reached;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(set.Get(i).FStream->Playing());
        reached.push_back(set.Get(i).FStream->Position());
    }

    StopSounds(set);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(set.Get(i).FStream->Playing());
        // Stopping the set does not rewind, whereas a trigger that stops a stream does.
        EXPECT_EQ(set.Get(i).FStream->Position(), reached[static_cast<std::size_t>(i)]);
    }
    // Only the dirUp sound was triggered at value 1. StopSounds must leave that flag as the last
    // pass set it.
    EXPECT_TRUE(set.Get(0).FTriggered);
    EXPECT_FALSE(set.Get(1).FTriggered);
    EXPECT_FALSE(set.Get(2).FTriggered);
}

TEST_F(Sounds, StartSoundsPlaysEveryStreamFromWhereItStands)
{
    TSounds empty;
    StartSounds(empty);

    TSounds set;
    for (int i = 0; i < 3; ++i)
        set.FList.push_back(Make({}));
    StartSounds(set);
    Render();
    std::vector<std::int64_t> reached;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(set.Get(i).FStream->Playing());
        reached.push_back(set.Get(i).FStream->Position());
        EXPECT_GT(reached.back(), 0);
    }

    StopSounds(set);
    StartSounds(set);
    Render();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(set.Get(i).FStream->Playing());
        // Both renders have the same length, so a stream restarted from 0 would only get back to
        // about the old position. Being strictly past it shows that it went on from there.
        EXPECT_GT(set.Get(i).FStream->Position(), reached[static_cast<std::size_t>(i)]);
    }
}

namespace {

// A node that notes its tag when it is destroyed, and whether its sound's stream was gone by then.
class TTagged : public TDependency {
public:
    // Owner is the address of the test's pointer, because the nodes are built before the sound
    // that will own them exists. Null turns the stream check off. The log is held by reference and
    // must outlive the node.
    TTagged(const char* Tag, std::vector<std::string>& Log, TSound** Owner)
        : TDependency(-1, nullptr, nullptr, opNone, dirNone), FTag(Tag), FLog(Log), FOwner(Owner)
    {
    }
    ~TTagged() override
    {
        // The tag goes in first, so a stream that is still there would show as an extra entry
        // right after it.
        FLog.push_back(FTag);
        if (FOwner && *FOwner && (*FOwner)->FStream)
            FLog.push_back("stream still there");
    }

private:
    std::string FTag;
    std::vector<std::string>& FLog;
    TSound** FOwner;
};

} // namespace

TEST_F(Sounds, ConstructionStoresAndDestructionOrder)
{
    // The count covers all nodes in the process, so the tests compare it with a starting value
    // rather than with 0.
    const std::int64_t before = TDependency::LiveCount();
    std::vector<std::string> log;
    TSound* owner = nullptr;
    auto sound = Make({std::make_unique<TTagged>("volume", log, &owner), std::make_unique<TTagged>("pan", log, &owner),
                       std::make_unique<TTagged>("frequency", log, &owner),
                       std::make_unique<TTagged>("trigger", log, &owner)},
                      "44100.wav", false);
    // Set only now that the sound exists, and needed before the reset below, or the nodes would
    // skip the stream check.
    owner = sound.get();
    EXPECT_EQ(sound->FName, "S");
    EXPECT_EQ(sound->FFileName, (FDir / "44100.wav").string());
    EXPECT_FALSE(sound->FLooped);
    EXPECT_FALSE(sound->FTriggered);
    EXPECT_FALSE(sound->FStream->Looped());
    EXPECT_FALSE(sound->FStream->Playing());
    EXPECT_EQ(sound->FStream->Position(), 0);
    EXPECT_EQ(sound->FStream->Format().nSamplesPerSec, 44100u);
    EXPECT_EQ(TDependency::LiveCount(), before + 4);

    sound.reset();
    // An exact match, so it also shows that no node found the stream alive: the stream goes first,
    // then the trees in this order.
    EXPECT_EQ(log, (std::vector<std::string>{"volume", "pan", "frequency", "trigger"}));
    EXPECT_EQ(TDependency::LiveCount(), before);
}

TEST_F(Sounds, AFailedConstructionDestroysTheTreesHandedToIt)
{
    const std::int64_t before = TDependency::LiveCount();
    std::vector<std::string> log;
    const auto trees = [&] {
        return Expressions{std::make_unique<TTagged>("volume", log, nullptr), Quotient(PanID, 5),
                           Identity(FrequencyID), std::make_unique<TTagged>("trigger", log, nullptr)};
    };
    Expressions e = trees();
    // One node each for volume, frequency and trigger, and three for the quotient.
    EXPECT_EQ(TDependency::LiveCount(), before + 6);
    EXPECT_THROW(Make(std::move(e), "missing.wav"), EAudioError);
    // Only the tagged trees write to the log; the live count shows that the untagged pan and
    // frequency trees are gone as well.
    EXPECT_EQ(log, (std::vector<std::string>{"volume", "trigger"}));
    EXPECT_EQ(TDependency::LiveCount(), before);

    log.clear();
    // The first attempt moved the trees out of e, so a fresh set is needed.
    e = trees();
    // Built directly rather than through Make, which always passes the fixture's device; here the
    // file exists and the null device is what fails.
    EXPECT_THROW(TSound("S", (FDir / "11025.wav").string(), std::move(e.Volume), std::move(e.Pan),
                        std::move(e.Frequency), std::move(e.Trigger), true, nullptr),
                 EAudioError);
    EXPECT_EQ(log, (std::vector<std::string>{"volume", "trigger"}));
    EXPECT_EQ(TDependency::LiveCount(), before);
}

TEST_F(Sounds, SetListDestroysFirstToLast)
{
    std::vector<std::string> log;
    TSounds set;
    for (const char* tag : {"0", "1", "2", "3"})
        set.FList.push_back(Make({std::make_unique<TTagged>(tag, log, nullptr), nullptr, nullptr, nullptr}));
    EXPECT_EQ(set.Count(), 4);
    // Valid indexes run from 0 to 3, so 4 is the first one past the end.
    EXPECT_THROW(set.Get(4), EListError);
    EXPECT_THROW(set.Delete(-1), EListError);

    // Delete destroys the sound at once and closes the gap, so Clear finds 0, 2 and 3.
    set.Delete(1);
    EXPECT_EQ(log, std::vector<std::string>{"1"});
    set.Clear();
    // The C++ standard does not say in which order a vector destroys its elements, so first to
    // last is a promise of TSounds itself.
    EXPECT_EQ(log, (std::vector<std::string>{"1", "0", "2", "3"}));
    EXPECT_EQ(set.Count(), 0);
}
