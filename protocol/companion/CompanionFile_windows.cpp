#include "CompanionFile.h"
#include "CompanionHeader.h"

#ifndef NOMINMAX
 #define NOMINMAX
#endif
#include <windows.h>
#include "WideText_windows.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace keyferry
{
namespace
{
constexpr DWORD shareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handleOf (int descriptor) noexcept
{
    return reinterpret_cast<HANDLE> (static_cast<std::intptr_t> (descriptor));
}

// Whether the handle still names the file under 'path'. A receiver that lays the file out anew
// puts another one in its place, and a lock on the one it replaced guards nothing.
bool isUnder (HANDLE file, const std::string& path)
{
    const auto named = ::CreateFileW (wide (path).c_str(), 0, shareAll, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;

    BY_HANDLE_FILE_INFORMATION held {}, underName {};
    const auto same = ::GetFileInformationByHandle (file, &held) && ::GetFileInformationByHandle (named, &underName)
                      && held.dwVolumeSerialNumber == underName.dwVolumeSerialNumber
                      && held.nFileIndexHigh == underName.nFileIndexHigh
                      && held.nFileIndexLow == underName.nFileIndexLow;
    ::CloseHandle (named);
    return same;
}

// Zeros to the layout's size, then the header; for a file nobody has mapped.
bool fillIn (HANDLE file, const CompanionFile::Layout& layout) noexcept
{
    LARGE_INTEGER full {};
    full.QuadPart = static_cast<LONGLONG> (layout.fileSize);
    const auto header = headerOf (layout);
    DWORD written = 0;
    OVERLAPPED atStart {};
    return ::SetFilePointerEx (file, full, nullptr, FILE_BEGIN) && ::SetEndOfFile (file)
           && ::WriteFile (file, &header, sizeof (header), &written, &atStart) && written == sizeof (header);
}

// Renames the file of 'handle' over 'to' with POSIX semantics (Windows 10 1607 and later, on
// NTFS): the file replaced may be open and mapped elsewhere, and stays so for whoever has it.
// MoveFileExW would refuse while anyone has the old file open, this process included, which
// holds it locked.
bool renameOver (HANDLE handle, const std::wstring& to)
{
    constexpr auto renameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS> (22); // FileRenameInfoEx
    constexpr DWORD replaceIfExists = 0x1, posixSemantics = 0x2;              // FILE_RENAME_FLAG_*

    const auto nameBytes = to.size() * sizeof (wchar_t);
    const auto infoBytes = offsetof (FILE_RENAME_INFO, FileName) + nameBytes + sizeof (wchar_t);
    std::vector<std::max_align_t> storage (infoBytes / sizeof (std::max_align_t) + 1);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*> (storage.data());

    // The first member is a union: Flags for FileRenameInfoEx (older headers know only
    // ReplaceIfExists there).
    const DWORD flags = replaceIfExists | posixSemantics;
    std::memcpy (info, &flags, sizeof (flags));
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD> (nameBytes);
    std::memcpy (info->FileName, to.c_str(), nameBytes + sizeof (wchar_t));

    return ::SetFileInformationByHandle (handle, renameInfoEx, info, static_cast<DWORD> (infoBytes)) != 0;
}

// Lays the file out in a new file beside 'path' and renames that over it; returns the new file's
// handle, or INVALID_HANDLE_VALUE. Whoever has the old file mapped keeps it, unharmed.
HANDLE layOutAside (const std::string& path, const CompanionFile::Layout& layout)
{
    static std::atomic<unsigned> made { 0 };

    const auto target = wide (path);
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto aside = wide (path + "." + std::to_string (::GetCurrentProcessId()) + "." + std::to_string (made++)
                                 + ".new");
        const auto file = ::CreateFileW (aside.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, shareAll, nullptr,
                                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_EXISTS)
            continue; // left by a process of the same id that ended before renaming it
        if (file == INVALID_HANDLE_VALUE)
            return INVALID_HANDLE_VALUE;

        if (fillIn (file, layout) && renameOver (file, target))
            return file;

        ::CloseHandle (file);
        ::DeleteFileW (aside.c_str());
        return INVALID_HANDLE_VALUE;
    }
    return INVALID_HANDLE_VALUE;
}

// The file laid out where it is: cut to no bytes, then filled in. Windows refuses to shorten a
// file while any process has a view of it (ERROR_USER_MAPPED_FILE), so this never takes a page
// from under anyone; it fails instead.
bool layOutInPlace (HANDLE file, const CompanionFile::Layout& layout) noexcept
{
    LARGE_INTEGER zero {};
    return ::SetFilePointerEx (file, zero, nullptr, FILE_BEGIN) && ::SetEndOfFile (file) && fillIn (file, layout);
}
} // namespace

bool CompanionFile::open (const std::string& path, const Layout& layout, bool createIfMissing)
{
    close();

    // A process that opened the file just before another one laid it out anew holds the old
    // file: it lets go and opens again.
    for (int attempt = 0; attempt < openAttempts; ++attempt)
    {
        const auto file = ::CreateFileW (wide (path).c_str(), GENERIC_READ | GENERIC_WRITE, shareAll, nullptr,
                                         createIfMissing ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return false;

        // The handle, kept in the descriptor's place: Windows handles fit in an int.
        descriptor = static_cast<int> (reinterpret_cast<std::intptr_t> (file));

        // Checking and laying out happen under the lock, on the file under the name: so two
        // receivers starting at once do not both lay it out, and none keeps a file just replaced.
        if (! lock())
        {
            close();
            return false;
        }

        if (! isUnder (file, path))
        {
            close(); // and with it the lock
            continue;
        }

        LARGE_INTEGER size {};
        CompanionHeader header {};
        DWORD got = 0;
        OVERLAPPED atStart {};
        const auto sized = ::GetFileSizeEx (file, &size) != 0;
        const auto headerRead = sized && ::ReadFile (file, &header, sizeof (header), &got, &atStart) && got == sizeof (header);
        const auto ours = headerRead && isOurs (header, layout);
        const auto current = headerRead && isCurrent (header, layout, static_cast<std::size_t> (size.QuadPart));

        // Anything that is not ours a receiver lays out anew; another version of ours stays as it
        // is. A new file beside it, renamed over it, leaves whoever maps the old one unharmed.
        // Where the system cannot rename over a file that is open (before Windows 10 1607, off
        // NTFS), in place, which Windows allows only while nobody has a view of it.
        auto layOut = sized && ! ours && createIfMissing;
        if (layOut)
        {
            const auto fresh = layOutAside (path, layout);
            if (fresh != INVALID_HANDLE_VALUE)
            {
                close(); // the replaced file, and the lock on it
                descriptor = static_cast<int> (reinterpret_cast<std::intptr_t> (fresh));
            }
            else
            {
                layOut = layOutInPlace (file, layout);
            }
        }

        void* view = nullptr;
        if (current || layOut)
        {
            const auto mapping = ::CreateFileMappingW (handleOf (descriptor), nullptr, PAGE_READWRITE, 0, 0, nullptr);
            view = mapping != nullptr ? ::MapViewOfFile (mapping, FILE_MAP_ALL_ACCESS, 0, 0, layout.fileSize) : nullptr;
            if (mapping != nullptr)
                ::CloseHandle (mapping);
        }

        return finishOpen (view, layout);
    }

    return false;
}

void CompanionFile::close() noexcept
{
    if (mapped != nullptr)
        ::UnmapViewOfFile (mapped);
    mapped = nullptr;
    mappedSize = 0;

    if (descriptor >= 0)
        ::CloseHandle (handleOf (descriptor));
    descriptor = -1;
}

bool CompanionFile::lock() noexcept
{
    for (int attempt = 0; attempt < lockAttempts; ++attempt)
    {
        OVERLAPPED whole {};
        if (::LockFileEx (handleOf (descriptor), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole))
            return true;

        if (::GetLastError() != ERROR_LOCK_VIOLATION)
            return false;
        ::Sleep (1);
    }
    return false;
}

void CompanionFile::unlock() noexcept
{
    OVERLAPPED whole {};
    ::UnlockFileEx (handleOf (descriptor), 0, MAXDWORD, MAXDWORD, &whole);
}

} // namespace keyferry
