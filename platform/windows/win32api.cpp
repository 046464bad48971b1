/*
 * Turns typed requests into transactions and their text answers back into typed results. Each
 * helper builds a Call, hands it to the virtual transact() and reads named fields or the error
 * from the Answer. The text form has two sides that must agree: quote() and fields_text() write
 * it, tokens() and split_field() read it. Since Call::text() serves as a lookup key, a changed
 * name, argument order or number format stops recorded lines from matching. The helpers keep no
 * state between calls.
 */
#include "platform/windows/win32api.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace platform::windows
{

namespace
{

// A value as one token: as it is when it holds no blank, quote or control
// character, else quoted with backslash escapes.
std::string quote(const std::string &v)
{
    // An empty value is quoted. A backslash alone does not force quotes, as tokens() treats it as
    // an escape just inside them: C:\a stays as it is, while C:\a b becomes "C:\\a b".
    bool plain = !v.empty() && v[0] != '"';
    for (unsigned char c : v)
        plain = plain && c > ' ' && c != 0x7f && c != '"';
    if (plain)
        return v;
    std::string out = "\"";
    // unsigned char keeps UTF-8 bytes of 0x80 and up out of the control range; as negative values
    // they would be escaped and index digits[] below zero.
    for (unsigned char c : v) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < ' ' || c == 0x7f) {
            static const char digits[] = "0123456789abcdef";
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Splits a line into tokens; a quoted token is unescaped. False for an
// unterminated quote or a bad escape.
bool tokens(const std::string &line, std::vector<std::string> *out)
{
    std::size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        std::string t;
        // name="quoted value" or a bare token
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
            // Quotes may open in the middle of a token and are dropped: label="a b" yields the
            // token label=a b.
            if (line[i] != '"') {
                t += line[i++];
                continue;
            }
            ++i;
            for (;;) {
                if (i >= line.size())
                    return false;
                const char c = line[i++];
                if (c == '"')
                    break;
                if (c != '\\') {
                    t += c;
                    continue;
                }
                if (i >= line.size())
                    return false;
                const char e = line[i++];
                if (e == 'x') {
                    if (i + 2 > line.size() || hex_digit(line[i]) < 0 || hex_digit(line[i + 1]) < 0)
                        return false;
                    t += char(hex_digit(line[i]) * 16 + hex_digit(line[i + 1]));
                    i += 2;
                } else {
                    t += e;
                }
            }
        }
        out->push_back(t);
    }
    return true;
}

bool split_field(const std::string &token, Field *f)
{
    // The first = splits, so a value may hold more of them: a=b=c gives a and b=c. An empty name
    // is refused, an empty value is not.
    const std::size_t eq = token.find('=');
    if (eq == std::string::npos || eq == 0)
        return false;
    f->name = token.substr(0, eq);
    f->value = token.substr(eq + 1);
    return true;
}

std::string fields_text(const std::vector<Field> &fields)
{
    std::string out;
    for (const Field &f : fields)
        out += " " + f.name + "=" + quote(f.value);
    return out;
}

} // namespace

std::string to_hex(const std::uint8_t *data, std::size_t length)
{
    // Lower case matters, as the hex becomes part of a call's text: in=0A and in=0a are different
    // keys, though from_hex() reads both.
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool from_hex(const std::string &text, Bytes *out)
{
    out->clear();
    if (text.size() % 2)
        return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(std::uint8_t(hi * 16 + lo));
    }
    return true;
}

std::string Call::arg(const std::string &n) const
{
    for (const Field &f : args)
        if (f.name == n)
            return f.value;
    return {};
}

std::string Call::text() const
{
    return name + fields_text(args);
}

std::string Answer::value(const std::string &n) const
{
    for (const Field &f : fields)
        if (f.name == n)
            return f.value;
    return {};
}

std::vector<std::string> Answer::values(const std::string &n) const
{
    std::vector<std::string> out;
    for (const Field &f : fields)
        if (f.name == n)
            out.push_back(f.value);
    return out;
}

std::uint64_t Answer::number(const std::string &n) const
{
    // strtoull stops at the first character that is no digit, so 12x gives 12 and an empty value
    // gives 0.
    return std::strtoull(value(n).c_str(), nullptr, 10);
}

Bytes Answer::bytes(const std::string &n) const
{
    Bytes b;
    // from_hex() leaves the bytes read before a bad digit: 0aZZ fails with 0x0a already stored, so
    // they are dropped here.
    if (!from_hex(value(n), &b))
        b.clear();
    return b;
}

std::string Answer::text() const
{
    return "error=" + std::to_string(error) + fields_text(fields);
}

std::string transaction_line(const Call &call, const Answer &answer)
{
    return call.text() + " -> " + answer.text();
}

bool parse_transaction(const std::string &line, Call *call, Answer *answer)
{
    std::vector<std::string> t;
    // The line is split before *call and *answer are reset, so one that does not split leaves them
    // alone; a bad field further on leaves them partly filled.
    if (!tokens(line, &t) || t.empty())
        return false;
    *call = Call(t[0]);
    *answer = Answer();
    std::size_t i = 1;
    for (; i < t.size() && t[i] != "->"; ++i) {
        Field f;
        if (!split_field(t[i], &f))
            return false;
        call->args.push_back(f);
    }
    // No -> was found. With one and nothing after it, the line is valid and means error 0 without
    // fields.
    if (i == t.size())
        return false;
    for (++i; i < t.size(); ++i) {
        Field f;
        if (!split_field(t[i], &f))
            return false;
        if (f.name == "error")
            answer->error = std::uint32_t(std::strtoul(f.value.c_str(), nullptr, 10));
        else
            answer->fields.push_back(f);
    }
    return true;
}

Handle Win32Api::createFile(const std::string &path, std::uint32_t access, std::uint32_t share,
                            std::uint32_t *error)
{
    const Answer a =
        transact(Call("CreateFileW").arg("path", path).arg("access", access).arg("share", share));
    *error = a.error;
    if (a.error != 0)
        return kNoHandle;
    return Handle(std::strtoll(a.value("handle").c_str(), nullptr, 10));
}

std::uint32_t Win32Api::closeHandle(Handle handle)
{
    // to_string() keeps the sign: kNoHandle is written as -1, where the unsigned overload of arg()
    // would make it 18446744073709551615.
    return transact(Call("CloseHandle").arg("handle", std::to_string(handle))).error;
}

std::uint32_t Win32Api::ioctl(Handle handle, std::uint32_t code, const Bytes &in, std::size_t outSize,
                              Bytes *out, DataBuffer *data)
{
    char codeText[16];
    // Eight digits with leading zeros give each code one spelling: 0x1234 becomes 00001234.
    std::snprintf(codeText, sizeof codeText, "%08x", unsigned(code));
    Call c("DeviceIoControl");
    c.arg("handle", std::to_string(handle)).arg("code", codeText).hex("in", in).arg("outSize", outSize);
    if (data) {
        // Outgoing bytes belong to the key, so a replay tells two writes apart. For incoming data
        // just the length goes in, as the bytes are not known yet.
        if (data->toDevice)
            c.arg("dataOut", to_hex(data->data, data->length));
        else
            c.arg("dataIn", data->length);
        // The pointer stays out of args, since an address differs from run to run and would spoil
        // the key.
        c.buffer = data->data;
        c.bufferLength = data->length;
    }
    const Answer a = transact(c);
    *out = a.bytes("out");
    // The answer is cut to the caller's size, on an error too: 64 bytes for an outSize of 36 leave
    // 36, and a shorter answer stays short.
    if (out->size() > outSize)
        out->resize(outSize);
    if (data && !data->toDevice) {
        const Bytes moved = a.bytes("data");
        // A failed call or an answer without data copies nothing. The copy stops at the shorter of
        // both lengths, so 4096 bytes for a 512-byte buffer write 512.
        if (a.error == 0 && !a.value("data").empty())
            std::copy(moved.begin(), moved.begin() + std::min(moved.size(), data->length), data->data);
    }
    return a.error;
}

std::vector<InterfaceEntry> Win32Api::classInterfaces(const std::string &classGuid)
{
    const Answer a = transact(Call("ClassInterfaces").arg("class", classGuid));
    const auto paths = a.values("path"), ids = a.values("instance");
    std::vector<InterfaceEntry> out;
    // The n-th path belongs to the n-th instance, so an answer must repeat both in step. A surplus
    // on either side is dropped: two paths and one instance give one entry.
    for (std::size_t i = 0; i < paths.size() && i < ids.size(); ++i)
        out.push_back({paths[i], ids[i]});
    return out;
}

std::vector<DeviceEntry> Win32Api::presentDevices()
{
    const Answer a = transact(Call("PresentDevices"));
    const auto ids = a.values("instance"), keys = a.values("driver"), texts = a.values("description");
    std::vector<DeviceEntry> out;
    // Three fields are matched by position here, so a device without a description still needs an
    // empty one, or later devices get the wrong text.
    for (std::size_t i = 0; i < ids.size() && i < keys.size() && i < texts.size(); ++i)
        out.push_back({ids[i], keys[i], texts[i]});
    return out;
}

std::vector<std::string> Win32Api::interfaceDevices()
{
    return transact(Call("InterfaceDevices")).values("instance");
}

std::vector<std::string> Win32Api::children(const std::string &instanceId)
{
    return transact(Call("Children").arg("instance", instanceId)).values("child");
}

std::string Win32Api::parent(const std::string &instanceId)
{
    const Answer a = transact(Call("CM_Get_Parent").arg("instance", instanceId));
    // An error discards the answer's fields, so the caller sees the same empty string for no
    // parent and for a failed call.
    return a.error ? std::string() : a.value("parent");
}

bool Win32Api::deviceProperty(const std::string &instanceId, const std::string &property, std::string *value)
{
    const Answer a = transact(Call("DeviceProperty").arg("instance", instanceId).arg("property", property));
    *value = a.value("value");
    return a.error == 0;
}

std::vector<std::string> Win32Api::volumeNames()
{
    return transact(Call("FindVolumes")).values("volume");
}

std::vector<std::string> Win32Api::volumePathNames(const std::string &volumeName)
{
    return transact(Call("GetVolumePathNamesForVolumeNameW").arg("volume", volumeName)).values("path");
}

std::uint32_t Win32Api::volumeInformation(const std::string &root, VolumeFacts *facts)
{
    const Answer a = transact(Call("GetVolumeInformationW").arg("root", root));
    // The facts are overwritten even when the call fails; fields absent from the answer become
    // empty or 0, so check the returned error first.
    facts->label = a.value("label");
    facts->fileSystem = a.value("fs");
    facts->flags = std::uint32_t(a.number("flags"));
    return a.error;
}

std::uint32_t Win32Api::setVolumeLabel(const std::string &root, const std::string &label)
{
    return transact(Call("SetVolumeLabelW").arg("root", root).arg("label", label)).error;
}

std::string Win32Api::windowsFolder()
{
    return transact(Call("GetWindowsDirectoryW")).value("path");
}

std::string Win32Api::volumePathName(const std::string &path)
{
    const Answer a = transact(Call("GetVolumePathNameW").arg("path", path));
    return a.error ? std::string() : a.value("mountPoint");
}

std::string Win32Api::volumeNameForMountPoint(const std::string &mountPoint)
{
    const Answer a = transact(Call("GetVolumeNameForVolumeMountPointW").arg("mountPoint", mountPoint));
    return a.error ? std::string() : a.value("volume");
}

std::uint32_t Win32Api::pageFiles(std::vector<std::string> *files)
{
    const Answer a = transact(Call("ExistingPageFiles"));
    *files = a.values("file");
    return a.error;
}

std::uint32_t Win32Api::flushVolume(const std::string &drive)
{
    return transact(Call("FlushVolume").arg("drive", drive)).error;
}

std::uint32_t Win32Api::dismountVolume(const std::string &drive)
{
    return transact(Call("DismountVolume").arg("drive", drive)).error;
}

Handle Win32Api::registerNotification(std::intptr_t window, const std::string &classGuid,
                                      std::uint32_t *error)
{
    Call c("RegisterDeviceNotificationW");
    c.arg("class", classGuid);
    // The window travels beside the text, as its handle changes between runs; a recorded
    // registration is found by its class.
    c.window = window;
    const Answer a = transact(c);
    *error = a.error;
    return a.error ? kNoHandle : Handle(std::strtoll(a.value("handle").c_str(), nullptr, 10));
}

std::uint32_t Win32Api::unregisterNotification(Handle notification)
{
    return transact(Call("UnregisterDeviceNotification").arg("handle", std::to_string(notification))).error;
}

ProcessResult Win32Api::runProcess(const std::string &program, const std::vector<std::string> &args,
                                   const std::string &input, std::chrono::milliseconds timeout)
{
    Call c("RunProcess");
    c.arg("program", program);
    // Each argument gets its own field, so its borders and order survive: a and b c become arg=a
    // arg="b c".
    for (const std::string &a : args)
        c.arg("arg", a);
    c.arg("input", input).arg("timeoutMs", std::uint64_t(timeout.count()));
    const Answer a = transact(c);
    ProcessResult r;
    r.started = a.value("started") == "1";
    r.timedOut = a.value("timedOut") == "1";
    r.exitCode = int(std::strtol(a.value("exitCode").c_str(), nullptr, 10));
    r.output = a.value("output");
    return r;
}

std::wstring widen(const std::string &utf8)
{
    if (utf8.empty())
        return {};
    // The first call measures, the second fills. With an explicit length no terminator is counted
    // and embedded nulls survive; a length of 0 would make the function fail, hence the early
    // return above.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring out(std::size_t(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), &out[0], n);
    return out;
}

std::string narrow(const std::wstring &wide)
{
    if (wide.empty())
        return {};
    // Measured first as in widen(), because one UTF-16 unit can need up to three bytes and
    // wide.size() would be too small.
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(n > 0 ? n : 0), '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), &out[0], n, nullptr, nullptr);
    return out;
}

} // namespace platform::windows
