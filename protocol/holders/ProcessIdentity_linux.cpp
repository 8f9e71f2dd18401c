#include "ProcessIdentity.h"

#include "HexIdentifier.h"
#include "SharedHolderTable.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace keyferry
{
namespace
{
struct ProcessStat
{
    char state = 0;
    std::uint64_t threads = 0;
    std::uint64_t startTime = 0;
};

std::string readSmallFile (const std::string& path)
{
    std::string text;
    if (auto* file = std::fopen (path.c_str(), "re"))
    {
        char buffer[1024];
        std::size_t got = 0;
        while ((got = std::fread (buffer, 1, sizeof (buffer), file)) > 0 && text.size() < 8192)
            text.append (buffer, got);
        std::fclose (file);
    }
    return text;
}

// /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold spaces and parentheses, so the
// fields are counted from the last ')'. Field 3 is the state, 20 the thread count, 22 the start
// time in clock ticks after boot.
bool readProcessStat (const std::string& pid, ProcessStat& stat)
{
    const auto text = readSmallFile ("/proc/" + pid + "/stat");
    const auto close = text.rfind (')');
    if (close == std::string::npos)
        return false;

    const char* cursor = text.c_str() + close + 1;
    for (int field = 3; field <= 22; ++field)
    {
        while (*cursor == ' ')
            ++cursor;
        if (*cursor == 0)
            return false;

        if (field == 3)
            stat.state = *cursor;
        else if (field == 20)
            stat.threads = std::strtoull (cursor, nullptr, 10);
        else if (field == 22)
            stat.startTime = std::strtoull (cursor, nullptr, 10);

        while (*cursor != ' ' && *cursor != 0)
            ++cursor;
    }
    return true;
}

std::uint64_t namespaceInode()
{
    struct stat info {};
    return ::stat ("/proc/self/ns/pid", &info) == 0 ? static_cast<std::uint64_t> (info.st_ino) : 0;
}

std::array<std::uint64_t, 2> bootId()
{
    return hexIdentifierWords (readSmallFile ("/proc/sys/kernel/random/boot_id"));
}

// Whether the mounted /proc names processes as this process's own PID namespace does. A /proc
// mounted for an enclosing namespace (unshare --pid without a /proc of its own) lists processes
// by their ids out there: getpid() would be recorded as an id that /proc gives to someone else,
// and every id looked up there would be another process's. /proc/self is this process's id in
// the namespace of the mounted /proc, and NSpid lists its ids from that namespace down to its
// own: one id only where the two are the same namespace.
bool procIsOfOwnPidNamespace (std::uint64_t processId)
{
    char link[32] = {};
    const auto length = ::readlink ("/proc/self", link, sizeof (link) - 1);
    if (length <= 0 || std::string (link, static_cast<std::size_t> (length)) != std::to_string (processId))
        return false;

    const auto status = readSmallFile ("/proc/self/status");
    const auto line = status.find ("\nNSpid:");
    if (line == std::string::npos)
        return false;

    const auto end = status.find ('\n', line + 1);
    const auto ids = status.substr (line + 7, end == std::string::npos ? std::string::npos : end - line - 7);
    const auto first = ids.find_first_not_of (" \t");
    const auto last = ids.find_last_not_of (" \t");
    return first != std::string::npos && ids.substr (first, last + 1 - first) == std::to_string (processId);
}

// Whether start times read here are those every process without a time namespace reads. A time
// namespace shifts the start times its processes read by its boottime offset, so a holder and a
// judge with different offsets would each take the other's start time for another process's.
// Only processes without an offset are recorded or judge. Without the file there are no time
// namespaces.
bool bootTimeIsUnshifted()
{
    struct stat info {};
    if (::stat ("/proc/self/timens_offsets", &info) != 0)
        return errno == ENOENT;

    const auto offsets = readSmallFile ("/proc/self/timens_offsets");
    const auto line = offsets.find ("boottime");
    if (line == std::string::npos || (line != 0 && offsets[line - 1] != '\n'))
        return false;

    long long seconds = -1, nanoseconds = -1;
    return std::sscanf (offsets.c_str() + line, "boottime %lld %lld", &seconds, &nanoseconds) == 2 && seconds == 0
           && nanoseconds == 0;
}
} // namespace

ProcessIdentity currentProcess()
{
    ProcessIdentity identity;
    ProcessStat stat;

    const auto processId = static_cast<std::uint64_t> (::getpid());

    // A process that cannot tell others how to find it is unknown; as a judge it judges nobody.
    if (! procIsOfOwnPidNamespace (processId) || ! bootTimeIsUnshifted() || ! readProcessStat ("self", stat))
        return identity;

    identity.processId = processId;
    identity.startTime = stat.startTime;
    identity.pidNamespace = namespaceInode();
    identity.bootId = bootId();

    if (identity.pidNamespace != 0 && identity.bootId != std::array<std::uint64_t, 2> {})
        identity.platform = static_cast<std::uint32_t> (HolderPlatform::linuxProcess);

    return identity;
}

Liveness judge (const ProcessIdentity& recorded)
{
    const auto self = currentProcess();

    if (recorded.platform != static_cast<std::uint32_t> (HolderPlatform::linuxProcess) || self.platform != recorded.platform
        || recorded.bootId != self.bootId || recorded.pidNamespace != self.pidNamespace || recorded.processId == 0
        || recorded.processId > static_cast<std::uint64_t> (std::numeric_limits<pid_t>::max()))
        return Liveness::unknown;

    const auto pid = std::to_string (recorded.processId);
    ProcessStat stat;

    if (! readProcessStat (pid, stat))
    {
        // No such process now, or we may not look (then it may well run). A /proc mounted with
        // hidepid leaves out what we may not look at, as if it had ended: only the kernel's own
        // answer to a signal 0, in our PID namespace, which is the record's, says no such process.
        return ::kill (static_cast<pid_t> (recorded.processId), 0) != 0 && errno == ESRCH ? Liveness::gone
                                                                                          : Liveness::unknown;
    }

    if (stat.startTime != recorded.startTime)
        return Liveness::gone; // the id belongs to a process started since

    // Killed but not yet collected by its parent: it will never run again. A leader whose other
    // threads still run shows the same state, with them counted.
    if ((stat.state == 'Z' || stat.state == 'X') && stat.threads <= 1)
        return Liveness::gone;

    return Liveness::alive;
}

} // namespace keyferry
