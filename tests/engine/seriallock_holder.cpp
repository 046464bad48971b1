// Another process on the same configuration file: takes the file's serial
// lock, says "locked" on standard output, and keeps the lock until its
// standard input closes.
#include "app/engine/seriallock.h"

#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: seriallock_holder CFGFILE\n");
        return 2;
    }
    SerialLock lock(QString::fromLocal8Bit(argv[1]));
    if (!lock.lock(-1)) {
        std::fprintf(stderr, "%s\n", lock.error().toLocal8Bit().constData());
        return 1;
    }
    std::printf("locked\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    lock.unlock();
    return 0;
}
