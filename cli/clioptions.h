// The command line of mptool-cli.
#pragma once

#include <QString>
#include <QStringList>

struct CliOptions {
    enum class Command { None, List, Update, Help };
    Command command = Command::None;
    bool json = false; // JSON for a script instead of text for a person
    bool sim = false;  // the simulated line of the working directory
    // The tool settings file; empty: the file of the window program of the
    // same backend.
    QString settingsFile;
    // Update only the bridges that one of these names (label, device path or
    // IC UUID); empty: every bridge found.
    QStringList devices;
};

// Parses the arguments after the program name; options may come before or
// after the command. False, with the reason in *error, for anything not
// understood.
bool parse_cli_options(const QStringList &args, CliOptions *options, QString *error);

QString cli_usage();
