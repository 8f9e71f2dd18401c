// A writer that takes a slot's writer lock and never lets go, as a peer that stops or dies in
// the middle of a send: it maps the table at PATH, takes the writer lock of SLOT and, with
// "write", writes a timed note and a system-exclusive message into the ring without publishing
// them. Then it prints "locked" and waits until its stdin closes, or it is stopped or killed.
//   lock_holder PATH SLOT [write]

#include <sender/MappedTableFile.h>
#include <sender/RingWriter.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace keyferry;

int main (int argc, char** argv)
{
    if (argc < 3)
        return 2;

    const int slot = std::atoi (argv[2]);
    const bool write = argc > 3 && std::strcmp (argv[3], "write") == 0;

    MappedTableFile file;
    if (file.open (argv[1]) != MappedTableFile::Status::mapped || ! file.lockSlot (slot))
        return 3;

    if (write)
    {
        static const std::uint8_t note[] = { 0x90, 0x7f, 0x7f };
        static const std::uint8_t sysex[] = { 0xf0, 0x7d, 'd', 'e', 'a', 'd', 0xf7 };
        OutgoingMessage messages[] = { { 0, note, sizeof (note) }, { 0, sysex, sizeof (sysex) } };
        messages[0].playAt = 0;
        if (RingWriter (file.table()->slots[slot]).write (messages, 2).accepted != 2)
            return 4;
    }

    std::printf ("locked\n");
    std::fflush (stdout);

    char byte = 0;
    while (::read (STDIN_FILENO, &byte, 1) > 0)
    {
    }
    return 0;
}
