#include "MappedTableFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace keyferry
{

MappedTableFile::Status MappedTableFile::open (const std::string& path)
{
    close();
    reason.clear();

    const int file = ::open (path.c_str(), O_RDWR | O_CLOEXEC);

    if (file < 0)
    {
        const auto error = errno;
        reason = std::strerror (error);
        return error == ENOENT ? Status::missing : Status::failed;
    }

    struct stat info {};
    if (::fstat (file, &info) != 0)
    {
        reason = std::strerror (errno);
        ::close (file);
        return Status::failed;
    }

    const auto sized = S_ISREG (info.st_mode) && static_cast<std::size_t> (info.st_size) == TableFileSize;
    void* view = sized ? ::mmap (nullptr, TableFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0) : MAP_FAILED;
    const auto mapError = errno;

    if (! sized || view == MAP_FAILED)
        ::close (file);

    if (! sized)
    {
        reason = S_ISREG (info.st_mode) ? std::to_string (info.st_size) + " bytes long" : "not a regular file";
        return Status::wrongSize;
    }

    if (view == MAP_FAILED)
    {
        reason = std::strerror (mapError);
        return Status::failed;
    }

    mapped = static_cast<SharedReceiverTable*> (view);
    descriptor = file; // kept open for the writer locks
    return Status::mapped;
}

void MappedTableFile::close() noexcept
{
    if (mapped != nullptr)
        ::munmap (mapped, TableFileSize);
    mapped = nullptr;

    if (descriptor >= 0)
        ::close (static_cast<int> (descriptor));
    descriptor = -1;
}

namespace
{
// The lock is on one byte past the end of the file, where nothing else locks.
bool lockByte (std::intptr_t descriptor, int index, short type) noexcept
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t> (TableFileSize) + index;
    range.l_len = 1;
   #if defined(F_OFD_SETLK)
    // Held by this open file, not by the process: closing it, or dying, lets go.
    return ::fcntl (static_cast<int> (descriptor), F_OFD_SETLK, &range) == 0;
   #else
    return ::fcntl (static_cast<int> (descriptor), F_SETLK, &range) == 0;
   #endif
}
} // namespace

bool MappedTableFile::tryLockFileByte (int index) noexcept
{
    return descriptor >= 0 && lockByte (descriptor, index, F_WRLCK);
}

void MappedTableFile::unlockFileByte (int index) noexcept
{
    if (descriptor >= 0)
        lockByte (descriptor, index, F_UNLCK);
}

namespace
{
// HOME as the framework reads it, or the account's home folder from the user database, as the
// framework falls back to.
std::string homeFolder()
{
    if (const char* home = std::getenv ("HOME"))
        return home;

    std::vector<char> buffer (16384);
    passwd account {};
    passwd* found = nullptr;

    if (::getpwuid_r (::getuid(), &account, buffer.data(), buffer.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr)
        return found->pw_dir;

    return {};
}
} // namespace

std::string MappedTableFile::defaultPath()
{
    // Where the framework puts the user's application-data folder.
   #if defined(__APPLE__)
    return homeFolder() + "/Library/" + TableFileRelativePath;
   #else
    return homeFolder() + "/.config/" + TableFileRelativePath;
   #endif
}

} // namespace keyferry
