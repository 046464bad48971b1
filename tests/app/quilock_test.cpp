/*
 * Tests the window lock from setting a password to unlocking: the two dialog pages, the hash kept
 * in an INI file, older and foreign lock files, and the switching of widgets. The pages are driven
 * through their real fields and buttons, and results are read from captured message texts, the
 * emitted lock states and the file itself. The file outlives the lock object, so building a new
 * object stands for a program restart. One password page serves two purposes: it sets a password
 * when none is stored and removes the stored one when the right text is entered. The INI file
 * class, which deletes its file once that is empty, is tested on its own.
 */
#include "app/panels/lockcrypto/lockcrypto.h"
#include "app/panels/msgbox.h"
#include "app/panels/qini.h"
#include "app/panels/quilock.h"
#include "tests/support/testpaths.h"

#include <QAction>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

// Holds one lock object with its two actions and its own lock file, and records each message and
// each lock signal for the tests to compare.
class UiLock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A QAction ignores setChecked unless it is checkable, and the tests read its checked
        // state.
        lockAction.setCheckable(true);
        // Message texts are collected through this hook, which is installed before the first lock
        // object is made. The former hook is kept for TearDown.
        previous = panels::set_msgbox_hook([this](panels::MsgKind, const QString &text) { boxes << text; });
        make();
    }
    // The hook refers to this fixture, so it must be gone before the fixture is destroyed.
    void TearDown() override { panels::set_msgbox_hook(previous); }

    // Replaces the lock object and reads the file afresh. The new object is built while the old
    // one still exists; the old one then goes, and its signal connection with it, so a state is
    // not recorded twice.
    void make()
    {
        lock = std::make_unique<QUilock>(&lockAction, &passwordAction, file);
        // A new object does not take over this setting, so it is repeated here. The low count
        // keeps each hash quick, and tests expect to find 1000 in the file.
        lock->setHashIterations(1000);
        QObject::connect(lock.get(), &QUilock::send_UI_lock, [this](bool on) { sent.push_back(on); });
    }

    // Gives null for an unknown name or a wrong type, and the helpers below use the result
    // unchecked.
    template <class T> T *child(const char *name) { return lock->findChild<T *>(QString::fromLatin1(name)); }

    // Fills in the password page and presses its button without opening the dialog; click runs the
    // handler before it returns. With a password already stored, the same call tries to remove it.
    void set_password(const QString &a, const QString &b, bool serial = false)
    {
        lock->prepare_password_page();
        // The first list entry decides whether the serial field stays usable while the window is
        // locked.
        if (serial)
            child<QListWidget>("check_listWidget")->item(0)->setCheckState(Qt::Checked);
        child<QLineEdit>("password_set_lineEdit")->setText(a);
        child<QLineEdit>("password_confirm_lineEdit")->setText(b);
        child<QPushButton>("password_set_pushButton")->click();
    }
    // Works on the unlock page without running it modally, so a refused password simply returns to
    // the test.
    void unlock(const QString &text)
    {
        lock->prepare_unlock_page();
        child<QLineEdit>("password_lineEdit")->setText(text);
        child<QPushButton>("unlock_pushButton")->click();
    }
    // An invalid QVariant means that the key is absent, which is different from a key with an
    // empty value.
    QVariant stored(const QString &key) const { return QSettings(file, QSettings::IniFormat).value(key); }

    // Declared before the file path, whose initializer uses it.
    QTemporaryDir dir;
    QString file = dir.filePath(QStringLiteral("lock.ini"));
    QAction lockAction{QStringLiteral("UI Lock")};
    QAction passwordAction{QStringLiteral("Edit UI Lock Password")};
    // Declared after the two actions, so it is destroyed before them and its pointers to them stay
    // valid.
    std::unique_ptr<QUilock> lock;
    QStringList boxes;
    // True stands for a request to lock and false for one to unlock, oldest first.
    std::vector<bool> sent;
    panels::MsgHook previous;
};

TEST_F(UiLock, MismatchOrEmptyStoresNothing)
{
    set_password(QStringLiteral("secret"), QStringLiteral("Secret"));
    set_password(QString(), QString());
    // The second attempt has two equal texts and is refused all the same, because they are empty.
    EXPECT_EQ(boxes, QStringList({QStringLiteral("Check password!"), QStringLiteral("Check password!")}));
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(QFile::exists(file));
    // Without a stored password there is nothing to unlock with, so locking is not offered.
    EXPECT_FALSE(lockAction.isEnabled());
    EXPECT_EQ(passwordAction.text(), QStringLiteral("Set UI Password"));
}

TEST_F(UiLock, SetWrongRemoveRightRemove)
{
    set_password(QStringLiteral("secret"), QStringLiteral("secret"));
    ASSERT_EQ(boxes, QStringList{QStringLiteral("Password set.")});
    // Setting a password locks the window at once.
    EXPECT_EQ(sent, std::vector<bool>{true});
    EXPECT_TRUE(lockAction.isEnabled());
    EXPECT_EQ(passwordAction.text(), QStringLiteral("Remove UI Password"));
    // The stored number is the check state of the list entry: 0 is unchecked, 2 would be
    // Qt::Checked.
    EXPECT_EQ(stored(QStringLiteral("UI_LOCK/serialnum")).toInt(), 0);

    // A password is stored now, so this is an attempt to remove it. The wrong text must leave the
    // key in place and send no signal.
    set_password(QStringLiteral("wrong"), QStringLiteral("wrong"));
    EXPECT_EQ(boxes.last(), QStringLiteral("Wrong password!"));
    EXPECT_TRUE(stored(QStringLiteral("UI_LOCK/key")).isValid());
    EXPECT_EQ(sent.size(), 1u);

    // A lock object made later (a new start) reads the same file.
    make();
    set_password(QStringLiteral("secret"), QStringLiteral("secret"));
    EXPECT_EQ(boxes.last(), QStringLiteral("Password removed."));
    // Removing the password also unlocks, which adds the false.
    EXPECT_EQ(sent, (std::vector<bool>{true, false}));
    EXPECT_FALSE(QFile::exists(file)); // nothing else was in it
    EXPECT_FALSE(lockAction.isEnabled());
}

TEST_F(UiLock, RemovingKeepsOtherGroupsOfTheFile)
{
    // The temporary QSettings object writes its value to disk when it is destroyed at the end of
    // this statement.
    QSettings(file, QSettings::IniFormat).setValue(QStringLiteral("Other/value"), 7);
    set_password(QStringLiteral("pw"), QStringLiteral("pw"));
    // The second call with the same text removes the password that the first one set.
    set_password(QStringLiteral("pw"), QStringLiteral("pw"));
    EXPECT_EQ(boxes.last(), QStringLiteral("Password removed."));
    ASSERT_TRUE(QFile::exists(file));
    EXPECT_EQ(stored(QStringLiteral("Other/value")).toInt(), 7);
    EXPECT_FALSE(stored(QStringLiteral("UI_LOCK/key")).isValid());
}

TEST_F(UiLock, StoredHashIsSaltedAndChecked)
{
    set_password(QStringLiteral("secret"), QStringLiteral("secret"));
    // Only the owner may read the hash (the umask of the run would give
    // everyone read access).
    EXPECT_EQ(QFile::permissions(file) & ~(QFile::ReadUser | QFile::WriteUser),
              QFile::ReadOwner | QFile::WriteOwner);
    const QString key = stored(QStringLiteral("UI_LOCK/key")).toString();
    const QString salt = stored(QStringLiteral("UI_LOCK/salt")).toString();
    EXPECT_EQ(stored(QStringLiteral("UI_LOCK/iterations")).toInt(), 1000);
    // 64 hex digits are a hash of 32 bytes, and the 32 digits of the salt are 16 bytes.
    EXPECT_EQ(key.size(), 64);
    EXPECT_EQ(salt.size(), 32);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray content = f.readAll();
    f.close();
    EXPECT_FALSE(content.contains("secret"));
    // Binary values are stored as hex text, so the password is looked for in that form too.
    EXPECT_FALSE(content.contains(QByteArray("secret").toHex()));

    // Differs from the password only in the case of its first letter.
    unlock(QStringLiteral("Secret"));
    EXPECT_EQ(boxes.last(), QStringLiteral("Check password!"));
    unlock(QStringLiteral("secret"));
    EXPECT_EQ(sent.back(), false);

    // Two settings of the same password differ (fresh salt).
    const QString firstKey = key;
    // The first call removes the password and the second sets it again, this time with a new salt.
    set_password(QStringLiteral("secret"), QStringLiteral("secret"));
    set_password(QStringLiteral("secret"), QStringLiteral("secret"));
    EXPECT_NE(stored(QStringLiteral("UI_LOCK/key")).toString(), firstKey);

    // Another salt no longer matches the stored hash.
    QString otherSalt = stored(QStringLiteral("UI_LOCK/salt")).toString();
    // Swaps the first digit for a different hex digit, so the salt keeps its length and stays
    // readable but has another value.
    otherSalt[0] = otherSalt[0] == QLatin1Char('0') ? QLatin1Char('1') : QLatin1Char('0');
    QSettings(file, QSettings::IniFormat).setValue(QStringLiteral("UI_LOCK/salt"), otherSalt);
    // Counting the signals shows that the refused attempt sent none; the last value alone would
    // not, since earlier unlocks also sent false.
    const auto before = sent.size();
    unlock(QStringLiteral("secret"));
    EXPECT_EQ(boxes.last(), QStringLiteral("Check password!"));
    EXPECT_EQ(sent.size(), before);
}

TEST_F(UiLock, EmptyUnlockIsRefused)
{
    set_password(QStringLiteral("secret"), QStringLiteral("secret"));
    unlock(QString());
    EXPECT_EQ(boxes.last(), QStringLiteral("Check password!"));
    EXPECT_EQ(sent, std::vector<bool>{true});
    // The dialog stays on the unlock page, ready for another try.
    EXPECT_EQ(lock->windowTitle(), QStringLiteral("Enter password"));
}

// The earlier stored form: AES-256-CBC, ISO/IEC 7816-4 padding, key and IV
// digests of the two texts, hex text.
QString encrypt_earlier_form(const QByteArray &password, const uilock::CipherTexts &texts)
{
    QByteArray plain = password;
    // One byte 0x80 comes first, then zeros up to a multiple of 16. "line-7" becomes 6 + 1 + 9 =
    // 16 bytes; a password of 16 bytes grows to 17 and so to 32.
    plain.append(char(0x80));
    while (plain.size() % 16)
        plain.append('\0');
    QByteArray out(plain.size(), '\0');
    // The key and IV are temporaries whose data pointers stay valid until the end of this full
    // expression, which covers the whole call.
    const bool ok =
        lockcrypto::aes256_cbc(lockcrypto::Direction::Encrypt,
                               reinterpret_cast<const unsigned char *>(uilock::cipher_key(texts).constData()),
                               reinterpret_cast<const unsigned char *>(uilock::cipher_iv(texts).constData()),
                               reinterpret_cast<const unsigned char *>(plain.constData()),
                               std::size_t(plain.size()), reinterpret_cast<unsigned char *>(out.data()));
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_TRUE(ok);
    return QString::fromLatin1(out.toHex());
}

// Lock files written by another station, possibly on the other system (made
// with Python's hashlib and the openssl command, not with this code): both
// forms open with their password, and only with it.
TEST_F(UiLock, LockFilesFromAnotherStationOpen)
{
    // The first password has a letter outside ASCII, so it opens the file only if both stations
    // turn text into the same bytes before hashing.
    const struct {
        const char *fixture;
        QString password;
    } cases[] = {{"hash-form.ini", QStringLiteral("Z\u00fcrich line 7")},
                 {"earlier-form.ini", QStringLiteral("line-7")}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        // QFile::copy does not overwrite, so the file of the previous case has to go first.
        QFile::remove(file);
        ASSERT_TRUE(QFile::copy(QString::fromUtf8(testpaths::fixtures()) + QStringLiteral("/uilock/") + QLatin1String(c.fixture), file));
        // The copy takes over the permissions of the fixture, which may be read-only, and an
        // unlock can write to the file.
        QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner);
        sent.clear();
        make();
        lock->startup_check();
        EXPECT_EQ(sent, std::vector<bool>{true});
        // One character short, for example "line-" for "line-7", so a comparison of the beginning
        // alone would be caught.
        unlock(c.password.left(c.password.size() - 1));
        EXPECT_EQ(boxes.last(), QStringLiteral("Check password!"));
        unlock(c.password);
        EXPECT_EQ(sent, (std::vector<bool>{true, false}));
    }
}

TEST_F(UiLock, EarlierEncryptedFormStillUnlocksAndRemoves)
{
    // 16 characters: the padding takes a whole block of its own.
    for (const QByteArray &pw : {QByteArray("line-7"), QByteArray("0123456789abcdef")}) {
        SCOPED_TRACE(pw.constData());
        {
            // The key is written without salt or iteration count, as the earlier form had neither.
            // The scope ends before the lock object is made, so the values are on disk by then.
            QSettings s(file, QSettings::IniFormat);
            s.setValue(QStringLiteral("UI_LOCK/key"),
                       encrypt_earlier_form(pw, uilock::CipherTexts::builtin()));
            // 2 is Qt::Checked. The value differs from the default so that its loss during the
            // conversion would show.
            s.setValue(QStringLiteral("UI_LOCK/serialnum"), 2);
        }
        sent.clear();
        make();
        lock->startup_check();
        EXPECT_EQ(sent, std::vector<bool>{true});
        // A refused attempt comes first, so the conversion checked below can only come from the
        // right password.
        unlock(QString::fromLatin1(pw.left(pw.size() - 1)));
        EXPECT_EQ(boxes.last(), QStringLiteral("Check password!"));
        unlock(QString::fromLatin1(pw));
        EXPECT_EQ(sent.back(), false);
        // The proven password is stored again as a salted hash, owner only,
        // with the serial-field choice kept.
        EXPECT_EQ(stored(QStringLiteral("UI_LOCK/key")).toString().size(), 64);
        EXPECT_EQ(stored(QStringLiteral("UI_LOCK/salt")).toString().size(), 32);
        EXPECT_EQ(stored(QStringLiteral("UI_LOCK/iterations")).toInt(), 1000);
        EXPECT_EQ(stored(QStringLiteral("UI_LOCK/serialnum")).toInt(), 2);
        EXPECT_EQ(QFile::permissions(file) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
        // A new object reads the converted file, so the password is now checked against the salted
        // hash.
        make();
        unlock(QString::fromLatin1(pw.left(pw.size() - 1)));
        EXPECT_EQ(boxes.last(), QStringLiteral("Check password!"));
        unlock(QString::fromLatin1(pw));
        EXPECT_EQ(sent.back(), false);
        // Removing the password also deletes the file, which leaves the next round a clean start.
        set_password(QString::fromLatin1(pw), QString::fromLatin1(pw));
        EXPECT_EQ(boxes.last(), QStringLiteral("Password removed."));
        EXPECT_FALSE(QFile::exists(file));
    }

    // Written with other texts: never matches.
    QSettings(file, QSettings::IniFormat)
        .setValue(QStringLiteral("UI_LOCK/key"),
                  encrypt_earlier_form("pw", {QStringLiteral("a"), QStringLiteral("b")}));
    make();
    // The key decrypts only with the texts it was encrypted with, so even the right password is
    // refused here.
    unlock(QStringLiteral("pw"));
    EXPECT_EQ(boxes.last(), QStringLiteral("Check password!"));
    EXPECT_FALSE(stored(QStringLiteral("UI_LOCK/salt")).isValid()); // a failed unlock changes nothing
    // ... unless the lock is given those texts.
    lock->setCipherTexts({QStringLiteral("a"), QStringLiteral("b")});
    unlock(QStringLiteral("pw"));
    EXPECT_EQ(sent.back(), false);
}

// A key entry that exists but is empty, in either form: the window starts
// locked and no password opens it.
TEST_F(UiLock, AnEmptyStoredKeyUnlocksWithNoPassword)
{
    // Salt and iteration count tell the two stored forms apart. The third entry has a salt but no
    // count and must not open either.
    const struct {
        const char *name;
        bool salt, iterations;
    } forms[] = {{"earlier form", false, false}, {"hash form", true, true}, {"salt only", true, false}};
    for (const auto &form : forms) {
        SCOPED_TRACE(form.name);
        QFile::remove(file);
        {
            QSettings s(file, QSettings::IniFormat);
            // The entry exists although its value is empty, so start-up treats the window as
            // having a password.
            s.setValue(QStringLiteral("UI_LOCK/key"), QString());
            if (form.salt)
                s.setValue(QStringLiteral("UI_LOCK/salt"), QStringLiteral("00112233445566778899aabbccddeeff"));
            if (form.iterations)
                s.setValue(QStringLiteral("UI_LOCK/iterations"), 1000);
        }
        sent.clear();
        boxes.clear();
        make();
        lock->startup_check();
        EXPECT_EQ(sent, std::vector<bool>{true});
        // These texts are all non-empty, because an empty entry is refused by a rule of its own.
        for (const QString &pw : {QStringLiteral("x"), QStringLiteral("secret"), QStringLiteral(" ")})
            unlock(pw);
        const QString check = QStringLiteral("Check password!");
        EXPECT_EQ(boxes, QStringList({check, check, check}));
        // The only signal is the lock from start-up.
        EXPECT_EQ(sent, std::vector<bool>{true});
        EXPECT_TRUE(stored(QStringLiteral("UI_LOCK/key")).isValid());
    }
}

// Compares two arrays that differ in one byte, at the start, in the middle or at the end, so
// leaving out any of these places would show.
TEST(UiLockCompare, EveryByteCounts)
{
    QByteArray a(uilock::kHashBytes, '\x5a');
    const struct {
        const char *name;
        int at; // the byte of b that differs; -1 none
        int size;
        bool equal;
    } cases[] = {{"same", -1, uilock::kHashBytes, true},
                 {"last byte", uilock::kHashBytes - 1, uilock::kHashBytes, false},
                 {"middle byte", uilock::kHashBytes / 2, uilock::kHashBytes, false},
                 {"first byte", 0, uilock::kHashBytes, false},
                 {"shorter", -1, uilock::kHashBytes - 1, false}};
    for (const auto &c : cases) {
        QByteArray b = a.left(c.size);
        if (c.at >= 0)
            b[c.at] = char(b[c.at] ^ 0x01);
        EXPECT_EQ(uilock::equal_constant_time(a, b), c.equal) << c.name;
        // Both orders are tried, so the shorter array is once the first and once the second
        // argument.
        EXPECT_EQ(uilock::equal_constant_time(b, a), c.equal) << c.name;
    }
    // Two empty arrays count as equal, so an empty stored key cannot be ruled out by this
    // comparison alone.
    EXPECT_TRUE(uilock::equal_constant_time(QByteArray(), QByteArray()));
}

// Both pages carry a title; Cancel closes the dialog; the unlock page is no
// taller than its own rows need (the larger page leaves no band in it).
TEST_F(UiLock, DialogPagesHaveATitleACancelButtonAndTheirOwnHeight)
{
    lock->prepare_password_page();
    EXPECT_EQ(lock->windowTitle(), QStringLiteral("Set password"));
    // Measured while the password page is current, as the reference for the unlock page below.
    const int setHeight = lock->sizeHint().height();
    set_password(QStringLiteral("pw"), QStringLiteral("pw"));
    lock->prepare_unlock_page();
    EXPECT_EQ(lock->windowTitle(), QStringLiteral("Enter password"));
    EXPECT_LT(lock->sizeHint().height(), setHeight);

    auto *buttons = child<QDialogButtonBox>("buttonBox");
    ASSERT_TRUE(buttons);
    QPushButton *cancel = buttons->button(QDialogButtonBox::Cancel);
    ASSERT_TRUE(cancel);
    lockAction.setChecked(false);
    sent.clear();
    // Queued before the page opens, because show_unlock_page runs its own event loop and returns
    // only when the dialog closes. The zero timer fires inside that loop.
    QTimer::singleShot(0, cancel, &QPushButton::click);
    lock->show_unlock_page();
    EXPECT_EQ(lock->result(), QDialog::Rejected);
    EXPECT_TRUE(sent.empty());
    // The action was unchecked above as if clicked, and cancelling has to put the check mark back
    // because the window is still locked.
    EXPECT_TRUE(lockAction.isChecked());
}

TEST_F(UiLock, StartupLocksOnlyWithAStoredPassword)
{
    lock->startup_check();
    EXPECT_TRUE(sent.empty());
    EXPECT_FALSE(lockAction.isEnabled());

    set_password(QStringLiteral("pw"), QStringLiteral("pw"));
    // Setting the password already sent a lock signal; it is cleared so that the one from start-up
    // stands alone.
    sent.clear();
    make();
    lock->startup_check();
    EXPECT_EQ(sent, std::vector<bool>{true});
    EXPECT_TRUE(lockAction.isEnabled());
}

// The window's file area in small: the routine disables by class and spares
// the exempt names, and the serial field when the password allowed it.
class UiLockWidgets : public UiLock, public ::testing::WithParamInterface<bool>
{
};

// Runs twice, with and without the serial field released, on a small set of widgets named like
// those of the window.
TEST_P(UiLockWidgets, LockAndUnlock)
{
    const bool serialFree = GetParam();
    set_password(QStringLiteral("pw"), QStringLiteral("pw"), serialFree);

    QWidget area;
    // Gives a widget its parent and the object name by which the lock picks its exceptions. The
    // area owns the widgets and deletes them with itself.
    auto named = [&area](QWidget *w, const char *name) {
        w->setParent(&area);
        w->setObjectName(QString::fromLatin1(name));
        return w;
    };
    QWidget *search = named(new QToolButton, "device_search_toolButton");
    QWidget *devices = named(new QComboBox, "device_select_comboBox");
    QWidget *cfg = named(new QComboBox, "cfg_comboBox");
    QWidget *folder = named(new QToolButton, "cfg_folder_toolButton");
    QWidget *serial = named(new QLineEdit, "Serial_lineEdit");
    QWidget *other = named(new QLineEdit, "volume_name_lineEdit");
    QWidget *button = named(new QPushButton, "some_pushButton");
    QWidget *reset = named(new QPushButton, "statistic_reset_pushButton");
    auto *menu = static_cast<QMenu *>(named(new QMenu, "menuOthers"));
    QAction *analyse = menu->addAction(QStringLiteral("Start MP Statistic"));
    analyse->setObjectName(QStringLiteral("actionMP_Analyse"));
    QAction *lockItem = menu->addAction(QStringLiteral("UI Lock"));
    lockItem->setObjectName(QStringLiteral("actionUI_Lock"));
    // Collected once, so that locking and unlocking work on the same widgets.
    const QList<QWidget *> widgets = area.findChildren<QWidget *>();

    lock->lock_widgets(widgets, true, &lockAction);
    EXPECT_TRUE(search->isEnabled());
    EXPECT_TRUE(devices->isEnabled());
    EXPECT_FALSE(cfg->isEnabled());
    EXPECT_FALSE(folder->isEnabled());
    EXPECT_FALSE(other->isEnabled());
    EXPECT_EQ(serial->isEnabled(), serialFree);
    EXPECT_TRUE(button->isEnabled()); // not a locked class
    EXPECT_FALSE(reset->isEnabled());  // but this one is locked by name
    EXPECT_FALSE(analyse->isEnabled());
    // The lock entry itself has to stay usable, or the operator could not unlock the window again.
    EXPECT_TRUE(lockItem->isEnabled());
    EXPECT_TRUE(lockAction.isChecked());
    // The text names what the next click does, so it changes with the state.
    EXPECT_EQ(lockAction.text(), QStringLiteral("UI Unlock"));

    lock->lock_widgets(widgets, false, &lockAction);
    // Everything was enabled before the lock, so everything must be enabled again after it.
    for (QWidget *w : widgets)
        EXPECT_TRUE(w->isEnabled()) << qPrintable(w->objectName());
    EXPECT_TRUE(analyse->isEnabled());
    EXPECT_FALSE(lockAction.isChecked());
    EXPECT_EQ(lockAction.text(), QStringLiteral("UI Lock"));
}

INSTANTIATE_TEST_SUITE_P(SerialField, UiLockWidgets, ::testing::Bool());

// What was off before the lock stays off after it, the exempt controls
// included: the window keeps its search button off during a run, the form
// keeps an action off for good. Locking twice (at start-up, then by hand)
// still turns on at the unlock what the first lock turned off.
TEST_F(UiLock, UnlockTurnsOnOnlyWhatTheLockTurnedOff)
{
    set_password(QStringLiteral("pw"), QStringLiteral("pw"));
    QWidget area;
    auto *search = new QToolButton(&area);
    search->setObjectName(QStringLiteral("device_search_toolButton"));
    auto *cfg = new QComboBox(&area);
    cfg->setObjectName(QStringLiteral("cfg_comboBox"));
    auto *folder = new QToolButton(&area);
    folder->setObjectName(QStringLiteral("cfg_folder_toolButton"));
    auto *menu = new QMenu(&area);
    menu->setObjectName(QStringLiteral("menuFile_Select"));
    QAction *flash = menu->addAction(QStringLiteral("Firmware Flash"));
    flash->setObjectName(QStringLiteral("actionView_fwflash"));
    // This action has no object name, so it matches no exception and is locked like an ordinary
    // entry.
    QAction *golden = menu->addAction(QStringLiteral("Firmware Golden"));
    // These three are off before the lock: an exempt control, a lockable one and a menu action.
    search->setEnabled(false);
    folder->setEnabled(false);
    flash->setEnabled(false);
    const QList<QWidget *> widgets = area.findChildren<QWidget *>();

    lock->lock_widgets(widgets, true, &lockAction);
    EXPECT_FALSE(search->isEnabled());
    EXPECT_FALSE(cfg->isEnabled());
    EXPECT_FALSE(golden->isEnabled());
    // At the second lock cfg and golden are already off. That must not be taken for their state
    // before locking, or the unlock would leave them off.
    lock->lock_widgets(widgets, true, &lockAction);
    // A single unlock undoes both locks.
    lock->lock_widgets(widgets, false, &lockAction);
    EXPECT_FALSE(search->isEnabled());
    EXPECT_FALSE(folder->isEnabled());
    EXPECT_FALSE(flash->isEnabled());
    EXPECT_TRUE(cfg->isEnabled());
    EXPECT_TRUE(golden->isEnabled());

    // An exempt control that is on stays on through a lock.
    search->setEnabled(true);
    lock->lock_widgets(widgets, true, &lockAction);
    EXPECT_TRUE(search->isEnabled());
}

// A lock file that cannot be parsed shows no keys; it must not be taken
// for an empty one and deleted with the password in it.
TEST(QIniFile, KeepsAFileItCouldNotRead)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.ini"));
    // A key line without an equals sign is a format error for QSettings, which then reports a
    // status other than NoError.
    const QByteArray content("[UI_LOCK]\nkey\n"); // a line cut short
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    {
        // The scope makes the destructor run before the file is read again, as that is when an
        // empty file would be deleted.
        QIni ini(path);
        ASSERT_NE(ini.status(), QSettings::NoError);
        EXPECT_TRUE(ini.allKeys().isEmpty());
    }
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), content);
}

TEST(QIniFile, RemovesItselfWhenEmpty)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("a.ini"));
    {
        // Each scope ends the life of one QIni object, and only then is the file written or
        // removed; the checks on the file stand between the scopes.
        QIni ini(path);
        ini.setValue(QStringLiteral("G/k"), 1);
        ini.setValue(QStringLiteral("H/k"), 2);
    }
    ASSERT_TRUE(QFile::exists(path));
    {
        QIni ini(path);
        // Group H is still there, so the file stays. Removing H further down empties it, and the
        // file goes.
        ini.remove(QStringLiteral("G"));
    }
    EXPECT_TRUE(QFile::exists(path));
    {
        QIni ini(path);
        ini.remove(QStringLiteral("H"));
    }
    EXPECT_FALSE(QFile::exists(path));
    {
        QIni ini(path); // reading a missing file creates nothing
        EXPECT_FALSE(ini.value(QStringLiteral("G/k")).isValid());
    }
    EXPECT_FALSE(QFile::exists(path));
}

// The unlock page runs modally. Closed without the password, the window
// stays locked and the lock action (unchecked by the click that opened the
// page) is checked again; with the password it unlocks.
TEST_F(UiLock, UnlockPageClosedKeepsTheLockActionChecked)
{
    set_password(QStringLiteral("pw"), QStringLiteral("pw"));
    lockAction.setChecked(false); // the operator's click
    sent.clear();
    // Closes the dialog from inside its modal loop; a direct call after show_unlock_page would
    // come too late.
    QTimer::singleShot(0, lock.get(), [this] { lock->reject(); });
    lock->show_unlock_page();
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(lockAction.isChecked());

    // The cancelled page checked the action again, so the operator's click is repeated for the
    // second round.
    lockAction.setChecked(false);
    // The right password also closes the dialog, which is what lets show_unlock_page return.
    QTimer::singleShot(0, lock.get(), [this] {
        child<QLineEdit>("password_lineEdit")->setText(QStringLiteral("pw"));
        child<QPushButton>("unlock_pushButton")->click();
    });
    lock->show_unlock_page();
    EXPECT_EQ(sent, std::vector<bool>{false});
    EXPECT_FALSE(lockAction.isChecked());
}

} // namespace
