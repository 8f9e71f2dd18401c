// keyferry_transmitter_latency: how long after a transmitter publishes a block a listener in
// another process wakes up with its event, on the monotonic clock both share. A writer publishes
// a block like a host's audio thread (one every block's duration), each with one event carrying
// the moment it was published; the listener waits with TransmitterListener::waitFor at the
// given polling interval. With --busy=N, N processes spin on the machine meanwhile.
//   keyferry_transmitter_latency [--blocks=N] [--block=SAMPLES] [--interval-us=US] [--busy=N]
// Prints one line: median and 99th percentile in microseconds, and how many events were heard.

#include <protocol/transmit/EventPublisher.h>
#include <protocol/transmit/TransmitterFile.h>
#include <sender/TransmitterListener.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace keyferry;

namespace
{
long option (int argc, char* argv[], const char* name, long fallback)
{
    const auto prefix = std::string (name) + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp (argv[i], prefix.c_str(), prefix.size()) == 0)
            return std::atol (argv[i] + prefix.size());
    return fallback;
}

// The moment in ten 7-bit data bytes of a system-exclusive message.
std::vector<std::uint8_t> stamped (std::uint64_t nanos)
{
    std::vector<std::uint8_t> bytes { 0xf0 };
    for (int k = 0; k < 10; ++k)
        bytes.push_back (static_cast<std::uint8_t> ((nanos >> (7 * k)) & 0x7f));
    bytes.push_back (0xf7);
    return bytes;
}

std::uint64_t stampOf (const std::vector<std::uint8_t>& bytes)
{
    std::uint64_t nanos = 0;
    for (int k = 0; k < 10 && k + 1 < static_cast<int> (bytes.size()); ++k)
        nanos |= static_cast<std::uint64_t> (bytes[static_cast<std::size_t> (k + 1)]) << (7 * k);
    return nanos;
}
} // namespace

int main (int argc, char* argv[])
{
    const auto numBlocks = option (argc, argv, "--blocks", 3000);
    const auto blockLength = option (argc, argv, "--block", 64);
    const auto intervalUs = option (argc, argv, "--interval-us", 1000);
    const auto busy = option (argc, argv, "--busy", 0);

    std::string folder = (std::filesystem::temp_directory_path() / "keyferry-latency-XXXXXX").string();
    if (::mkdtemp (folder.data()) == nullptr)
        return 1;
    const auto path = folder + "/transmitters.dat";
    TransmitterFile file;
    TransmitterFile::OwnClaim own;
    const char id[IdFieldSize] = "latency";
    if (! file.open (path, true) || file.claim (id, "Transmitter", own) != 0)
        return 1;

    std::vector<pid_t> spinners;
    for (long k = 0; k < busy; ++k)
        if (const auto child = ::fork(); child == 0)
            for (volatile std::uint64_t n = 0;; n = n + 1)
            {
            }
        else
            spinners.push_back (child);

    int ready[2];
    if (::pipe (ready) != 0)
        return 1;
    const auto listener = ::fork();
    if (listener == 0)
    {
        TransmitterListener reader;
        if (reader.open (path) != ListenResult::ok || reader.attach (0) != ListenResult::ok)
            ::_exit (1);
        const char go = 1;
        if (::write (ready[1], &go, 1) != 1)
            ::_exit (1);

        std::vector<double> latencies;
        Heard heard;
        while (static_cast<long> (latencies.size()) < numBlocks)
        {
            if (reader.waitFor (std::chrono::seconds (2), heard, std::chrono::microseconds (intervalUs)) != ListenResult::ok
                || heard.events.empty())
                break;
            const auto now = monotonicNanos();
            for (const auto& event : heard.events)
                latencies.push_back (static_cast<double> (now - stampOf (event.bytes)) / 1000.0);
        }
        std::sort (latencies.begin(), latencies.end());
        if (latencies.empty())
            ::_exit (1);
        const auto at = [&] (double q) { return latencies[std::min (latencies.size() - 1, static_cast<std::size_t> (q * static_cast<double> (latencies.size())))]; };
        std::printf ("block %ld, interval %ld us, busy %ld: median %.1f us, p99 %.1f us, %zu events\n", blockLength, intervalUs,
                     busy, at (0.5), at (0.99), latencies.size());
        std::fflush (stdout);
        ::_exit (0);
    }

    char go = 0;
    if (::read (ready[0], &go, 1) != 1)
        return 1;

    EventPublisher publisher;
    publisher.start (file.shared()->slots[0], id);
    const auto period = std::chrono::nanoseconds (blockLength * 1'000'000'000 / 48000);
    auto due = std::chrono::steady_clock::now();
    for (long b = 0; b < numBlocks; ++b)
    {
        due += period;
        std::this_thread::sleep_until (due);
        BlockClock clock;
        clock.blockLength = static_cast<std::uint32_t> (blockLength);
        clock.sampleRate = 48000.0;
        clock.blockStartNanos = monotonicNanos();
        publisher.beginBlock (clock, 0.0);
        const auto bytes = stamped (monotonicNanos());
        publisher.add (0, bytes.data(), bytes.size());
        publisher.endBlock();
    }

    int status = 0;
    ::waitpid (listener, &status, 0);
    for (const auto spinner : spinners)
    {
        ::kill (spinner, SIGKILL);
        ::waitpid (spinner, nullptr, 0);
    }
    std::filesystem::remove_all (folder);
    return WIFEXITED (status) ? WEXITSTATUS (status) : 1;
}
