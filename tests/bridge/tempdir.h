// A fresh folder under the system's temporary folder, removed with its
// contents when the test ends.
#pragma once

#include <filesystem>
#include <string>

#include <cstdlib>
#include <unistd.h>

class TempDir
{
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mptool-images-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) != nullptr)
            dir = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!dir.empty())
            std::filesystem::remove_all(dir, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string path(const std::string &name) const { return (dir / name).string(); }

private:
    std::filesystem::path dir;
};
