// One connection to the line's database, for the thread that makes it.
//
// Qt SQL connections belong to the thread that made them: each object adds a
// QPSQL connection of its own name and removes it in its destructor, so make
// and destroy it in the same thread. The connection is opened by libpq
// service name ("service=NAME"): host, database, user and TLS come from the
// service file, the password from the password file.
#pragma once

#include <QSqlDatabase>
#include <QString>

class LineConnection
{
public:
    explicit LineConnection(const QString &service);
    ~LineConnection();
    LineConnection(const LineConnection &) = delete;
    LineConnection &operator=(const LineConnection &) = delete;

    // Opens the connection when it is not open. False, with a sentence for
    // the operator in *error, when the database cannot be reached or the
    // QPSQL driver is missing.
    bool open(QString *error);
    // Drops the connection and opens it again (after the server went away).
    bool reopen(QString *error);
    void close();

    QSqlDatabase db() const;
    QString service() const { return m_service; }
    QString name() const { return m_name; }

private:
    QString m_service;
    QString m_name;
};
