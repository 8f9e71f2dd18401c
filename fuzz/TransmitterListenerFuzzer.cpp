// libFuzzer target: arbitrary bytes laid over slot 0 of a transmitters.dat (see
// TransmitterFuzzInput.h), listened to from the claim's start and from the ring's own count.
// Checks that every call returns, that nothing is read outside the mapping (AddressSanitizer),
// that every event heard is whole (1 to MaxEventSize bytes, its entries one after another), and
// that every entry between where the listener started and the count is either in an event it
// heard or counted lost: exactly once each.

#include "TransmitterFuzzInput.h"

#include <sender/TransmitterListener.h>

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace keyferry;

namespace
{
struct Harness
{
    Harness()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "keyferry-fuzz-XXXXXX").string();
        if (::mkdtemp (pattern.data()) == nullptr)
            std::abort();
        path = pattern + "/transmitters.dat";
        if (! file.open (path, true))
            std::abort();
    }

    std::string path;
    TransmitterFile file;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static Harness harness;
    auto& slot = harness.file.shared()->slots[0];
    std::memset (static_cast<void*> (&slot), 0, sizeof (slot));
    fuzzing::applyInput (slot, data, size);

    // Where each listener starts, and the count it will read up to: every entry between is heard
    // or lost, exactly once.
    const auto written = slot.counters.eventsWritten.load();
    const auto firstEvent = slot.claim.firstEvent.load();
    for (const auto from : { TransmitterListener::StartAt::claimStart, TransmitterListener::StartAt::now })
    {
        TransmitterListener listener;
        if (listener.open (harness.path) != ListenResult::ok)
            std::abort();
        if (listener.attach (0, from) != ListenResult::ok)
            continue;

        Heard heard;
        const auto result = listener.poll (heard);
        BlockClock clock;
        double barStart = 0.0;
        listener.latestClock (clock, barStart);
        listener.transmitters();

        const auto start = from == TransmitterListener::StartAt::claimStart ? firstEvent : written;
        if (result != ListenResult::ok)
        {
            if (! (result == ListenResult::transmitterChanged && written < start))
                std::abort();
            continue;
        }

        std::uint64_t heardEntries = 0;
        std::uint64_t nextIndex = start;
        for (const auto& event : heard.events)
        {
            const auto entries = (event.bytes.size() + EventInlineBytes - 1) / EventInlineBytes;
            if (event.bytes.empty() || event.bytes.size() > MaxEventSize || event.index < nextIndex || event.index + entries > written)
                std::abort();
            heardEntries += entries;
            nextIndex = event.index + entries;
            std::uint64_t nanos = 0;
            double ppq = 0.0;
            event.monotonicNanos (nanos);
            event.quarterNotes (ppq);
        }
        if (heardEntries + heard.lost != written - start)
            std::abort();
    }
    return 0;
}
