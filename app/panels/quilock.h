// The UI lock: a supervisor's password keeps a station's production settings
// from being changed. While the window is locked its file selectors, line
// edits, tool buttons and menu actions are disabled; device search and
// selection stay usable, and the serial-number field too when the password
// was set with "Enable \"Serial Num\"" checked. A stored password makes every
// start locked.
//
// The dialog has two pages: 0 sets or removes the password, 1 unlocks. The
// password is stored as a salted PBKDF2 hash in the group "UI_LOCK" of the
// lock file (with its salt and iteration count), a file only its owner may
// read; a file holding the earlier encrypted form still unlocks, and its
// password is stored again as a salted hash by the first unlock.
#pragma once

#include "app/panels/uilockcipher.h"

#include <QDialog>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QVariant>

class QAction;
class SaveQueue;

namespace Ui
{
class QUilock;
}

class QUilock : public QDialog
{
    Q_OBJECT
public:
    QUilock(QAction *lockAction, QAction *passwordAction, const QString &fileName, QWidget *parent = nullptr);
    ~QUilock() override;

    QUilock(const QUilock &) = delete;
    QUilock &operator=(const QUilock &) = delete;

    // Key and IV texts of the earlier encrypted form (the built-in ones
    // unless set).
    void setCipherTexts(const uilock::CipherTexts &texts) { m_texts = texts; }
    // PBKDF2 iterations for a password set from now on.
    void setHashIterations(int iterations) { m_iterations = iterations; }

    // Start-up: refreshes and, when a password is stored, emits
    // send_UI_lock(true).
    void startup_check();
    // The lock action became unchecked: the unlock page, modal.
    void show_unlock_page();
    // The password action: the set / remove page, modal.
    void show_password_page();
    // Both pages without running the dialog (show_* run it).
    void prepare_unlock_page();
    void prepare_password_page();

    // Lock: disables the widgets of the window that are locked by their
    // class or object name, and the menus' actions, and remembers which of
    // them it turned off. Unlock turns on again only those, so a control
    // that the window keeps off (a busy search button, an action the form
    // disables) stays off. The exempt controls are never touched. Sets the
    // lock action's text and checked state.
    void lock_widgets(const QList<QWidget *> &widgets, bool lock, QAction *lockAction);

    bool has_password();

    // The file's reads and writes go through `queue` from now on (null: in
    // the caller's thread); the dialog waits for their answer painting.
    void setSaveQueue(SaveQueue *queue) { m_queue = queue; }

signals:
    void send_UI_lock(bool lock);

private slots:
    void on_password_lineEdit_returnPressed();
    void on_password_set_lineEdit_returnPressed();
    void on_password_confirm_lineEdit_returnPressed();
    void on_unlock_pushButton_clicked();
    void on_password_set_pushButton_clicked();

private:
    void reload();
    void refresh();
    void show_page(int index);
    bool matches_stored(const QString &entered) const;
    // True when the stored key is in the earlier encrypted form.
    bool stored_in_earlier_form() const;
    bool store_password(const QString &password, int serialState);
    void remove_password();

    Ui::QUilock *ui;
    QAction *m_lockAction;
    QAction *m_passwordAction;
    // Runs `job` (file work) through the queue when there is one.
    template <class Job> auto file_work(Job job) -> decltype(job());

    QString m_fileName;
    SaveQueue *m_queue = nullptr;
    QMap<QString, QVariant> m_values; // by key, reloaded before every decision
    uilock::CipherTexts m_texts = uilock::CipherTexts::builtin();
    int m_iterations = uilock::kDefaultIterations;
    QList<QPointer<QWidget>> m_lockedWidgets;
    QList<QPointer<QAction>> m_lockedActions;
};
