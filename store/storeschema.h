// The layout of the station's results store and the steps from one version
// to the next. See storeschema.cpp for the layout itself.
#pragma once

#include <QStringList>

namespace storeschema
{

// The newest layout this build knows. A store with a higher version was
// written by a newer build and is refused, never changed.
int latestVersion();

// The statements that take a store from version `version` - 1 to `version`
// (1 to latestVersion()). Version 1 creates the store from nothing.
QStringList migration(int version);

} // namespace storeschema
