/*
 * Loads a wave file for playing. LoadWaveData opens it through libsndfile, checks container,
 * channels and sample rate, and fills in the format fields. Going by the header's frame count, it
 * then either decodes the samples through ReadAll, as 16-bit or float, or hands the path to a
 * TWaveStream that reads from disk during playback. A file that cannot be played ends in
 * CannotPlay, which throws. The stream threshold is shared state read on each load, so changing it
 * affects only later loads.
 */
#include "audio/uWaveData.h"

#include <sndfile.h>

#include "audio/uWaveStream.h"
#include "os/uStopSignal.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace audio {

namespace {

// KORA_STREAM_THRESHOLD, in bytes, or 8 MiB.
std::size_t InitialStreamThreshold()
{
    // The value counts only if strtoull consumed all of it and it does not start with a minus:
    // "65536" is taken, "64k" stops at the k and gives the default. Unset or empty leaves end
    // null, which gives the default too. "0" is valid and streams every wave whose header declares
    // a frame.
    const char* text = std::getenv("KORA_STREAM_THRESHOLD");
    char* end = nullptr;
    const unsigned long long bytes = text && *text ? std::strtoull(text, &end, 10) : 0;
    return end && *end == '\0' && text[0] != '-' ? std::size_t(bytes) : std::size_t(8) << 20;
}

std::atomic<std::size_t> StreamBytes{InitialStreamThreshold()};

struct TSndFileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

} // namespace

void CannotPlay(const std::string& Path, const TWhy& Reason)
{
    throw EAudioError("Cannot play wave file \"" + Path + "\": " + Reason.English,
                      "Die Wave-Datei „" + Path + "“ lässt sich nicht abspielen: " + Reason.German);
}

TWhy WhyNotOpened(const std::string& Path)
{
    // libsndfile's own texts ("System error : ...", "File contains data in an unknown format.")
    // read as the library's, not ours: the system's reason where it has one, else ours.
    errno = 0;
    if (std::FILE* f = std::fopen(Path.c_str(), "rb")) {
        std::fclose(f);
        return {"not a wave file that can be read (an unknown or damaged format)",
                "keine lesbare Wave-Datei (unbekanntes oder beschädigtes Format)"};
    }
    const int error = errno != 0 ? errno : ENOENT;
    const char* german = error == ENOENT ? "nicht gefunden" : error == EACCES ? "keine Leseberechtigung"
                         : error == EISDIR                  ? "ist ein Ordner"
                                                            : nullptr;
    return {std::string("cannot open it: ") + std::strerror(error),
            german ? std::string(german) : std::string("nicht zu öffnen: ") + std::strerror(error)};
}

namespace {

struct TCoding {
    int Subtype;
    std::uint16_t Tag;
    std::uint16_t Bits;
    bool Linear; // fixed bytes per sample: block align and byte rate are known
    bool KeepFloat;
};

// LoadWaveData looks the subtype up here. KeepFloat is set where 16 bits could not hold the
// decoded sample. A subtype that is not listed is still decoded, to 16-bit samples.
constexpr TCoding Codings[] = {
    {SF_FORMAT_PCM_U8, 1, 8, true, false},
    {SF_FORMAT_PCM_S8, 1, 8, true, false},
    {SF_FORMAT_PCM_16, 1, 16, true, false},
    {SF_FORMAT_PCM_24, 1, 24, true, true},
    {SF_FORMAT_PCM_32, 1, 32, true, true},
    {SF_FORMAT_FLOAT, 3, 32, true, true},
    {SF_FORMAT_DOUBLE, 3, 64, true, true},
    {SF_FORMAT_ULAW, 7, 8, true, false},
    {SF_FORMAT_ALAW, 6, 8, true, false},
    {SF_FORMAT_IMA_ADPCM, 0x11, 4, false, false},
    {SF_FORMAT_MS_ADPCM, 2, 4, false, false},
    {SF_FORMAT_GSM610, 0x31, 0, false, false},
    {SF_FORMAT_G721_32, 0x40, 4, false, false},
};

// Reads until the decoder stops rather than trusting the header's frame count, so a header that
// claims more than the file holds cannot make us allocate for it. A wave just under the stream
// threshold in a slow coding (G.721 decodes at a few megasamples a second) takes over a second:
// a stop is looked for between chunks.
template <typename S, typename ReadFn>
void ReadAll(SNDFILE* File, int Channels, std::int64_t DeclaredFrames, std::vector<S>& Out, ReadFn Read,
             const std::string& Path)
{
    constexpr sf_count_t Chunk = 65536;
    // The header's count reserves at most 4194304 frames; a longer wave grows the vector as its
    // chunks arrive.
    Out.reserve(static_cast<std::size_t>(std::min<std::int64_t>(DeclaredFrames, 1 << 22)) * Channels);
    for (;;) {
        CheckStop();
        const std::size_t at = Out.size();
        // Room for a whole chunk is made first, then cut back to what came. 100000 stereo frames
        // take two reads, 65536 and 34464, and leave 200000 values; the short second read ends the
        // loop.
        Out.resize(at + static_cast<std::size_t>(Chunk * Channels));
        const sf_count_t got = Read(File, Out.data() + at, Chunk);
        Out.resize(at + static_cast<std::size_t>(std::max<sf_count_t>(got, 0) * Channels));
        if (sf_error(File) != SF_ERR_NO_ERROR)
            CannotPlay(Path, {"cannot read it to its end (a damaged file, or the disk failed)",
                              "nicht bis zum Ende lesbar (beschädigt, oder das Laufwerk versagt)"});
        if (got < Chunk)
            break;
        // Only full chunks get this far, so the count is a multiple of 65536. Below 2^31 it is at
        // most 2^31 - 65536, and a short last chunk cannot bring it up to the limit.
        if (static_cast<std::int64_t>(Out.size() / Channels) >= MaxFrames)
            CannotPlay(Path, {"longer than 2^31 frames", "länger als 2^31 Frames"});
    }
    Out.shrink_to_fit();
}

} // namespace

std::size_t StreamThreshold()
{
    return StreamBytes.load(std::memory_order_relaxed);
}

void SetStreamThreshold(std::size_t Bytes)
{
    StreamBytes.store(Bytes, std::memory_order_relaxed);
}

bool TWaveData::IsFloat() const
{
    // F32 is emptied once both copies are made, so the doubled one is asked too. A wave without
    // frames reports false even if its file holds floats.
    return Stream ? Stream->IsFloat() : !F32.empty() || !F32Doubled.empty();
}

std::size_t TWaveData::Bytes() const
{
    return (S16.capacity() + S16Doubled.capacity() + S16Filtered.capacity()) * sizeof(std::int16_t) +
           (F32.capacity() + F32Doubled.capacity() + F32Filtered.capacity()) * sizeof(float) +
           (Stream ? Stream->Bytes() : 0);
}

TWaveData LoadWaveData(const std::string& Path)
{
    SF_INFO info{};
    std::unique_ptr<SNDFILE, TSndFileCloser> file(sf_open(Path.c_str(), SFM_READ, &info));
    if (!file)
        CannotPlay(Path, WhyNotOpened(Path));

    const int major = info.format & SF_FORMAT_TYPEMASK;
    if (major != SF_FORMAT_WAV && major != SF_FORMAT_WAVEX)
        CannotPlay(Path, {"not a RIFF/WAVE file", "keine RIFF/WAVE-Datei"});
    if (info.channels < 1 || info.channels > 2)
        CannotPlay(Path, {std::to_string(info.channels) + " channels (mono and stereo are played)",
                    std::to_string(info.channels) + " Kanäle (abgespielt werden Mono und Stereo)"});
    if (info.samplerate <= 0)
        CannotPlay(Path, {"invalid sample rate " + std::to_string(info.samplerate),
                    "ungültige Abtastrate " + std::to_string(info.samplerate)});

    const int subtype = info.format & SF_FORMAT_SUBMASK;
    const TCoding* coding = nullptr;
    for (const TCoding& c : Codings)
        if (c.Subtype == subtype)
            coding = &c;

    TWaveData data;
    data.Channels = info.channels;
    TWaveFormat& f = data.Format;
    f.nChannels = static_cast<std::uint16_t>(info.channels);
    f.nSamplesPerSec = static_cast<std::uint32_t>(info.samplerate);
    if (coding) {
        f.wFormatTag = major == SF_FORMAT_WAVEX ? 0xFFFE : coding->Tag;
        f.wBitsPerSample = coding->Bits;
        if (coding->Linear) {
            f.nBlockAlign = static_cast<std::uint16_t>(info.channels * coding->Bits / 8);
            f.nAvgBytesPerSec = f.nSamplesPerSec * f.nBlockAlign;
        }
    }

    const bool keepFloat = coding && coding->KeepFloat;
    // Widened to 64 bits before multiplying. A minute of 16-bit stereo at 48 kHz is 2880000 * 2 *
    // 2 = 11520000 bytes, above the default 8388608, and is streamed; a wave of exactly the
    // threshold is decoded.
    const std::uint64_t decodedBytes =
        std::uint64_t(std::max<sf_count_t>(info.frames, 0)) * std::uint64_t(info.channels) * (keepFloat ? 4 : 2);
    if (decodedBytes > StreamThreshold()) {
        if (info.frames >= MaxFrames)
            CannotPlay(Path, {"longer than 2^31 frames", "länger als 2^31 Frames"});
        // The stream opens the file itself, so this handle is closed first. The frame count is at
        // least 1 here, because the threshold cannot be below zero; TWaveStream::Fill divides by
        // it.
        file.reset();
        data.Frames = info.frames;
        data.Stream = std::make_shared<TWaveStream>(Path, info.channels, keepFloat, info.frames);
        return data;
    }
    if (keepFloat)
        ReadAll(file.get(), info.channels, info.frames, data.F32, sf_readf_float, Path);
    else
        ReadAll(file.get(), info.channels, info.frames, data.S16, sf_readf_short, Path);
    // Counted from what was decoded, not from the header, which may claim more. An empty float
    // wave takes the S16 branch and still gives 0.
    data.Frames = static_cast<std::int64_t>((data.IsFloat() ? data.F32.size() : data.S16.size()) / info.channels);
    return data;
}

} // namespace audio
