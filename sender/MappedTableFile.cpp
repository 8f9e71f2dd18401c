// What the mapping does alike on every system; the system calls are in MappedTableFile_<system>.cpp.

#include "MappedTableFile.h"

#include <array>
#include <chrono>
#include <mutex>
#include <thread>

namespace keyferry
{

MappedTableFile::~MappedTableFile()
{
    close();
}

namespace
{
// One per slot for the whole process, whatever mapping a writer goes through.
std::array<std::mutex, NumSlots>& slotMutexes()
{
    static std::array<std::mutex, NumSlots> mutexes;
    return mutexes;
}
} // namespace

bool MappedTableFile::lockSlot (int index) noexcept
{
    if (index < 0 || index >= NumSlots || mapped == nullptr)
        return false;

    // One deadline for both locks: a sleep may run long, counting tries would not bound the wait.
    const auto deadline = std::chrono::steady_clock::now() + lockPatience;
    const auto pause = [] { std::this_thread::sleep_for (std::chrono::microseconds (100)); };

    // Writers in this process wait their turn here, off the file's lock.
    auto& inProcess = slotMutexes()[static_cast<std::size_t> (index)];
    while (! inProcess.try_lock())
    {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pause();
    }

    while (! tryLockFileByte (index))
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            inProcess.unlock();
            return false;
        }
        pause();
    }
    return true;
}

void MappedTableFile::unlockSlot (int index) noexcept
{
    if (index < 0 || index >= NumSlots)
        return;
    unlockFileByte (index);
    slotMutexes()[static_cast<std::size_t> (index)].unlock();
}

} // namespace keyferry
