// The device tree's view: a plain tree view under a name of its own, so that
// the form and the style sheet can address it.
#pragma once

#include <QTreeView>

class MpTreeView : public QTreeView
{
    Q_OBJECT
public:
    using QTreeView::QTreeView;
};
