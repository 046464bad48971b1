// The folder volume's writes and read-back on a real folder, the same on
// Linux (descriptor-relative calls) and Windows (the wide Win32 calls).
#include "platform/foldervolume.h"

#include "tests/bridge/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace
{

namespace fs = std::filesystem;

// The backend's half: a folder that stays, released by closing the root.
class Volume : public platform::FolderVolume
{
public:
    using FolderVolume::FolderVolume;
    std::string check() override { return {}; }
    std::string release() override
    {
        closeRoot();
        return {};
    }
};

std::string read_back(platform::FolderVolume &volume, const std::string &relative, std::string *error)
{
    std::string bytes;
    *error = volume.readBack(relative, [&](const char *data, std::size_t n) { bytes.append(data, n); });
    return bytes;
}

TEST(FolderVolume, WritesFilesIntoNewFoldersAndReadsThemBack)
{
    TempDir dir;
    fs::create_directories(dir.path() / "volume");
    // More than one read's worth, and not a whole number of sectors.
    std::string content(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 4096);
    const std::string source = dir.write("source.bin", content);
    const std::string small = dir.write("small.txt", "first");

    Volume volume((dir.path() / "volume").string());
    ASSERT_EQ(volume.openError(), "");
    EXPECT_EQ(volume.writeFile("a/b/data.bin", source), "");
    EXPECT_EQ(volume.writeFile("top.txt", small), "");
    // A second write replaces the file.
    dir.write("small.txt", "second");
    EXPECT_EQ(volume.writeFile("top.txt", small), "");
    EXPECT_EQ(volume.makeFolder("empty/inner"), "");
    EXPECT_EQ(volume.syncFolder("a/b"), "");
    EXPECT_EQ(volume.syncVolume(), "");

    std::string error;
    EXPECT_EQ(read_back(volume, "a/b/data.bin", &error), content);
    EXPECT_EQ(error, "");
    EXPECT_EQ(read_back(volume, "top.txt", &error), "second");
    EXPECT_EQ(error, "");
    EXPECT_TRUE(fs::is_directory(dir.path() / "volume" / "empty" / "inner"));
    // Released, it takes no more writes.
    volume.release();
    EXPECT_NE(volume.writeFile("late.txt", small), "");
    EXPECT_FALSE(fs::exists(dir.path() / "volume" / "late.txt"));
}

TEST(FolderVolume, RefusesPathsOutsideTheVolumeAndWrongKinds)
{
    TempDir dir;
    fs::create_directories(dir.path() / "volume");
    dir.write("volume/plain", "a file, not a folder");
    const std::string source = dir.write("source.txt", "x");
    Volume volume((dir.path() / "volume").string());
    ASSERT_EQ(volume.openError(), "");

    const struct {
        const char *relative;
        const char *error; // a part of the message
    } cases[] = {{"../outside.txt", "not a path below the volume"},
                 {"a/./b.txt", "not a path below the volume"},
                 {"/absolute.txt", "not a path below the volume"},
                 {"", "not a path below the volume"},
                 {"plain/inside.txt", "is not a folder"}};
    for (const auto &c : cases) {
        const std::string error = volume.writeFile(c.relative, source);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.relative << ": " << error;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "outside.txt"));

    // Sources: a folder and a missing file.
    EXPECT_NE(volume.writeFile("f.txt", dir.path().string()).find("not a regular file"), std::string::npos);
    EXPECT_NE(volume.writeFile("f.txt", dir.file("missing")), "");
    std::string error;
    read_back(volume, "missing.txt", &error);
    EXPECT_NE(error, "");

    Volume gone((dir.path() / "no-such-folder").string());
    EXPECT_NE(gone.openError(), "");
}

// A link on the volume never leads the writes elsewhere.
TEST(FolderVolume, DoesNotFollowALinkedFolder)
{
    TempDir dir;
    fs::create_directories(dir.path() / "volume");
    fs::create_directories(dir.path() / "elsewhere");
    std::error_code ec;
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "volume" / "link", ec);
    if (ec)
        GTEST_SKIP() << "no symbolic links here: " << ec.message();
    const std::string source = dir.write("source.txt", "x");
    Volume volume((dir.path() / "volume").string());
    EXPECT_NE(volume.writeFile("link/f.txt", source).find("is not a folder"), std::string::npos);
    EXPECT_NE(volume.makeFolder("link/sub").find("is not a folder"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

} // namespace
