#pragma once
// Temporary folders for tests, made with mkdtemp: a name nobody can guess or share, so runs of
// the same test side by side never meet in one folder.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kit {

// A fresh folder, removed with everything in it when the object goes. By default under the
// system's temporary folder; Parent puts it elsewhere (the window reads wave files only beside
// its program, for instance).
class TTempDir {
public:
    explicit TTempDir(const std::filesystem::path& Parent = std::filesystem::temp_directory_path())
    {
        std::string pattern = (Parent / "kora-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("cannot make a folder like " + pattern);
        FPath = pattern;
    }
    ~TTempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(FPath, ec);
    }
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    std::string File(const std::string& Name) const { return (FPath / Name).string(); }
    const std::filesystem::path& Path() const { return FPath; }
    // The folder's own name, for paths relative to its parent.
    std::string Name() const { return FPath.filename().string(); }

private:
    std::filesystem::path FPath;
};

} // namespace kit
