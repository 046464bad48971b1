// The leak suppressions of a program that runs a QApplication on the
// offscreen platform. Include it in exactly one source file of the program:
// it defines the hook that LeakSanitizer calls.
//
// The offscreen platform plugin of Qt 5.15 leaves its screen objects in a
// reference cycle when the application ends; its frames lack frame pointers,
// so the stacks stop inside Qt. Only these Qt-internal allocations are let go.
#pragma once

extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\n"
           "leak:QScreen::QScreen\n"
           "leak:QPlatformScreen::QPlatformScreen\n"
           "leak:QWindowSystemInterface::handleScreenAdded\n"
           "leak:QtSharedPointer::ExternalRefCountData::getAndRef\n"
           "leak:QObject::QObject\n";
}
