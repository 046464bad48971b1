/*
 * Locks the main window behind a password kept in an INI file and runs the dialog that sets,
 * removes or checks it. reload() copies the stored entries into m_values, and the checks work on
 * that copy, so it has to be refreshed before a password is compared. Page 0 of the dialog sets or
 * removes the password and page 1 unlocks. The outcome leaves through send_UI_lock, while
 * lock_widgets does the disabling and remembers what it touched.
 */
#include "app/panels/quilock.h"

#include "app/engine/savequeue.h"

#include "app/panels/lockcrypto/lockcrypto.h"
#include "app/panels/msgbox.h"
#include "app/panels/offthread.h"
#include "app/panels/qini.h"
#include "ui_quilock.h"

#include <QAction>
#include <QFile>
#include <QListWidgetItem>
#include <QMenu>
#include <QWidget>

namespace
{

const QString kGroup = QStringLiteral("UI_LOCK");
const QString kKey = QStringLiteral("/UI_LOCK/key");
const QString kSerial = QStringLiteral("/UI_LOCK/serialnum");
const QString kSalt = QStringLiteral("/UI_LOCK/salt");
const QString kIterations = QStringLiteral("/UI_LOCK/iterations");

// A hand-edited count beyond this would stall the check for minutes.
constexpr int kMaxIterations = 10000000;

// data() detaches an array that shares its buffer, so the wipe reaches the real bytes only while
// no other QByteArray holds a copy.
void cleanse(QByteArray *bytes)
{
    if (!bytes->isEmpty())
        lockcrypto::cleanse(bytes->data(), std::size_t(bytes->size()));
}

} // namespace

QUilock::QUilock(QAction *lockAction, QAction *passwordAction, const QString &fileName, QWidget *parent)
    : QDialog(parent), ui(new Ui::QUilock), m_lockAction(lockAction), m_passwordAction(passwordAction),
      m_fileName(fileName)
{
    ui->setupUi(this);
    // The list widget owns the item. Other methods reach it as item(0), and its check state is
    // what gets stored as the serial setting.
    auto *item = new QListWidgetItem(tr("Enable \"Serial Num\""), ui->check_listWidget);
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Unchecked);
}

QUilock::~QUilock()
{
    delete ui;
}

// Runs a file job through the save queue when there is one, else directly in the calling thread.
// The caller gets the job's result either way. Jobs capture their data by value, so they don't
// depend on the dialog's members.
template <class Job> auto QUilock::file_work(Job job) -> decltype(job())
{
    return m_queue ? m_queue->call(std::move(job)) : job();
}

void QUilock::reload()
{
    // An entry absent from the file is stored as an invalid QVariant, and the isValid() tests
    // elsewhere rely on that. The QIni object lives inside the job, so its clean-up at destruction
    // is part of the same file work.
    m_values = file_work([file = m_fileName] {
        QMap<QString, QVariant> values;
        QIni ini(file);
        for (const QString &key : {kKey, kSerial, kSalt, kIterations})
            values[key] = ini.value(key);
        return values;
    });
}

// Reads the file again on each call, so the answer reflects the file as it is now, and m_values is
// fresh for a matches_stored that follows.
bool QUilock::has_password()
{
    reload();
    return m_values.value(kKey).isValid();
}

void QUilock::refresh()
{
    const bool has = has_password();
    const QString word = has ? tr("Remove") : tr("Set");
    ui->check_listWidget->setEnabled(!has);
    // The unlock page needs just its title; the texts and the lock action below belong to the
    // password page. The current page decides this, so it must be switched before refresh() is
    // called.
    if (ui->stackedWidget->currentIndex() == 1) {
        setWindowTitle(tr("Enter password"));
        return;
    }
    setWindowTitle(tr("%1 password").arg(word));
    if (m_passwordAction)
        m_passwordAction->setText(tr("%1 UI Password").arg(word));
    ui->password_set_pushButton->setText(tr("%1 Password").arg(word));
    if (m_lockAction)
        m_lockAction->setEnabled(has);
}

// Compares against m_values as last loaded and reads no file itself. An empty entry or a missing
// key never matches.
bool QUilock::matches_stored(const QString &entered) const
{
    const QVariant key = m_values.value(kKey);
    if (entered.isEmpty() || !key.isValid())
        return false;
    const QVariant salt = m_values.value(kSalt);
    const QVariant iterations = m_values.value(kIterations);
    // One of the two entries is enough to choose the hashed form. A record that has lost its salt
    // or its count therefore fails the check below and is not tried as the earlier form.
    if (salt.isValid() || iterations.isValid()) {
        const QByteArray saltBytes = QByteArray::fromHex(salt.toByteArray());
        bool ok = false;
        const int n = iterations.toInt(&ok);
        const QByteArray stored = QByteArray::fromHex(key.toByteArray());
        // The count must be a number from 1 to 10000000, so 0 and 10000001 are both refused before
        // any hashing starts.
        if (!ok || n < 1 || n > kMaxIterations || saltBytes.isEmpty() || stored.size() != uilock::kHashBytes)
            return false;
        // Capturing by reference is fine here, because the call joins its thread before it
        // returns.
        QByteArray hash = run_off_gui_thread([&] { return uilock::pbkdf2(entered, saltBytes, n); });
        const bool same = uilock::equal_constant_time(hash, stored);
        cleanse(&hash);
        return same;
    }
    // The earlier encrypted form.
    QByteArray plain;
    if (!uilock::decrypt_stored(key.toByteArray(), m_texts, &plain))
        return false;
    QByteArray typed = entered.toLocal8Bit();
    const bool same = uilock::equal_constant_time(plain, typed);
    cleanse(&plain);
    cleanse(&typed);
    return same;
}

bool QUilock::stored_in_earlier_form() const
{
    return m_values.value(kKey).isValid() && !m_values.value(kSalt).isValid() &&
           !m_values.value(kIterations).isValid();
}

// Stores a salted hash of the password, never the password itself. The salt is new on each call,
// so setting the same password twice gives different entries. `serialState` is a Qt::CheckState as
// a number.
bool QUilock::store_password(const QString &password, int serialState)
{
    const QByteArray salt = uilock::random_bytes(uilock::kSaltBytes);
    if (salt.isEmpty())
        return false;
    const int n = m_iterations;
    QByteArray hash = run_off_gui_thread([&] { return uilock::pbkdf2(password, salt, n); });
    if (hash.isEmpty())
        return false;
    const QString hex = QString::fromLatin1(hash.toHex());
    cleanse(&hash);
    const bool written = file_work([file = m_fileName, hex, salt, n, serialState] {
        // Owner only, before the hash goes in: the settings writer keeps the
        // permissions of the file it replaces.
        {
            // Creates the file empty if it is missing, so that there is something to set
            // permissions on. The inner scope closes it again before QIni opens it.
            QFile f(file);
            if (!f.exists() && !f.open(QIODevice::WriteOnly))
                return false;
        }
        if (!QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner))
            return false;
        QIni ini(file);
        ini.setValue(kKey, hex);
        ini.setValue(kSalt, QString::fromLatin1(salt.toHex()));
        ini.setValue(kIterations, n);
        ini.setValue(kSerial, serialState);
        ini.sync();
        return true;
    });
    // Reading the file back confirms that a key is really there, since the job itself does not
    // look at the outcome of sync().
    return written && has_password();
}

void QUilock::remove_password()
{
    file_work([file = m_fileName] {
        // Removes all four entries at once. If the file then holds no other key, the QIni
        // destructor deletes it.
        QIni ini(file);
        ini.remove(kGroup);
        return true;
    });
}

void QUilock::startup_check()
{
    // refresh() has just loaded m_values through has_password(), so the key can be tested without
    // another read.
    refresh();
    if (m_values.value(kKey).isValid())
        emit send_UI_lock(true);
}

void QUilock::show_page(int index)
{
    ui->stackedWidget->setCurrentIndex(index);
    // The stack takes the size of its current page only: the other page's
    // rows would leave an empty band.
    for (int i = 0; i < ui->stackedWidget->count(); ++i)
        ui->stackedWidget->widget(i)->setSizePolicy(i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored,
                                                    i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    // The stack shrinks first, and the dialog then fits itself to the new size.
    ui->stackedWidget->adjustSize();
    adjustSize();
}

void QUilock::prepare_unlock_page()
{
    show_page(1);
    refresh();
    ui->password_lineEdit->setFocus();
}

void QUilock::prepare_password_page()
{
    show_page(0);
    refresh();
    ui->password_set_lineEdit->setFocus();
    reload();
    const QVariant serial = m_values.value(kSerial);
    // With no stored setting the check box keeps the state it has.
    if (serial.isValid())
        ui->check_listWidget->item(0)->setCheckState(static_cast<Qt::CheckState>(serial.toInt()));
}

void QUilock::show_unlock_page()
{
    prepare_unlock_page();
    bool unlocked = false;
    // Watches for the unlock signal while the dialog is open. The lambda holds a reference to a
    // local variable, so the connection has to be cut before this method returns.
    const QMetaObject::Connection c = connect(this, &QUilock::send_UI_lock, this, [&](bool lock) {
        if (!lock)
            unlocked = true;
    });
    exec();
    disconnect(c);
    // Closed without the password: the window is still locked, and its lock
    // action has to say so again.
    if (!unlocked && m_lockAction)
        m_lockAction->setChecked(true);
}

void QUilock::show_password_page()
{
    prepare_password_page();
    exec();
}

void QUilock::on_password_lineEdit_returnPressed()
{
    // Enter takes the same path as the button: animateClick shows it pressed for 100 ms and then
    // emits clicked.
    ui->unlock_pushButton->animateClick(100);
}

void QUilock::on_password_set_lineEdit_returnPressed()
{
    ui->password_confirm_lineEdit->setFocus();
}

void QUilock::on_password_confirm_lineEdit_returnPressed()
{
    ui->password_set_pushButton->animateClick(100);
}

void QUilock::on_unlock_pushButton_clicked()
{
    // The field is emptied before the check, so the password does not stay in it whatever the
    // result. The reload makes the comparison use the file's current entries.
    const QString entered = ui->password_lineEdit->text();
    ui->password_lineEdit->clear();
    reload();
    if (!entered.isEmpty() && matches_stored(entered)) {
        // The earlier form can be decrypted by anyone who has the program:
        // the password the operator has just proven replaces it.
        if (stored_in_earlier_form())
            store_password(entered, m_values.value(kSerial).toInt());
        // Sent even if the rewrite above did not succeed, because the entered password has already
        // matched.
        emit send_UI_lock(false);
        accept();
    } else {
        panels::show_msgbox(this, panels::MsgKind::Fail, tr("Check password!"));
    }
    refresh();
}

// One button serves both purposes: without a stored password it sets one, with a stored password
// it removes it. Either way both fields must hold the same non-empty text.
void QUilock::on_password_set_pushButton_clicked()
{
    const QString first = ui->password_set_lineEdit->text();
    const QString second = ui->password_confirm_lineEdit->text();
    ui->password_set_lineEdit->clear();
    ui->password_confirm_lineEdit->clear();

    if (first != second || first.isEmpty() || second.isEmpty()) {
        panels::show_msgbox(this, panels::MsgKind::Fail, tr("Check password!"));
    } else if (has_password()) {
        if (matches_stored(first)) {
            remove_password();
            // Success is judged by reading the file again, so a removal that did not reach the
            // file is reported and the lock stays.
            if (has_password()) {
                panels::show_msgbox(this, panels::MsgKind::Fail, tr("Try again!"));
            } else {
                panels::show_msgbox(this, panels::MsgKind::Success, tr("Password removed."));
                emit send_UI_lock(false);
                accept();
            }
        } else {
            panels::show_msgbox(this, panels::MsgKind::Fail, tr("Wrong password!"));
        }
    } else {
        // Taken as a number for the file: 0 is unchecked and 2 is checked, the value lock_widgets
        // later compares with Qt::Checked.
        const int serialState = ui->check_listWidget->item(0)->checkState();
        if (store_password(first, serialState)) {
            panels::show_msgbox(this, panels::MsgKind::Success, tr("Password set."));
            emit send_UI_lock(true);
            accept();
        } else {
            panels::show_msgbox(this, panels::MsgKind::Fail, tr("Password not set."));
        }
    }
    refresh();
}

// Locking disables the chosen widgets and menu actions and records each one. Unlocking ignores
// `widgets` and turns on exactly the recorded ones, so whatever was already disabled beforehand
// stays disabled. The records are QPointers, which become null if a widget or action is deleted
// while the window is locked.
void QUilock::lock_widgets(const QList<QWidget *> &widgets, bool lock, QAction *lockAction)
{
    static const QStringList exempt = {
        QStringLiteral("device_search_toolButton"), QStringLiteral("device_select_comboBox"),
        QStringLiteral("actionUI_Lock"), QStringLiteral("actionEdit_UILock_Password")};
    static const QStringList lockedClasses = {QStringLiteral("QComboBox"), QStringLiteral("QToolButton"),
                                              QStringLiteral("QLineEdit")};
    // Push buttons are not locked as a class; these change what a station
    // records.
    static const QStringList lockedNames = {QStringLiteral("statistic_reset_pushButton")};
    if (!lock) {
        for (const QPointer<QWidget> &w : qAsConst(m_lockedWidgets))
            if (w)
                w->setEnabled(true);
        for (const QPointer<QAction> &a : qAsConst(m_lockedActions))
            if (a)
                a->setEnabled(true);
        m_lockedWidgets.clear();
        m_lockedActions.clear();
    } else {
        reload();
        // A missing setting reads as 0, which is unchecked, so the serial field is locked unless
        // the file explicitly frees it.
        const bool serialFree = m_values.value(kSerial).toInt() == Qt::Checked;
        for (QWidget *w : widgets) {
            // This is the exact class name, not a test for inheritance: a subclass of QLineEdit
            // with its own Q_OBJECT macro reports its own name and is not locked by class.
            const QString cls = QString::fromLatin1(w->metaObject()->className());
            const QString name = w->objectName();
            if (exempt.contains(name) || (name == QLatin1String("Serial_lineEdit") && serialFree))
                continue;
            if (cls == QLatin1String("QMenu") && !name.isEmpty()) {
                // The menu itself stays usable and its actions are disabled one by one, which
                // keeps the exempt lock and password actions within reach. Actions already
                // disabled are skipped, so unlocking does not enable them.
                for (QAction *a : w->actions()) {
                    if (exempt.contains(a->objectName()) || !a->isEnabled())
                        continue;
                    a->setEnabled(false);
                    m_lockedActions << a;
                }
            } else if ((lockedClasses.contains(cls) || lockedNames.contains(name)) &&
                       !w->testAttribute(Qt::WA_ForceDisabled)) {
                // Its own state, not its parent's: a widget inside a
                // disabled group box is still one to turn on again.
                w->setEnabled(false);
                // Locking twice in a row records nothing twice, because a widget disabled here
                // carries WA_ForceDisabled the next time.
                m_lockedWidgets << w;
            }
        }
    }
    if (lockAction) {
        lockAction->setText(lock ? tr("UI Unlock") : tr("UI Lock"));
        lockAction->setChecked(lock);
    }
}
