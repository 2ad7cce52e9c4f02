// The render path allocates and frees nothing: every allocation function of this program counts
// the calls made on a thread while that thread has armed the counter, and the test arms it around
// each Render only. Its own program, so the replaced operators touch no other test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "audio/DXSounds.h"
#include "tests/kit/TempDir.h"
#include "tests/kit/Waves.h"

namespace {
thread_local bool tArmed = false;
long gCalls = 0; // touched only by the armed thread

inline void Note()
{
    if (tArmed)
        ++gCalls;
}

struct TArmed {
    TArmed() { tArmed = true; }
    ~TArmed() { tArmed = false; }
};
} // namespace

void* operator new(std::size_t n)
{
    Note();
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n)
{
    return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept
{
    Note();
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept
{
    return operator new(n, std::nothrow);
}
void* operator new(std::size_t n, std::align_val_t a)
{
    Note();
    const std::size_t align = std::max(std::size_t(a), sizeof(void*));
    if (void* p = std::aligned_alloc(align, (n + align - 1) / align * align))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a)
{
    return operator new(n, a);
}
void operator delete(void* p) noexcept
{
    if (p)
        Note();
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    operator delete(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    operator delete(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    operator delete(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    operator delete(p);
}

// The C allocator too, unless AddressSanitizer owns it.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void __libc_free(void*);

void* malloc(std::size_t n)
{
    Note();
    return __libc_malloc(n);
}
void* calloc(std::size_t n, std::size_t Size)
{
    Note();
    return __libc_calloc(n, Size);
}
void* realloc(void* p, std::size_t n)
{
    Note();
    return __libc_realloc(p, n);
}
void* aligned_alloc(std::size_t Align, std::size_t n)
{
    Note();
    return __libc_memalign(Align, n);
}
void* memalign(std::size_t Align, std::size_t n)
{
    Note();
    return __libc_memalign(Align, n);
}
int posix_memalign(void** Out, std::size_t Align, std::size_t n)
{
    Note();
    *Out = __libc_memalign(Align, n);
    return *Out ? 0 : 12; // ENOMEM
}
void free(void* p)
{
    if (p)
        Note();
    __libc_free(p);
}
}
#endif

namespace {

constexpr int Rate = 48000;
constexpr int Block = 480;

TEST(AudioRealTime, RenderAllocatesAndFreesNothing)
{
    // The hook itself must see what it is meant to see.
    {
        TArmed armed;
        delete new int(1);
    }
    ASSERT_GE(gCalls, 2);

    // On stereo, and on 7.1 with sends that change every block.
    for (const char* layoutName : {"stereo", "7.1"}) {
        SCOPED_TRACE(layoutName);
        gCalls = 0;
        audio::TSpeakerLayout layout;
        ASSERT_TRUE(audio::TSpeakerLayout::OfName(layoutName, layout));
        const bool sends = !layout.IsStereo();
        kit::TTempDir dir;
        auto device = TDirectSound::CreateOffline(Rate, layout);
        device->StartRecording(dir.File("mix.wav"));

        // Every kind of voice: mono and stereo, 16-bit and float data, looped and ending, filtered or not.
        struct TKind {
            int Channels, Subtype;
            bool Looped;
            double Seconds;
        };
        const TKind kinds[] = {
            {1, SF_FORMAT_PCM_16, true, 0.5},  {2, SF_FORMAT_PCM_16, true, 0.3},
            {1, SF_FORMAT_FLOAT, true, 0.02},  {2, SF_FORMAT_PCM_24, true, 0.25},
            {1, SF_FORMAT_PCM_16, false, 0.05}, {2, SF_FORMAT_FLOAT, false, 0.1},
        };
        for (std::size_t k = 0; k < std::size(kinds); ++k) {
            std::vector<float> samples;
            for (float s : kit::Sine(300.0 + 100.0 * double(k), 44100, kinds[k].Seconds))
                for (int c = 0; c < kinds[k].Channels; ++c)
                    samples.push_back(s);
            kit::WriteWave(dir.File(std::to_string(k) + ".wav"), 44100, kinds[k].Channels, samples, kinds[k].Subtype);
        }
        auto make = [&](std::size_t i) {
            auto s = std::make_unique<TAudioFileStream>(device.get());
            s->SetFileName(dir.File(std::to_string(i % std::size(kinds)) + ".wav"));
            s->SetLooped(kinds[i % std::size(kinds)].Looped);
            // Voices low-passed, high-passed, both and neither.
            if (i % 2 == 0)
                s->SetLowPass(0.7071f, 2000);
            if (i % 3 == 0)
                s->SetHighPass(2.0f, 200);
            return s;
        };
        std::vector<std::unique_ptr<TAudioFileStream>> streams;
        for (std::size_t i = 0; i < 96; ++i)
            streams.push_back(make(i));
        for (auto& s : streams)
            s->Play();

        std::vector<float> out(std::size_t(layout.Channels()) * Block);
        double peak = 0.0;
        int ended = 0;
        for (int block = 0; block < 400; ++block) {
            // The main thread's side between blocks: every kind of command and setting.
            for (std::size_t i = 0; i < streams.size(); ++i) {
                TAudioFileStream& s = *streams[i];
                s.SetVolume(-int((block * 37 + i * 11) % 3000));
                s.SetPan(int((block * 53 + i * 17) % 4001) - 2000);
                s.SetFrequency(int(8000 + (block * 97 + i * 31) % 80000));
                // Cutoffs moving every block, into and out of the range that lets the sound
                // through; now and then a filter taken away and given back.
                if (i % 2 == 0)
                    s.SetLowPass((block + i) % 41 == 0 ? 0.0f : 0.7071f, float(200 + (block * 131 + i * 7) % 24000));
                if (i % 3 == 0)
                    s.SetHighPass(2.0f, float(5 + (block * 61 + i * 13) % 3000));
                if (sends && i % 3 == 1) {
                    audio::TSendLevels levels{};
                    levels[(block + i) % levels.size()] = float((block + i) % 5) / 4.0f;
                    levels[std::size_t(audio::TSendGroup::Rear)] = 0.5f;
                    s.SetSends(levels);
                }
                switch ((block + i) % 23) {
                case 0: s.Stop(); break;
                case 5: s.Play(); break;
                case 9: s.SetPosition(0); break;
                case 15: s.SetPosition(0); s.Play(); break;
                default: break;
                }
            }
            if (block % 50 == 25) {
                streams[std::size_t(block / 50)] = make(std::size_t(block));
                streams[std::size_t(block / 50)]->Play();
            }
            if (block == 200)
                streams[3]->SetFileName(dir.File("1.wav"));
            {
                TArmed armed;
                device->Render(out.data(), Block);
            }
            for (float v : out)
                peak = std::max(peak, double(std::fabs(v)));
            for (auto& s : streams)
                if (s->Playing())
                    ++ended; // counted back below
            device->ProcessEvents();
            for (auto& s : streams)
                if (s->Playing())
                    --ended;
        }
        EXPECT_EQ(gCalls, 0) << "allocation or free calls while rendering";
        EXPECT_GT(peak, 0.1);
        EXPECT_GT(ended, 0) << "no voice reached its end: that path went unchecked";
    }
}

} // namespace
