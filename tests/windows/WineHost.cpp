// A small Windows VST3 host of the SDK's interfaces alone, none of the framework: it loads the
// module the way a Windows host does (LoadLibrary, InitDll, GetPluginFactory, ExitDll) and does
// one thing per run, printing what it sees line by line for tests/windows/run_under_wine.py.
//
//   keyferry_wine_host MODULE declare         the factory and its classes
//   keyferry_wine_host MODULE play SECONDS    an instance at 48000 Hz in 512-sample blocks, each
//                                             block when it is due; every MIDI event that comes
//                                             out, on the running sample count
//   keyferry_wine_host MODULE state           an instance's stored state, restored into a second
//   keyferry_wine_host MODULE editor FILE     the editor in a window, captured into a BMP file
//
// Exit status: 0 done, 1 the module refused something (the reason is printed), 2 wrong command.

#include "../vst3/Vst3Instance.h"

#include <pluginterfaces/gui/iplugview.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstevents.h>
#include <public.sdk/source/common/memorystream.h>

#include <windows.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using namespace Steinberg;

// These are the fixed play settings: at 48000 Hz a 512-sample block lasts about 10.67 ms, which is
// 93.75 blocks per second.
constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

// Formats a class ID as text through FUID::toString into a zeroed buffer.
std::string idText (const TUID cid)
{
    char8 buffer[64] {};
    FUID::fromTUID (cid).toString (buffer);
    return buffer;
}

// Prints the reason on stdout, where the test script reads it, and yields exit status 1 for the
// caller to return.
int refuse (const std::string& why)
{
    std::printf ("refused: %s\n", why.c_str());
    return 1;
}

// The module file inside the bundle, as VST3 lays a bundle out for 64-bit Windows.
std::wstring moduleFile (const std::string& bundle)
{
    // For "C:\p\Synth.vst3" the name is "Synth.vst3" and the path ends in
    // "\Contents\x86_64-win\Synth.vst3". With no separator, npos + 1 wraps to 0 and the whole
    // string is the name.
    const auto name = bundle.substr (bundle.find_last_of ("/\\") + 1);
    const auto path = bundle + "\\Contents\\x86_64-win\\" + name;
    // Each char becomes one wchar_t, which gives the same text only for ASCII paths.
    return std::wstring (path.begin(), path.end());
}

// Owns the loaded module. The destructor releases the factory first, runs ExitDll only if InitDll
// succeeded, and then unloads the library, so the module's code outlives every call into it.
class Module
{
public:
    explicit Module (const std::string& bundle)
    {
        handle = ::LoadLibraryW (moduleFile (bundle).c_str());
        if (handle == nullptr)
            return;
        // InitDll and ExitDll are called as plain functions returning bool, while GetPluginFactory
        // uses PLUGIN_API.
        auto initDll = reinterpret_cast<bool (*)()> (reinterpret_cast<void*> (::GetProcAddress (handle, "InitDll")));
        auto getFactory = reinterpret_cast<IPluginFactory* (PLUGIN_API*) ()> (reinterpret_cast<void*> (::GetProcAddress (handle, "GetPluginFactory")));
        // On any failure factory stays null, and main turns that into a refusal.
        if (initDll == nullptr || getFactory == nullptr || ! initDll())
            return;
        // initialised is set before getFactory is called, so ExitDll still runs even if the
        // factory comes back null.
        initialised = true;
        factory = getFactory();
    }

    ~Module()
    {
        if (factory != nullptr)
            factory->release();
        if (initialised)
            if (auto exitDll = reinterpret_cast<bool (*)()> (reinterpret_cast<void*> (::GetProcAddress (handle, "ExitDll"))))
                exitDll();
        if (handle != nullptr)
            ::FreeLibrary (handle);
    }

    Module (const Module&) = delete;
    Module& operator= (const Module&) = delete;

    HMODULE handle = nullptr;
    bool initialised = false;
    IPluginFactory* factory = nullptr;
};

// A block's events, owned by the host; the plug-in only borrows it during process().
class EventList final : public Vst::IEventList
{
public:
    int32 PLUGIN_API getEventCount() override { return static_cast<int32> (events.size()); }

    tresult PLUGIN_API getEvent (int32 index, Vst::Event& e) override
    {
        // An index outside 0..count-1 gives kInvalidArgument and leaves e untouched.
        if (index < 0 || index >= getEventCount())
            return kInvalidArgument;
        e = events[static_cast<std::size_t> (index)];
        return kResultOk;
    }

    tresult PLUGIN_API addEvent (Vst::Event& e) override
    {
        // The plug-in's output events collect here in the order it adds them.
        events.push_back (e);
        return kResultOk;
    }

    tresult PLUGIN_API queryInterface (const TUID wanted, void** object) override
    {
        // Only FUnknown and IEventList are answered, and the list returns itself without counting
        // a reference.
        if (FUnknownPrivate::iidEqual (wanted, FUnknown::iid) || FUnknownPrivate::iidEqual (wanted, Vst::IEventList::iid))
        {
            *object = this;
            return kResultOk;
        }
        *object = nullptr;
        return kNoInterface;
    }

    // Reference counting is a no-op that never deletes, because the list lives on the stack in
    // process() and only outlives the plug-in's use of it.
    uint32 PLUGIN_API addRef() override { return 1; }
    uint32 PLUGIN_API release() override { return 1; }

    std::vector<Vst::Event> events;
};

// One plug-in instance, which a host activates and plays.
struct Instance
{
    // componentOf runs first to give the Vst3Instance member the class ID it creates; the array
    // temporary lasts until that member's construction ends.
    explicit Instance (IPluginFactory* factory) : plugin (factory, componentOf (factory).data())
    {
        // processor holds its own reference from queryInterface, which the destructor releases.
        // component and controller are borrowed from plugin, which releases them itself.
        processor = queryOrNull<Vst::IAudioProcessor> (plugin.component);
        component = plugin.component;
        controller = plugin.controller;
    }

    ~Instance()
    {
        // Only the steps of start() that succeeded are undone, processing before activation.
        // plugin is destroyed after this body, so the component is still alive here.
        if (processing)
            processor->setProcessing (false);
        if (active)
            component->setActive (false);
        if (processor != nullptr)
            processor->release();
    }

    // The factory's component class: the one of category "Audio Module Class".
    static std::array<char, sizeof (TUID)> componentOf (IPluginFactory* factory)
    {
        std::array<char, sizeof (TUID)> cid {};
        // If several classes have that category, the last one is kept.
        for (int32 i = 0; i < factory->countClasses(); ++i)
        {
            PClassInfo info;
            if (factory->getClassInfo (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
                std::memcpy (cid.data(), info.cid, sizeof (TUID));
        }
        return cid;
    }

    // Also requires IAudioProcessor on the component, which start() and process() use without
    // checking.
    bool isValid() const { return plugin.isValid() && processor != nullptr; }

    bool start()
    {
        // The setup is real time with 32-bit float samples, at most 512 per block at 48000 Hz.
        // setupProcessing comes before setActive(true), as VST3 requires.
        Vst::ProcessSetup setup { Vst::kRealtime, Vst::kSample32, blockSize, sampleRate };
        if (processor->setupProcessing (setup) != kResultOk || component->setActive (true) != kResultOk)
            return false;
        // active is recorded before setProcessing, so the destructor deactivates the component
        // even if processing fails to start.
        active = true;
        processing = processor->setProcessing (true) == kResultOk;
        return processing;
    }

    // One block: the events that came out.
    std::vector<Vst::Event> process()
    {
        // One zeroed buffer holds four 512-sample channels at offsets 0, 512, 1024 and 1536: two
        // for stereo input and two for output.
        std::vector<float> samples (static_cast<std::size_t> (blockSize) * 4, 0.0f);
        float* inputs[] = { samples.data(), samples.data() + blockSize };
        float* outputs[] = { samples.data() + 2 * blockSize, samples.data() + 3 * blockSize };
        Vst::AudioBusBuffers input {}, output {};
        input.numChannels = output.numChannels = 2;
        input.channelBuffers32 = inputs;
        output.channelBuffers32 = outputs;

        // The lists are fresh for each block: nothing is sent in, and out collects what the
        // plug-in emits.
        EventList in, out;
        Vst::ProcessContext context {};
        context.sampleRate = sampleRate;
        // The transport position is the count of samples processed before this block, so block 3
        // starts at 1536. The caller advances processed afterwards.
        context.projectTimeSamples = processed;
        context.state = Vst::ProcessContext::kPlaying;

        Vst::ProcessData data;
        data.processMode = Vst::kRealtime;
        data.symbolicSampleSize = Vst::kSample32;
        data.numSamples = blockSize;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &input;
        data.outputs = &output;
        data.inputEvents = &in;
        data.outputEvents = &out;
        data.processContext = &context;
        // Whatever events were added come back, whatever process returns.
        processor->process (data);
        return out.events;
    }

    std::string storedState()
    {
        // getState writes into an in-memory stream. The bytes are copied into a string that may
        // contain zero bytes.
        MemoryStream stream;
        if (component->getState (&stream) != kResultOk)
            return {};
        return std::string (stream.getData(), static_cast<std::size_t> (stream.getSize()));
    }

    bool restore (const std::string& state)
    {
        MemoryStream stream;
        int32 written = 0;
        // After writing, the stream is rewound to its start so that setState reads from the first
        // byte.
        stream.write (const_cast<char*> (state.data()), static_cast<int32> (state.size()), &written);
        stream.seek (0, IBStream::kIBSeekSet, nullptr);
        return component->setState (&stream) == kResultOk;
    }

    // The display name leads the stored state, up to its zero byte.
    std::string displayName() { return storedState().c_str(); }

    Vst3Instance plugin;
    Vst::IComponent* component = nullptr;
    Vst::IEditController* controller = nullptr;
    Vst::IAudioProcessor* processor = nullptr;
    bool active = false, processing = false;
    // Samples played so far. It feeds projectTimeSamples, and play() advances it by blockSize
    // after each block.
    long long processed = 0;
};

int declare (IPluginFactory* factory)
{
    PFactoryInfo info;
    factory->getFactoryInfo (&info);
    std::printf ("factory vendor=%s url=%s email=%s flags=%d\n", info.vendor, info.url, info.email, info.flags);
    // IPluginFactory2 supplies the per-class fields printed below, and its reference is released
    // after the loop.
    auto* factory2 = queryOrNull<IPluginFactory2> (factory);
    if (factory2 == nullptr)
        return refuse ("no IPluginFactory2");
    for (int32 i = 0; i < factory->countClasses(); ++i)
    {
        PClassInfo2 c;
        factory2->getClassInfo2 (i, &c);
        std::printf ("class %d cid=%s category=%s name=%s subcategories=%s vendor=%s version=%s sdk=%s cardinality=%d flags=%u\n",
                     i, idText (c.cid).c_str(), c.category, c.name, c.subCategories, c.vendor, c.version, c.sdkVersion,
                     c.cardinality, c.classFlags);
    }
    factory2->release();
    return 0;
}

void printEvent (long long blockStart, const Vst::Event& e)
{
    // sampleOffset counts from the block's start, so offset 100 in the block starting at 1024
    // prints sample=1124.
    const auto sample = blockStart + e.sampleOffset;
    if (e.type == Vst::Event::kNoteOnEvent)
        std::printf ("event sample=%lld note-on channel=%d key=%d velocity=%d\n", sample, e.noteOn.channel, e.noteOn.pitch,
                     static_cast<int> (e.noteOn.velocity * 127.0f + 0.5f));
    else if (e.type == Vst::Event::kNoteOffEvent)
        std::printf ("event sample=%lld note-off channel=%d key=%d\n", sample, e.noteOff.channel, e.noteOff.pitch);
    else if (e.type == Vst::Event::kLegacyMIDICCOutEvent)
        std::printf ("event sample=%lld cc channel=%d controller=%d value=%d\n", sample, e.midiCCOut.channel,
                     e.midiCCOut.controlNumber, e.midiCCOut.value);
    else
        std::printf ("event sample=%lld type=%d\n", sample, e.type);
}

// Plays in real time: each block when its first sample is due since the first block.
int play (IPluginFactory* factory, double seconds)
{
    Instance instance (factory);
    if (! instance.isValid() || ! instance.start())
        return refuse ("the instance did not start");

    const auto start = std::chrono::steady_clock::now();
    // Only whole blocks are played: 2.0 seconds gives 2*48000/512 = 187.5, truncated to 187.
    const auto blocks = static_cast<long long> (seconds * sampleRate / blockSize);
    for (long long block = 0; block < blocks; ++block)
    {
        // Each block waits for its first sample's deadline, counted from start. After 1024 samples
        // that is 1024*1000000/48000 = 21333 µs. Sleeping until absolute times keeps lateness from
        // adding up across blocks.
        std::this_thread::sleep_until (start + std::chrono::microseconds (instance.processed * 1000000 / static_cast<long long> (sampleRate)));
        // processed has not yet been advanced here, so it is this block's first sample.
        for (const auto& e : instance.process())
            printEvent (instance.processed, e);
        instance.processed += blockSize;
        // After the first block the instance reports ready with its display name. Each block's
        // output is flushed so the reader sees events as they happen.
        if (block == 0)
            std::printf ("ready %s\n", instance.displayName().c_str());
        std::fflush (stdout);
    }
    std::printf ("done %lld samples\n", instance.processed);
    return 0;
}

std::string printable (const std::string& bytes)
{
    std::string out;
    for (const auto c : bytes)
        out += (c >= 0x20 && c < 0x7f) ? std::string (1, c) : "\\x" + std::to_string (static_cast<unsigned char> (c));
    return out;
}

int state (IPluginFactory* factory)
{
    // There are two independent instances of the same class. The second's state is printed before
    // and after receiving the first's, which shows whether setState took effect.
    Instance first (factory), second (factory);
    if (! first.isValid() || ! second.isValid())
        return refuse ("no instance");
    const auto saved = first.storedState();
    std::printf ("first %s\n", printable (saved).c_str());
    std::printf ("second before %s\n", printable (second.storedState()).c_str());
    if (! second.restore (saved))
        return refuse ("setState");
    std::printf ("second after %s\n", printable (second.storedState()).c_str());
    return 0;
}

// Writes the window's client area as a 24-bit bottom-up BMP.
bool capture (HWND window, const std::string& file, int& width, int& height)
{
    RECT area {};
    ::GetClientRect (window, &area);
    width = area.right - area.left;
    height = area.bottom - area.top;
    // From the screen, as the user sees it: what a child window drew through a swap chain is not
    // in the window's own device context.
    POINT origin {};
    ::ClientToScreen (window, &origin);
    // The pixels are copied from the screen at the client area's screen position, into a bitmap of
    // the client's size.
    HDC screen = ::GetDC (nullptr);
    HDC memory = ::CreateCompatibleDC (screen);
    HBITMAP bitmap = ::CreateCompatibleBitmap (screen, width, height);
    auto* old = ::SelectObject (memory, bitmap);
    // copied records whether BitBlt succeeded. The file is written in any case, and the result
    // needs both the copy and the write to succeed.
    const auto copied = ::BitBlt (memory, 0, 0, width, height, screen, origin.x, origin.y, SRCCOPY) != FALSE;

    BITMAPINFOHEADER header {};
    header.biSize = sizeof (header);
    header.biWidth = width;
    // A positive height makes a bottom-up DIB, with rows stored from the bottom of the image.
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 24;
    header.biCompression = BI_RGB;
    // Each BMP row is padded to a multiple of 4 bytes. For example, width 101 needs 303 bytes,
    // which becomes 304.
    const auto stride = (width * 3 + 3) & ~3;
    std::vector<char> pixels (static_cast<std::size_t> (stride * height));
    ::GetDIBits (memory, bitmap, 0, static_cast<UINT> (height), pixels.data(), reinterpret_cast<BITMAPINFO*> (&header), DIB_RGB_COLORS);
    ::SelectObject (memory, old);
    ::DeleteObject (bitmap);
    ::DeleteDC (memory);
    ::ReleaseDC (nullptr, screen);

    BITMAPFILEHEADER fileHeader {};
    fileHeader.bfType = 0x4d42;
    // The pixels follow the two headers directly, since 24-bit images have no colour table.
    fileHeader.bfOffBits = sizeof (fileHeader) + sizeof (header);
    fileHeader.bfSize = fileHeader.bfOffBits + static_cast<DWORD> (pixels.size());
    std::ofstream out (file, std::ios::binary);
    out.write (reinterpret_cast<const char*> (&fileHeader), sizeof (fileHeader));
    out.write (reinterpret_cast<const char*> (&header), sizeof (header));
    out.write (pixels.data(), static_cast<std::streamsize> (pixels.size()));
    return copied && out.good();
}

// Dispatches queued messages every 10 ms until span has passed, so the editor can paint and run
// its timers meanwhile.
void pumpMessagesFor (std::chrono::milliseconds span)
{
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end)
    {
        MSG message;
        while (::PeekMessageW (&message, nullptr, 0, 0, PM_REMOVE))
        {
            ::TranslateMessage (&message);
            ::DispatchMessageW (&message);
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
}

int editor (IPluginFactory* factory, const std::string& file)
{
    Instance instance (factory);
    if (! instance.isValid() || ! instance.start())
        return refuse ("the instance did not start");
    // The block is processed before the view is created.
    instance.process(); // one block, so that the window shows a connected receiver

    IPlugView* view = instance.controller->createView (Vst::ViewType::kEditor);
    // Only an editor that can live in a Win32 window is accepted.
    if (view == nullptr || view->isPlatformTypeSupported (kPlatformTypeHWND) != kResultTrue)
        return refuse ("no editor view for a window");
    ViewRect size;
    view->getSize (&size);
    std::printf ("view %dx%d resizable=%d\n", size.getWidth(), size.getHeight(), view->canResize() == kResultTrue ? 1 : 0);

    WNDCLASSW windowClass {};
    windowClass.lpfnWndProc = ::DefWindowProcW;
    windowClass.hInstance = ::GetModuleHandleW (nullptr);
    windowClass.lpszClassName = L"KeyferryWineHost";
    ::RegisterClassW (&windowClass);
    // AdjustWindowRect grows the rectangle by the frame and caption, so the client area comes out
    // at the view's reported size.
    RECT frame { 0, 0, size.getWidth(), size.getHeight() };
    ::AdjustWindowRect (&frame, WS_OVERLAPPEDWINDOW, FALSE);
    HWND window = ::CreateWindowW (L"KeyferryWineHost", L"Keyferry Receiver", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                   frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, windowClass.hInstance, nullptr);
    // attached hands the view the window as its parent.
    if (window == nullptr || view->attached (window, kPlatformTypeHWND) != kResultOk)
        return refuse ("the view did not attach to a window");

    // The editor gets 1.5 s to draw before the screen is copied.
    pumpMessagesFor (std::chrono::milliseconds (1500));
    int width = 0, height = 0;
    const auto captured = capture (window, file, width, height);
    std::printf ("captured %dx%d %s\n", width, height, captured ? "ok" : "failed");

    std::fflush (stdout);
    // Teardown runs in order: the view is removed, then released, and the window is destroyed only
    // after that. Each step is printed and flushed, so a crash shows how far it got.
    view->removed();
    std::printf ("removed\n");
    std::fflush (stdout);
    view->release();
    std::printf ("released\n");
    std::fflush (stdout);
    ::DestroyWindow (window);
    std::printf ("closed\n");
    std::fflush (stdout);
    return captured ? 0 : 1;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf (stderr, "usage: keyferry_wine_host MODULE declare | play SECONDS | state | editor FILE\n");
        return 2;
    }
    const std::string command = argv[2];
    // The module loads before the command is checked, so even an unknown command loads and unloads
    // it.
    Module module (argv[1]);
    if (module.factory == nullptr)
        return refuse ("the module did not load: error " + std::to_string (::GetLastError()));

    if (command == "declare")
        return declare (module.factory);
    // play and editor need a fourth argument; without it they fall through to the unknown-command
    // error.
    if (command == "play" && argc == 4)
        return play (module.factory, std::atof (argv[3]));
    if (command == "state")
        return state (module.factory);
    if (command == "editor" && argc == 4)
        return editor (module.factory, argv[3]);
    std::fprintf (stderr, "keyferry_wine_host: unknown command %s\n", command.c_str());
    return 2;
}
