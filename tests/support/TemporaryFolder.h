#pragma once

// A fresh folder for the object's lifetime, without the framework: for the tests of the
// JUCE-free layers, which name their files' paths themselves.

#include <cstdlib>
#include <filesystem>
#include <string>

class TemporaryFolder
{
public:
    TemporaryFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "keyferry-test-XXXXXX").string();
        if (::mkdtemp (pattern.data()) != nullptr)
            folder = pattern;
    }

    ~TemporaryFolder()
    {
        std::error_code ignored;
        if (! folder.empty())
            std::filesystem::remove_all (folder, ignored);
    }

    TemporaryFolder (const TemporaryFolder&) = delete;
    TemporaryFolder& operator= (const TemporaryFolder&) = delete;

    std::string path (const char* name) const { return (std::filesystem::path (folder) / name).string(); }

private:
    std::string folder;
};
