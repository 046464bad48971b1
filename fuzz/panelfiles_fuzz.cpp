// Any bytes as the two small files the window's panels read at start: the
// statistics store (group MP_STATISTIC) and the UI lock file (group UI_LOCK:
// a salted hash of the password, or the earlier encrypted form), both INI
// files an operator can edit or a crash can leave half written.
//
// Statistics: the counts shown add up (modulo the wrap-around) or start
// from zero, are the store's numbers when those add up, the rate follows
// from them, and what one count writes reads back.
// UI lock: a read never removes a file that holds a password and says the
// same twice; a wrong password never unlocks and leaves the file as it was;
// a password in the earlier form (encrypted here as the earlier tool did)
// decrypts to itself, unlocks, and is stored again as a hash that unlocks.
#include "app/panels/analyse.h"
#include "app/panels/msgbox.h"
#include "app/panels/quilock.h"
#include "app/panels/uilockcipher.h"
#include "fuzz/fuzzhelp.h"
#include "tests/support/offscreenleaks.h"

#include <QAction>
#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

#include <openssl/evp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace
{

using fuzz::check;

QByteArray read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<none>");
}

void write_all(const QString &path, const QByteArray &bytes)
{
    QFile::remove(path);
    QFile f(path);
    check(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size(), "cannot write a scratch file");
}

// A count as the store's text says it: plain decimal digits below 2^32.
std::optional<std::uint32_t> plain_count(const QVariant &v)
{
    const QString text = v.toString();
    if (!v.isValid() || text.isEmpty() || text.size() > 10)
        return std::nullopt;
    std::uint64_t n = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        n = n * 10 + std::uint64_t(c.unicode() - '0');
    }
    if (n > 0xFFFFFFFFu)
        return std::nullopt;
    return std::uint32_t(n);
}

void statistics(const QString &file, const QByteArray &text)
{
    write_all(file, text);
    std::optional<std::uint32_t> t, p, f;
    {
        QSettings plain(file, QSettings::IniFormat);
        t = plain_count(plain.value(QStringLiteral("MP_STATISTIC/Total")));
        p = plain_count(plain.value(QStringLiteral("MP_STATISTIC/Pass")));
        f = plain_count(plain.value(QStringLiteral("MP_STATISTIC/Fail")));
    }
    analyse panel(nullptr, file);
    const std::uint32_t total = panel.total(), pass = panel.passed(), fail = panel.failed();
    check(std::uint32_t(pass + fail) == total, "counts shown that do not add up");
    check(std::isfinite(panel.pass_rate()) &&
              panel.pass_rate() == (total ? float(pass) / float(total) : 0.0f),
          "a pass rate that does not follow from the counts");
    if (t && p && f && std::uint32_t(*p + *f) == *t)
        check(total == *t && pass == *p && fail == *f, "counts that add up were not taken");
    else
        check(total == 0 && pass == 0 && fail == 0, "counts that do not add up were taken");
    panel.update_MPtable_result(true);
    analyse again(nullptr, file);
    check(again.total() == panel.total() && again.passed() == panel.passed() && again.failed() == panel.failed(),
          "the counts written do not read back");
}

// The earlier form as the earlier tool wrote it: AES-256-CBC with the
// digests of the two fixed texts as key and IV, ISO/IEC 7816-4 padding,
// lower-case hex.
QByteArray encrypt_earlier(const QByteArray &plain)
{
    const uilock::CipherTexts texts = uilock::CipherTexts::builtin();
    const QByteArray key = QCryptographicHash::hash(texts.key.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray iv = QCryptographicHash::hash(texts.iv.toUtf8(), QCryptographicHash::Md5);
    QByteArray padded = plain + char(0x80);
    while (padded.size() % 16 != 0)
        padded += char(0);
    QByteArray out(padded.size(), '\0');
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    const bool ok = ctx &&
                    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr,
                                       reinterpret_cast<const unsigned char *>(key.constData()),
                                       reinterpret_cast<const unsigned char *>(iv.constData())) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                                      reinterpret_cast<const unsigned char *>(padded.constData()),
                                      padded.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    check(ok && n == padded.size(), "cannot encrypt in the earlier form");
    return out.toHex();
}

struct Lock {
    QAction lockAction{QStringLiteral("UI Lock")};
    QAction passwordAction{QStringLiteral("Edit UI Lock Password")};
    std::unique_ptr<QUilock> dialog;
    bool unlocked = false;

    explicit Lock(const QString &file)
    {
        lockAction.setCheckable(true);
        dialog = std::make_unique<QUilock>(&lockAction, &passwordAction, file);
        dialog->setHashIterations(1);
        QObject::connect(dialog.get(), &QUilock::send_UI_lock, [this](bool on) { unlocked = unlocked || !on; });
    }
    void unlock(const QString &password)
    {
        dialog->prepare_unlock_page();
        dialog->findChild<QLineEdit *>(QStringLiteral("password_lineEdit"))->setText(password);
        dialog->findChild<QPushButton *>(QStringLiteral("unlock_pushButton"))->click();
    }
};

void ui_lock(const QString &file, const QByteArray &text)
{
    write_all(file, text);
    {
        Lock lock(file);
        const bool has = lock.dialog->has_password();
        check(lock.dialog->has_password() == has, "a second read of the lock file says otherwise");
        check(has || !QFile::exists(file) || !QSettings(file, QSettings::IniFormat).contains(QStringLiteral("UI_LOCK/key")),
              "a password in the lock file not seen");
        check(!has || QFile::exists(file), "a lock file with a password removed by a read");
        // Large iteration counts cost seconds a try; the wrong password is
        // tried where the file asks for few.
        const QVariant iterations = QSettings(file, QSettings::IniFormat).value(QStringLiteral("UI_LOCK/iterations"));
        if (has && (!iterations.isValid() || iterations.toString().size() <= 3)) {
            const QByteArray before = read_all(file);
            lock.unlock(QStringLiteral("not the password"));
            check(!lock.unlocked, "a wrong password unlocked");
            check(read_all(file) == before, "a failed unlock changed the lock file");
        }
    }

    // The earlier form: the input's printable bytes as the password.
    QByteArray password;
    for (const char c : text)
        if (c >= 0x21 && c <= 0x7E && password.size() < 40)
            password += c;
    if (password.isEmpty())
        return;
    const QByteArray hex = encrypt_earlier(password);
    QByteArray plain("untouched");
    check(uilock::decrypt_stored(hex, uilock::CipherTexts::builtin(), &plain) && plain == password,
          "the earlier form does not decrypt to its password");
    QByteArray refused("untouched");
    if (!uilock::decrypt_stored(text, uilock::CipherTexts::builtin(), &refused))
        check(refused == "untouched", "a refused key left a partial result");
    else
        check(!refused.contains('\0') && refused.size() < text.size(), "a decrypted key longer than its text");
    write_all(file, "[UI_LOCK]\nkey=" + hex + "\n");
    {
        Lock lock(file);
        lock.unlock(QString::fromLatin1(password));
        check(lock.unlocked, "the earlier form's password does not unlock");
    }
    QSettings stored(file, QSettings::IniFormat);
    check(stored.contains(QStringLiteral("UI_LOCK/salt")) && stored.contains(QStringLiteral("UI_LOCK/iterations")),
          "the earlier form not stored again as a hash");
    Lock lock(file);
    lock.unlock(QString::fromLatin1(password));
    check(lock.unlocked, "the password stored again does not unlock");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "panelfiles_fuzz";
    static char *argv[] = {name, nullptr};
    static QApplication app(argc, argv);
    panels::set_msgbox_hook([](panels::MsgKind, const QString &) {});
    const QString dir = QString::fromStdString(fuzz::scratch_path("-files", true));
    QDir().mkpath(dir);
    std::atexit([] { QDir(QString::fromStdString(fuzz::scratch_path("-files", true))).removeRecursively(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const QString dir = QString::fromStdString(fuzz::scratch_path("-files", true));
    // The statistics store up to the first form feed, the lock file after it.
    const QByteArray all(reinterpret_cast<const char *>(data), int(size));
    const int split = all.indexOf('\f');
    statistics(dir + QStringLiteral("/APP_NAME.ini"), split < 0 ? all : all.left(split));
    ui_lock(dir + QStringLiteral("/lock.ini"), split < 0 ? QByteArray() : all.mid(split + 1));
    return 0;
}
