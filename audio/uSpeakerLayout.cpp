/*
 * Maps named speakers and device channels to output channels through one gain table, FInto, and
 * uses it to turn a sound's sends into a route. OfName fills that table once, folds included, so
 * Route only sums rows and needs no case for a speaker the layout lacks. Fold describes the same
 * folding in words, working from the channel count and mask, so a change to the folds in OfName
 * has to be made in its texts as well.
 */
#include "audio/uSpeakerLayout.h"

#include <algorithm>
#include <cstdlib>

#include "audio/uAudioTypes.h"

namespace audio {

namespace {

// The order is relied on: it indexes MaskOf, TNamed::At and the first rows of FInto, and OfName
// tells left from right by it, the pairs having their left speaker at an even number.
enum TSpeaker { FL, FR, FC, LFE, BL, BR, SL, SR, NamedSpeakers };
constexpr float MinusThreeDb = 0.70710678f;
constexpr std::uint32_t MaskOf[NamedSpeakers] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x200, 0x400};
// In the order of TSendGroup, since an index here is used as a target.
constexpr const char* GroupNames[SendGroups] = {"front", "center", "lfe", "rear", "side"};

struct TNamed {
    const char* Name;
    int Channels;
    int At[NamedSpeakers]; // channel of each speaker, -1 where it has none
};
constexpr TNamed NamedLayouts[] = {
    {"stereo", 2, {0, 1, -1, -1, -1, -1, -1, -1}},
    {"quad", 4, {0, 1, -1, -1, 2, 3, -1, -1}},
    {"5.1", 6, {0, 1, 2, 3, 4, 5, -1, -1}},
    {"7.1", 8, {0, 1, 2, 3, 4, 5, 6, 7}},
};

} // namespace

bool SendTargetOfName(std::string_view Name, int& Target)
{
    for (int g = 0; g < SendGroups; ++g)
        if (Name == GroupNames[g]) {
            Target = g;
            return true;
        }
    if (Name.size() == 1 && Name[0] >= '1' && Name[0] <= '0' + MaxOutputChannels) {
        Target = ChannelTarget(Name[0] - '0');
        return true;
    }
    return false;
}

// Target 5 gives "channel 1", a text for messages: SendTargetOfName takes plain "1" and would not
// read it back.
std::string NameOfSendTarget(int Target)
{
    if (Target < SendGroups)
        return GroupNames[Target];
    return "channel " + std::to_string(Target - SendGroups + 1);
}

TSpeakerLayout::TSpeakerLayout()
{
    OfName("stereo", *this);
}

bool TSpeakerLayout::OfName(std::string_view Name, TSpeakerLayout& Layout)
{
    // Built blank, because the default constructor itself calls OfName and would recurse without
    // end. Layout is assigned only at the end, so an unknown name leaves it untouched.
    TSpeakerLayout l{TBlank{}};
    l.FName = std::string(Name);
    const TNamed* named = nullptr;
    for (const TNamed& n : NamedLayouts)
        if (Name == n.Name)
            named = &n;
    int at[NamedSpeakers] = {-1, -1, -1, -1, -1, -1, -1, -1};
    if (named) {
        l.FChannels = named->Channels;
        std::copy(std::begin(named->At), std::end(named->At), at);
    } else if (Name.size() == 1 && Name[0] >= '1' && Name[0] <= '0' + MaxOutputChannels) {
        l.FChannels = Name[0] - '0';
        l.FRaw = true;
        if (l.FChannels >= 2) {
            at[FL] = 0;
            at[FR] = 1;
        }
    } else {
        return false;
    }
    auto& into = l.FInto;
    into = {};
    for (int s = 0; s < NamedSpeakers; ++s)
        if (at[s] >= 0) {
            into[std::size_t(s)][std::size_t(at[s])] = 1.0f;
            if (!l.FRaw)
                l.FMask |= MaskOf[s];
        }
    // The device channels' rows follow the speakers'. Those past FChannels stay zero, which is
    // what drops a send to them.
    for (int c = 0; c < l.FChannels; ++c)
        into[std::size_t(NamedSpeakers + c)][std::size_t(c)] = 1.0f;
    const auto fold = [&](int To, int From, float Gain) {
        for (int c = 0; c < MaxOutputChannels; ++c)
            into[std::size_t(To)][std::size_t(c)] += Gain * into[std::size_t(From)][std::size_t(c)];
    };
    // One channel only. Both front speakers land in it at 0.707, and the folds below build on
    // that: center gets 2 * 0.707 * 0.707 = 1, rear and side 0.707 * 0.707 = 0.5, or -6 dB.
    if (at[FL] < 0) {
        into[FL][0] = into[FR][0] = MinusThreeDb;
    }
    if (at[FC] < 0) {
        fold(FC, FL, MinusThreeDb);
        fold(FC, FR, MinusThreeDb);
    }
    if (at[BL] < 0) {
        fold(BL, FL, MinusThreeDb);
        fold(BR, FR, MinusThreeDb);
    }
    // Comes after the front and rear rows are final, as it copies from them. A missing LFE has no
    // fold, so its row stays zero and the send is silent.
    if (at[SL] < 0) {
        const bool rear = at[BL] >= 0;
        fold(SL, rear ? BL : FL, rear ? 1.0f : MinusThreeDb);
        fold(SR, rear ? BR : FR, rear ? 1.0f : MinusThreeDb);
    }
    l.FSide.fill(0);
    // Center, LFE, a single channel and raw channels from 3 up keep 0, for both sides.
    if (l.FChannels >= 2)
        for (int s = 0; s < NamedSpeakers; ++s)
            if (at[s] >= 0 && s != FC && s != LFE)
                l.FSide[std::size_t(at[s])] = s % 2 == 0 ? -1 : 1;
    Layout = std::move(l);
    return true;
}

TSpeakerLayout TSpeakerLayout::FromEnvironment()
{
    const char* text = std::getenv("KORA_AUDIO_LAYOUT");
    TSpeakerLayout layout;
    if (text && *text && !OfName(text, layout))
        throw EAudioError(std::string("KORA_AUDIO_LAYOUT: \"") + text + "\" is no layout (" + Names() + ")");
    return layout;
}

const char* TSpeakerLayout::Names()
{
    return "stereo, quad, 5.1, 7.1 or a channel count 1 to 8";
}

std::uint32_t TSpeakerLayout::ChannelMask() const
{
    return FMask;
}

std::string TSpeakerLayout::Fold(int Target) const
{
    if (Target >= SendGroups) {
        const int channel = Target - SendGroups + 1;
        if (channel <= FChannels)
            return "";
        return "dropped: the layout has " + std::to_string(FChannels) +
               (FChannels == 1 ? " channel" : " channels");
    }
    // Front goes by the channel count, since a raw layout has a front pair but a mask of 0; its
    // other groups thus read as folded or dropped.
    const bool front = FChannels >= 2, rear = FMask & MaskOf[BL], side = FMask & MaskOf[SL];
    const bool center = FMask & MaskOf[FC], lfe = FMask & MaskOf[LFE];
    switch (TSendGroup(Target)) {
    case TSendGroup::Front:
        return front ? "" : "folded into channel 1 at -3 dB";
    case TSendGroup::Center:
        return center ? "" : front ? "folded into front at -3 dB" : "folded into channel 1";
    case TSendGroup::Lfe:
        return lfe ? "" : "dropped";
    case TSendGroup::Rear:
        return rear ? "" : front ? "folded into front at -3 dB" : "folded into channel 1 at -6 dB";
    case TSendGroup::Side:
        return side ? "" : rear ? "folded into rear" : front ? "folded into front at -3 dB" : "folded into channel 1 at -6 dB";
    }
    return "";
}

TRoute TSpeakerLayout::Route(const TSendLevels& Levels, float Left, float Right) const
{
    TRoute route{};
    // Half of each channel makes the mono sum, and the larger gain keeps its level when the sound
    // is panned: gains 1 and 0 still give 0.5 and 0.5.
    const float half = 0.5f * std::max(Left, Right);
    // Adds up, so sends that meet in a channel sum without a limit: on stereo, front and rear at 1
    // with a left gain of 1 give channel 1 a gain of 1.707.
    const auto add = [&](int Speaker, float GainL, float GainR) {
        for (std::size_t c = 0; c < std::size_t(MaxOutputChannels); ++c) {
            route[c][0] += GainL * FInto[std::size_t(Speaker)][c];
            route[c][1] += GainR * FInto[std::size_t(Speaker)][c];
        }
    };
    for (int t = 0; t < SendTargets; ++t) {
        const float s = Levels[std::size_t(t)];
        if (s == 0.0f)
            continue;
        if (t >= SendGroups) {
            add(NamedSpeakers + t - SendGroups, half * s, half * s);
            continue;
        }
        switch (TSendGroup(t)) {
        case TSendGroup::Front:
            add(FL, Left * s, 0.0f);
            add(FR, 0.0f, Right * s);
            break;
        case TSendGroup::Rear:
            add(BL, Left * s, 0.0f);
            add(BR, 0.0f, Right * s);
            break;
        case TSendGroup::Side:
            add(SL, Left * s, 0.0f);
            add(SR, 0.0f, Right * s);
            break;
        case TSendGroup::Center:
            add(FC, half * s, half * s);
            break;
        case TSendGroup::Lfe:
            add(LFE, half * s, half * s);
            break;
        }
    }
    return route;
}

} // namespace audio
