/*
 * Checks that the settings file name is the last path component cut at its first dot, with .ini
 * appended; dots in folder names do not count.
 */
#include "app/programname.h"

#include <gtest/gtest.h>

TEST(ProgramName, SettingsFileIsTheNameUpToItsFirstDot)
{
    const struct {
        const char *exe;
        const char *ini;
    } cases[] = {
        {"/opt/line/mptool-sim", "mptool-sim.ini"},
        {"/usr/bin/mptool", "mptool.ini"},
        {"/home/op/MOVIQ_MPtool_Lite.v2.exe", "MOVIQ_MPtool_Lite.ini"},
        {"/a.b/tool", "tool.ini"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tool_settings_file_name(QString::fromUtf8(c.exe)), QString::fromUtf8(c.ini)) << c.exe;
}
