// What the mapping does alike on every system; the system calls are in MappedTableFile_<system>.cpp.

#include "MappedTableFile.h"

#include <chrono>
#include <thread>

namespace keyferry
{

MappedTableFile::~MappedTableFile()
{
    close();
}

bool MappedTableFile::lockSlot (int index) noexcept
{
    if (index < 0 || index >= NumSlots || mapped == nullptr)
        return false;

    auto& inProcess = slotMutexes[static_cast<std::size_t> (index)];
    if (! inProcess.try_lock())
    {
        // Writers in this process wait their turn here, off the file's lock.
        for (int attempt = 0;; ++attempt)
        {
            if (attempt == lockAttempts)
                return false;
            std::this_thread::sleep_for (std::chrono::microseconds (100));
            if (inProcess.try_lock())
                break;
        }
    }

    for (int attempt = 0; attempt < lockAttempts; ++attempt)
    {
        if (tryLockFileByte (index))
            return true;
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }

    inProcess.unlock();
    return false;
}

void MappedTableFile::unlockSlot (int index) noexcept
{
    if (index < 0 || index >= NumSlots)
        return;
    unlockFileByte (index);
    slotMutexes[static_cast<std::size_t> (index)].unlock();
}

} // namespace keyferry
