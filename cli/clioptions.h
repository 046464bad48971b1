// The command line of mptool-cli.
#pragma once

#include <QString>
#include <QStringList>

struct CliOptions {
    enum class Command { None, List, Update, Help, Version, History, Stats, Export };
    Command command = Command::None;
    bool json = false; // JSON for a script instead of text for a person
    bool sim = false;  // the simulated line of the working directory
    // The tool settings file; empty: the file of the window program of the
    // same backend.
    QString settingsFile;
    // Update only the bridges that one of these names (label, device path or
    // IC UUID); empty: the scope below.
    QStringList devices;
    // Every bridge found, of every model; otherwise (and without --device)
    // the bridges of the first one's model, as the window's "All Devices".
    bool all = false;
    // Go ahead with the steps that erase the disks (format, shadow MBR).
    bool yes = false;
    // Print what would run on which device; touch none.
    bool dryRun = false;
    // Bar-code mode: the serial number of the one device of the run; for
    // history, the serial number whose records are shown.
    QString serial;
    bool serialGiven = false;
    // history: the records of the bridge with this IC UUID, and those that
    // ended at or after `since` (the text as given in sinceText).
    QString uuid;
    QString sinceText;
    // stats: "station", "day" or "product".
    QString by = QStringLiteral("station");
    // export: the CSV file to write.
    QString csvFile;
};

// Parses the arguments after the program name; options may come before or
// after the command. False, with the reason in *error, for anything not
// understood.
bool parse_cli_options(const QStringList &args, CliOptions *options, QString *error);

QString cli_usage();
