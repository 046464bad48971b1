// Writes rows of text cells as a CSV file: cells separated by the separator,
// each row ended by the line end. A cell that holds the separator, a double
// quote or a line break is written in double quotes with its double quotes
// doubled (as RFC 4180 has it), so it stays one cell; other cells are
// written as they are. Writers in this process that reach the same file
// take turns, so two rows never mix in one file.
#pragma once

#include <QChar>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

class QCSV : public QObject
{
    Q_OBJECT
public:
    explicit QCSV(QObject *parent = nullptr);
    ~QCSV() override;

    // 1 (the default) replaces the file, 0 appends to it.
    int writeMode() const { return m_writeMode; }
    void setWriteMode(int mode) { m_writeMode = mode; }

    // Writes the rows into `name` inside `folder` (created with its parents
    // when missing). A row without cells writes nothing. `name` must be a
    // plain file name: empty, ".", "..", a path separator, a colon or a NUL
    // is refused. 0, or -1 when the name is refused or the file cannot be
    // opened or written. Replacing goes through a temporary file, so a
    // reader never sees half a file.
    int write_raw(const QList<QStringList> &rows, const QString &name, const QString &folder);

    // True when `name` names a file directly inside a folder.
    static bool is_plain_file_name(const QString &name);

private:
    int m_writeMode = 1;
    QChar m_separator = QLatin1Char(',');
    QChar m_lineEnd = QLatin1Char('\n');
};
