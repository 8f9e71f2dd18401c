#include "CompanionFile.h"
#include "CompanionHeader.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace keyferry
{
namespace
{
// Whether the descriptor still names the file under 'path'. A receiver that lays the file out
// anew puts another one in its place, and a lock on the one it replaced guards nothing.
bool isUnder (int descriptor, const std::string& path) noexcept
{
    struct stat held {}, named {};
    return ::fstat (descriptor, &held) == 0 && ::stat (path.c_str(), &named) == 0 && held.st_dev == named.st_dev
           && held.st_ino == named.st_ino;
}

// Lays the file out in a new file beside 'path' (zeros, then the header) and renames that over
// it; returns the new file's descriptor, or -1. Whoever has the old file mapped keeps it, and
// writes into it unharmed: cutting it short in place would kill any process that touched its
// pages meanwhile (SIGBUS). No fsync: nothing in these files means anything after a restart,
// and a file a crash left damaged is laid out again.
int layOutAside (const std::string& path, const CompanionFile::Layout& layout)
{
    static std::atomic<unsigned> made { 0 };

    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto aside = path + "." + std::to_string (::getpid()) + "." + std::to_string (made++) + ".new";
        const auto descriptor = ::open (aside.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL, 0644);
        if (descriptor < 0 && errno == EEXIST)
            continue; // left by a process of the same id that ended before renaming it
        if (descriptor < 0)
            return -1;

        const auto header = headerOf (layout);
        if (::ftruncate (descriptor, static_cast<off_t> (layout.fileSize)) == 0
            && ::pwrite (descriptor, &header, sizeof (header), 0) == static_cast<ssize_t> (sizeof (header))
            && ::rename (aside.c_str(), path.c_str()) == 0)
            return descriptor;

        ::unlink (aside.c_str());
        ::close (descriptor);
        return -1;
    }
    return -1;
}
} // namespace

bool CompanionFile::open (const std::string& path, const Layout& layout, bool createIfMissing)
{
    close();

    // A process that opened the file just before another one laid it out anew holds the old
    // file: it lets go and opens again.
    for (int attempt = 0; attempt < openAttempts; ++attempt)
    {
        descriptor = ::open (path.c_str(), O_RDWR | O_CLOEXEC | (createIfMissing ? O_CREAT : 0), 0644);
        if (descriptor < 0)
            return false;

        // Checking and laying out happen under the lock, on the file under the name: so two
        // receivers starting at once do not both lay it out, and none keeps a file just replaced.
        if (! lock())
        {
            close();
            return false;
        }

        if (! isUnder (descriptor, path))
        {
            close(); // and with it the lock
            continue;
        }

        struct stat info {};
        CompanionHeader header {};
        const auto regular = ::fstat (descriptor, &info) == 0 && S_ISREG (info.st_mode);
        const auto headerRead = regular && ::pread (descriptor, &header, sizeof (header), 0) == static_cast<ssize_t> (sizeof (header));
        const auto ours = headerRead && isOurs (header, layout);
        const auto current = headerRead && isCurrent (header, layout, static_cast<std::size_t> (info.st_size));

        // Anything that is not ours a receiver lays out anew; another version of ours stays as it is.
        const auto layOut = regular && ! ours && createIfMissing;
        if (layOut)
        {
            const auto fresh = layOutAside (path, layout);
            close(); // the replaced file, and the lock on it
            if (fresh < 0)
                return false;
            descriptor = fresh;
        }

        void* view = nullptr;
        if (current || layOut)
        {
            view = ::mmap (nullptr, layout.fileSize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
            if (view == MAP_FAILED)
                view = nullptr;
        }

        return finishOpen (view, layout);
    }

    return false;
}

void CompanionFile::close() noexcept
{
    if (mapped != nullptr)
        ::munmap (mapped, mappedSize);
    mapped = nullptr;
    mappedSize = 0;

    if (descriptor >= 0)
        ::close (descriptor);
    descriptor = -1;
}

bool CompanionFile::lock() noexcept
{
    for (int attempt = 0; attempt < lockAttempts; ++attempt)
    {
        if (::flock (descriptor, LOCK_EX | LOCK_NB) == 0)
            return true;

        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;

        const timespec pause { 0, 1000000 };
        ::nanosleep (&pause, nullptr);
    }
    return false;
}

void CompanionFile::unlock() noexcept
{
    ::flock (descriptor, LOCK_UN);
}

} // namespace keyferry
