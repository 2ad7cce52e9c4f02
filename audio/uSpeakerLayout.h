#pragma once
// The output's speaker layout, and where a sound's sends land in it.
//
// A sound is sent to groups of speakers (a pair, or one speaker) or to device channels by number,
// each at a linear level. The layout turns the sends and the sound's left and right gains
// (volume and pan) into a route: per output channel, the gain of the sound's left and of its right
// channel (a mono sound's one channel feeds both). A pair's left speaker gets the sound's left at
// the left gain, its right speaker the right at the right gain, as the front pair of a stereo
// device always has; a single speaker gets the mono sum at the sound's volume. A group the layout
// lacks folds into the speakers it has; a channel number past its last channel is dropped.
// Channel order is SDL's for the count.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace audio {

constexpr int MaxOutputChannels = 8;

// What a send is aimed at: a group, or ChannelTarget(n) for device channel n (1-based).
enum class TSendGroup : std::uint8_t { Front, Center, Lfe, Rear, Side };
constexpr int SendGroups = 5;
constexpr int SendTargets = SendGroups + MaxOutputChannels;
constexpr int ChannelTarget(int Channel)
{
    return SendGroups + Channel - 1;
}
// "front", "center", "lfe", "rear", "side", or "1" to "8": false for anything else.
bool SendTargetOfName(std::string_view Name, int& Target);
std::string NameOfSendTarget(int Target);

// Linear send levels, one per target; a sound without sends has front at 1 and nothing else.
using TSendLevels = std::array<float, SendTargets>;

// Per output channel, the gains of a sound's left [0] and right [1] channel.
using TRoute = std::array<std::array<float, 2>, MaxOutputChannels>;

class TSpeakerLayout {
public:
    // Stereo.
    TSpeakerLayout();
    // "stereo", "quad", "5.1", "7.1", or a plain channel count "1" to "8" (raw: the channels
    // have numbers, no speaker positions; front is channels 1 and 2, and the other groups fold
    // as on stereo). False for anything else.
    static bool OfName(std::string_view Name, TSpeakerLayout& Layout);
    // The layout in KORA_AUDIO_LAYOUT, stereo when it is unset or empty; EAudioError when it
    // names none.
    static TSpeakerLayout FromEnvironment();
    // "stereo, quad, 5.1, 7.1 or a channel count 1 to 8", for error texts.
    static const char* Names();

    const std::string& Name() const { return FName; }
    int Channels() const { return FChannels; }
    bool Raw() const { return FRaw; }
    bool IsStereo() const { return !FRaw && FChannels == 2; }
    // WAVE_FORMAT_EXTENSIBLE's dwChannelMask: the speaker positions, 0 for a raw layout.
    std::uint32_t ChannelMask() const;
    // Where the master output's left and right gains apply: -1 left, 1 right, 0 both (their
    // larger, as for a single speaker).
    int SideOf(int Channel) const { return FSide[std::size_t(Channel)]; }

    // What the layout does with a target it lacks ("folded into front at -3 dB", "dropped: the
    // layout has 6 channels"); empty when it has its speakers.
    std::string Fold(int Target) const;
    // The route of a sound with gains Left and Right and sends Levels.
    TRoute Route(const TSendLevels& Levels, float Left, float Right) const;

private:
    struct TBlank {};
    explicit TSpeakerLayout(TBlank) {}

    std::string FName;
    int FChannels = 2;
    bool FRaw = false;
    // Per speaker (FL FR FC LFE BL BR SL SR, then device channels 1..8), its gain in each
    // output channel.
    std::array<std::array<float, MaxOutputChannels>, 16> FInto{};
    std::array<int, MaxOutputChannels> FSide{};
    std::uint32_t FMask = 0;
};

} // namespace audio
