// mptool-cli line init|status|release|void: the station's view of its line's
// database (see docs/line-database.md).
#pragma once

#include <QString>
#include <QStringList>

#include <cstdio>

// `args` are the arguments after "line". Writes its report to `out`,
// problems to standard error. 0 done, 2 usage, 3 the database cannot be
// reached or refused, 5 (status) serials in doubt.
int line_command(const QStringList &args, std::FILE *out);

QString line_usage();
