#pragma once

#include <protocol/table/SharedReceiverTable.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace keyferry
{

// A read-write shared mapping of an existing table file; a peer never creates, truncates or
// resizes the file. The sender library's operating-system calls are all in its two
// implementations: MappedTableFile_posix.cpp (Linux, macOS) and MappedTableFile_windows.cpp.
//
// It also keeps the writers of one slot apart, in this process and across processes: a lock on
// one byte of the file beyond its end (byte TableFileSize + slot), which the kernel drops when
// the holder's file closes, so a peer that dies in the middle of a write never blocks the
// others (an open-file-description lock on Linux, LockFileEx on Windows), and a mutex per slot
// for the threads of this process, shared by all its mappings: where the system has only
// process-wide record locks (macOS), two mappings of one process would otherwise both get the
// file's lock. A peer that knows nothing of the lock
// still works as long as it is the slot's only writer.
class MappedTableFile
{
public:
    enum class Status
    {
        mapped,
        missing,    // nothing at the path
        wrongSize,  // not a regular file of exactly TableFileSize bytes
        failed      // could not be opened or mapped
    };

    MappedTableFile() = default;
    ~MappedTableFile();

    MappedTableFile (const MappedTableFile&) = delete;
    MappedTableFile& operator= (const MappedTableFile&) = delete;

    Status open (const std::string& path);
    void close() noexcept;

    // The operating system's words for why the last open failed; empty after a success.
    const std::string& failureReason() const noexcept { return reason; }

    SharedReceiverTable* table() const noexcept { return mapped; }

    // Any thread. Takes the slot's writer lock, waiting about a second at most for another
    // writer to finish; false if it could not (a writer that stopped without dying).
    bool lockSlot (int index) noexcept;
    void unlockSlot (int index) noexcept;

    // The file receivers use on this system: the framework's application-data folder followed by
    // TableFileRelativePath. $HOME/.config on Linux (the account's home folder when HOME is not
    // set), ~/Library on macOS, the roaming %APPDATA% on Windows.
    static std::string defaultPath();

private:
    // The system's side of the writer lock: one attempt, without waiting.
    bool tryLockFileByte (int index) noexcept;
    void unlockFileByte (int index) noexcept;

    static constexpr std::chrono::milliseconds lockPatience { 1000 };

    SharedReceiverTable* mapped = nullptr;
    std::intptr_t descriptor = -1; // the open file (a handle on Windows), kept for the locks
    std::string reason;
};

} // namespace keyferry
