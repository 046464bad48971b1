// The power-cut campaign: fresh emulated enclosures in each demo state get a
// full update through the update engine (as mptool-cli --sim runs it) with
// the power cut at one command, then the same update again, and the
// campaign judges what each enclosure was left with.
#pragma once

#include <QString>

#include <cstdint>
#include <cstdio>

struct CampaignOptions {
    std::uint64_t seed = 1;
    int count = 0;       // seeded runs, the cut's command index drawn from the seed
    bool sweep = false;  // every command index of the small scenario
    int sweepStride = 1; // every nth index of the sweep (1: all of them)
    int maxReruns = 3;   // reruns after the cut before an enclosure counts as bricked
    QString workDir;     // the station's working directory; empty: a temporary one
    QString table;       // where the Markdown table goes; empty: standard output only
    QString command;     // the command line that reproduces the run, for the table
    bool verbose = false;
};

// Runs the campaign, prints its table and returns 0 when no enclosure was
// bricked, no serial number is on two enclosures, no PASS had wrong content
// and no configuration file's serial went backwards; 1 otherwise, 2 when the
// campaign itself could not run.
int run_campaign(const CampaignOptions &options, std::FILE *out);
