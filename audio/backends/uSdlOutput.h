#pragma once
// The audio output through SDL2: a device opened in float at the mix's rate and channel count, whose
// callback hands every block straight to the renderer. SDL converts for a device that runs at
// another rate, format or channel count. Main thread only; the renderer runs on SDL's audio thread.
//
// The output looks after itself (Watch, on the main thread every few milliseconds). A device
// that SDL reports gone (its sound server went away, or the device was removed), or that stops
// asking for blocks for half a second (or does not start to within 3 s), is let go of: a stand-in
// thread of our own then asks for the mix block by block in real time, so the run goes on as if
// it were heard, and SDL's audio is started afresh and the device opened again every second; the
// stand-in hands back once the device flows. A device chosen by name that is
// gone is replaced by the default until it is back. Nothing of this waits on SDL's audio thread:
// a lost device is closed on a thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace audio {

class TNullOutput;

// What Watch has to say.
struct TOutputNotice {
    enum class TKind {
        None,
        Lost,      // Device can no longer be heard; Reason says why; the mix goes on unheard
        OnDefault, // the named Device is gone; Reason names the default that plays meanwhile
        Back,      // heard again on Device, Reason: after how long ("2.1 s")
    } Kind = TKind::None;
    std::string Device;
    std::string Reason;
};

class TSdlOutput {
public:
    // Fills Out (interleaved float, Channels * Frames values) with the next Frames frames.
    using TRender = void (*)(void* User, float* Out, int Frames);

    // Starts SDL's audio on Driver (empty: SDL_AUDIODRIVER, else SDL's choice), opens Device
    // (empty: the driver's default; a sound server's sink by its name or its description) asking
    // for blocks of BlockFrames, and starts calling Render.
    // Raises EAudioDeviceError when the driver does not start or the device does not open.
    TSdlOutput(const std::string& Driver, const std::string& Device, int SampleRate, int Channels, int BlockFrames,
               TRender Render, void* User);
    // Returns once the callback and the stand-in have finished for good.
    ~TSdlOutput();
    TSdlOutput(const TSdlOutput&) = delete;
    TSdlOutput& operator=(const TSdlOutput&) = delete;

    // The driver and device that play the mix, and the block the device asks for.
    const std::string& DriverName() const { return FDriverName; }
    const std::string& DeviceName() const { return FDeviceName; }
    int BlockFrames() const { return FBlockFrames; }
    // False while the device is lost and the stand-in runs the mix.
    bool Heard() const { return !FLost; }

    // Looks after the device; what changed, once.
    TOutputNotice Watch();

    // Blocks the device asked for later than it should have (the blocks asked for fell behind
    // the time passed by more than 50 ms), and blocks whose mix took longer than their own
    // playing time. Counted from the moment a device has started to flow steadily.
    std::uint64_t LateAsks() const { return FLateAsks.load(std::memory_order_relaxed); }
    std::uint64_t LateRenders() const { return FLateRenders.load(std::memory_order_relaxed); }

    // The output devices of Driver (as above), by name; when there are none, WhyNone (if given)
    // says why. Raises EAudioDeviceError when the driver does not start.
    static std::vector<std::string> Devices(const std::string& Driver, std::string* WhyNone = nullptr);

private:
    using TClock = std::chrono::steady_clock;

    static void Callback(void* Self, std::uint8_t* Stream, int Len);
    static void StandInRender(void* Self, float* Out, int Frames);
    // Opens Name (empty: the default) paused; false with Error when it does not open.
    bool Open(const std::string& Name, std::string& Error);
    void Resume();
    // The device leaves the mix to the stand-in and is closed on the closer thread.
    void LetGo(const std::string& Reason, TOutputNotice& Notice);
    void TryAgain(TOutputNotice& Notice);

    TRender FRender;
    void* FUser;
    const int FSampleRate;
    const int FChannels;
    const int FAskedBlock;
    std::string FWanted; // the device asked for, as SDL lists it, or empty for the default
    std::uint32_t FDevice = 0; // SDL_AudioDeviceID, 0 while lost
    bool FSdlStarted = false;  // this output holds a start of SDL's audio
    std::string FDriverName;
    std::string FDeviceName;
    int FBlockFrames = 0;

    // Who renders: the SDL callback, or the stand-in while the device is lost. FRendering keeps
    // the two from rendering at once around a switch.
    std::atomic<bool> FStandInRenders{false};
    std::atomic<bool> FRendering{false};
    std::unique_ptr<TNullOutput> FStandIn;
    std::thread FCloser;
    std::atomic<bool> FClosed{true};

    bool FLost = false;
    bool FOnDefaultSaid = false;
    TClock::time_point FLostAt;
    TClock::time_point FNextTry;
    TClock::time_point FNextListing;

    // The callback's count of blocks and its time of the last ask (ns of the steady clock).
    std::atomic<std::uint64_t> FBlocks{0};
    std::atomic<std::int64_t> FLastAsk{0}; // 0: the device has just opened
    std::int64_t FAskBase = 0;             // the callback's: late asks are counted from here
    std::uint64_t FAskBaseBlocks = 0;
    std::uint64_t FBlocksAtOpen = 0;
    std::uint64_t FBlocksSeen = 0;
    TClock::time_point FProgressAt;
    TClock::time_point FOpenedAt;
    std::atomic<std::uint64_t> FLateAsks{0};
    std::atomic<std::uint64_t> FLateRenders{0};
};

} // namespace audio
