// A process that maps a companion file as a receiver does and keeps writing its record, as a
// receiver's audio thread publishes its block clock: the other side of the tests that lay such a
// file out anew.
//   companion_writer clocks|holders PATH RECORD [once]
// Reads one-byte commands on stdin. 'o' (re)opens the file at PATH as a receiver (laying it out
// where it must), writes record RECORD once and prints 1, or 0 where it could not map the file;
// from then on it writes that record over and over, or with "once" waits for the next command.
// End of stdin ends it with status 0.

#include <protocol/clock/BlockClockFile.h>
#include <protocol/holders/HolderFile.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <unistd.h>

using namespace keyferry;

int main (int argc, char** argv)
{
    if (argc != 4 && argc != 5)
        return 2;

    const auto clocks = std::strcmp (argv[1], "clocks") == 0;
    const char* path = argv[2];
    const auto record = std::atoi (argv[3]);
    const auto once = argc == 5 && std::strcmp (argv[4], "once") == 0;
    if (record < 0 || record >= NumSlots)
        return 2;

    BlockClockFile clockFile;
    HolderFile holderFile;
    BlockClock clock;
    clock.sampleRate = 48000.0;
    char id[IdFieldSize] {};
    std::snprintf (id, sizeof (id), "writer-%d", static_cast<int> (::getpid()));

    bool open = false;
    const auto write = [&]
    {
        if (! open)
            return;
        if (clocks)
        {
            clock.sampleCount += 64;
            publish (clockFile.shared()->clocks[record], clock);
        }
        else
        {
            holderFile.recordClaim (record, id);
        }
    };

    const auto writing = [&] { return open && ! once; };
    for (unsigned long round = 0;; ++round)
    {
        if (writing())
            write();

        // Mostly it writes: the stores into the mapping are what must survive a re-layout.
        if (writing() && round % 256 != 0)
            continue;

        pollfd input { STDIN_FILENO, POLLIN, 0 };
        if (::poll (&input, 1, writing() ? 0 : -1) == 0)
            continue;

        char command = 0;
        if (::read (STDIN_FILENO, &command, 1) != 1)
            return 0;

        if (command == 'o')
        {
            open = clocks ? clockFile.open (path, true) : holderFile.open (path, true);
            write();
            std::printf ("%d\n", open ? 1 : 0);
            std::fflush (stdout);
        }
    }
}
