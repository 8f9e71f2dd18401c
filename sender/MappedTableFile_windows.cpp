/*
 * This is the Windows side of MappedTableFile. It opens an existing table file while sharing it
 * with every other process, checks that its size is TableFileSize, and maps it read-write. It
 * keeps the handle open, because the slot locks are taken with LockFileEx on one byte per slot
 * beyond the file's end. Failures record the system's message text in reason.
 */
#include "MappedTableFile.h"

#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>
#include <protocol/companion/WideText_windows.h>
#include <shlobj.h>

#include <string>
#include <utility>

namespace keyferry
{
namespace
{
std::string narrow (const wchar_t* text)
{
    // The first call only measures. The length it returns counts the terminating zero, so 1 or
    // less means empty text or a failed conversion.
    const auto length = ::WideCharToMultiByte (CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1)
        return {};
    std::string result (static_cast<std::size_t> (length - 1), '\0');
    ::WideCharToMultiByte (CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
    return result;
}

std::string systemWords (DWORD error)
{
    wchar_t* words = nullptr;
    ::FormatMessageW (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                      reinterpret_cast<wchar_t*> (&words), 0, nullptr);
    // FormatMessageW allocates the buffer itself. When it finds no text, the number is reported
    // instead, for example "error 5".
    auto text = words != nullptr ? narrow (words) : "error " + std::to_string (error);
    ::LocalFree (words);
    // Trailing newlines, carriage returns and periods are stripped so the text can sit inside a
    // longer message.
    while (! text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
        text.pop_back();
    return text;
}
} // namespace

MappedTableFile::Status MappedTableFile::open (const std::string& path)
{
    close();
    reason.clear();

    // Receivers and other peers have the file open too: share everything.
    const auto file = ::CreateFileW (wide (path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);

    if (file == INVALID_HANDLE_VALUE)
    {
        const auto error = ::GetLastError();
        reason = systemWords (error);
        // A missing folder counts as missing too, not only a missing file.
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Status::missing : Status::failed;
    }

    LARGE_INTEGER size {};
    // If GetFileSizeEx fails, size stays 0, so the reason reads "0 bytes long" and the result is
    // wrongSize.
    if (! ::GetFileSizeEx (file, &size) || static_cast<std::size_t> (size.QuadPart) != TableFileSize)
    {
        reason = std::to_string (size.QuadPart) + " bytes long";
        ::CloseHandle (file);
        return Status::wrongSize;
    }

    // Sizes of 0 and 0 map the file at its current length, which was just checked to be
    // TableFileSize.
    const auto mapping = ::CreateFileMappingW (file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    void* view = mapping != nullptr ? ::MapViewOfFile (mapping, FILE_MAP_ALL_ACCESS, 0, 0, TableFileSize) : nullptr;
    // The error is read right after mapping, before CloseHandle can overwrite it.
    const auto error = ::GetLastError();

    // The view keeps the mapping; the file stays open for the writer locks.
    if (mapping != nullptr)
        ::CloseHandle (mapping);

    // A null view also covers a failed CreateFileMappingW, since the view was then never
    // attempted.
    if (view == nullptr)
    {
        ::CloseHandle (file);
        reason = systemWords (error);
        return Status::failed;
    }

    mapped = static_cast<SharedReceiverTable*> (view);
    descriptor = reinterpret_cast<std::intptr_t> (file);
    return Status::mapped;
}

void MappedTableFile::close() noexcept
{
    if (mapped != nullptr)
        ::UnmapViewOfFile (mapped);
    mapped = nullptr;

    // -1 marks that no handle is held; close is called again by open and by the destructor.
    if (descriptor != -1)
        ::CloseHandle (reinterpret_cast<HANDLE> (descriptor));
    descriptor = -1;
}

namespace
{
// One byte past the end of the file, where nothing else locks; Windows drops a process's locks
// when it ends.
OVERLAPPED lockedByte (int index) noexcept
{
    OVERLAPPED where {};
    // The offset is TableFileSize + index, split into low and high 32-bit halves. For example,
    // 0x100000005 gives Offset 5 and OffsetHigh 1.
    const auto offset = static_cast<std::uint64_t> (TableFileSize) + static_cast<std::uint64_t> (index);
    where.Offset = static_cast<DWORD> (offset & 0xffffffffu);
    where.OffsetHigh = static_cast<DWORD> (offset >> 32);
    return where;
}
} // namespace

bool MappedTableFile::tryLockFileByte (int index) noexcept
{
    if (descriptor == -1)
        return false;
    auto where = lockedByte (index);
    // LOCKFILE_FAIL_IMMEDIATELY makes this a single try; lockSlot does the retrying until its
    // deadline. The length is 1 byte (low 1, high 0).
    return ::LockFileEx (reinterpret_cast<HANDLE> (descriptor), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where) != 0;
}

void MappedTableFile::unlockFileByte (int index) noexcept
{
    if (descriptor == -1)
        return;
    auto where = lockedByte (index);
    ::UnlockFileEx (reinterpret_cast<HANDLE> (descriptor), 0, 1, 0, &where);
}

std::string MappedTableFile::defaultPath()
{
    // The roaming application-data folder, as the framework's receivers find it.
    wchar_t folder[MAX_PATH] {};
    // Any failure gives an empty path.
    if (::SHGetFolderPathW (nullptr, CSIDL_APPDATA, nullptr, 0, folder) != S_OK)
        return {};

    std::string path = narrow (folder) + "\\" + TableFileRelativePath;
    // Forward slashes, such as any in TableFileRelativePath, become backslashes so that the whole
    // path uses one separator.
    for (auto& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

} // namespace keyferry
