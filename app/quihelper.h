// Applies the window's style sheet from the compiled-in resources.
#pragma once

#include <QMap>
#include <QObject>
#include <QStringList>

class QWidget;

class QUiHelper : public QObject
{
    Q_OBJECT
public:
    explicit QUiHelper(QObject *parent = nullptr);

    // Sets entry 0 of `sheets` (resource paths by platform: 0 this one,
    // 1 the other) as `widget`'s style sheet and polishes it. The text ends
    // at the first NUL byte. A resource that cannot be opened sets nothing;
    // false then.
    bool setStyle(const QMap<int, QString> &sheets, QWidget *widget);

    const QStringList &imageFilters() const { return m_imageFilters; }

private:
    QStringList m_imageFilters{"*.png", "*.jpg", "*.jpeg"};
};
