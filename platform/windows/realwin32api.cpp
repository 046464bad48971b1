/*
 * Carries out named calls on Windows and returns their results as text fields. The dispatcher
 * picks a helper by the call's name; the helper parses the text arguments, runs one or more system
 * functions and fills an Answer, with handles written as decimal numbers and byte blocks as hex.
 * Handles opened for a caller stay open until a later call closes them, while those a helper opens
 * for itself are closed before it returns. An optional wrapper passes calls through to the real
 * executor and appends each call with its answer to a file.
 */
#include "platform/windows/realwin32api.h"

#include "common/fileio.h"
#include "platform/processrunner.h"

#include <windows.h>
// After windows.h.
#include <cfgmgr32.h>
#include <dbt.h>
#include <devpropdef.h>
#include <ntddscsi.h>
#include <setupapi.h>
#include <winioctl.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform::windows
{

namespace
{

// A zero code is replaced by ERROR_GEN_FAILURE, so a failure that left no last error cannot be
// taken for success.
Answer failed(DWORD error)
{
    Answer a;
    a.error = error ? std::uint32_t(error) : std::uint32_t(ERROR_GEN_FAILURE);
    return a;
}

// Text that does not start with a number gives 0. unsigned long has 32 bits on Windows, enough for
// an access mask such as 0xC0000000, written as 3221225472.
std::uint32_t number_arg(const Call &c, const char *name)
{
    return std::uint32_t(std::strtoul(c.arg(name).c_str(), nullptr, 10));
}

// Reverse of handle_text. Both sides use a signed number of pointer width, so INVALID_HANDLE_VALUE
// travels as -1 and comes back unchanged.
HANDLE handle_arg(const Call &c)
{
    return reinterpret_cast<HANDLE>(std::intptr_t(std::strtoll(c.arg("handle").c_str(), nullptr, 10)));
}

std::string handle_text(const void *h)
{
    return std::to_string(reinterpret_cast<std::intptr_t>(h));
}

// "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}".
bool guid_from_text(const std::string &t, GUID *g)
{
    unsigned long d1 = 0;
    unsigned d2 = 0, d3 = 0, b[8] = {};
    // All eleven numbers must convert. sscanf ignores whatever follows the last one, so the length
    // test (36 characters and two braces) is what turns away longer text.
    if (t.size() != 38 || std::sscanf(t.c_str(), "{%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3,
                                      &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7]) != 11)
        return false;
    g->Data1 = d1;
    g->Data2 = WORD(d2);
    g->Data3 = WORD(d3);
    for (int i = 0; i < 8; ++i)
        g->Data4[i] = BYTE(b[i]);
    return true;
}

// Empty when the id cannot be read. present_devices then leaves the device out, while
// class_interfaces still lists its paths, with an empty instance.
std::string instance_id(HDEVINFO set, SP_DEVINFO_DATA *info)
{
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (!SetupDiGetDeviceInstanceIdW(set, info, id, MAX_DEVICE_ID_LEN, nullptr))
        return {};
    return narrow(id);
}

std::string registry_text(HDEVINFO set, SP_DEVINFO_DATA *info, DWORD property)
{
    wchar_t text[512] = {};
    // The size is given in bytes and holds back one wchar_t, so the zeroed end of the buffer
    // terminates the text in any case. A missing property, or one that does not fit, reads as
    // empty.
    if (!SetupDiGetDeviceRegistryPropertyW(set, info, property, nullptr, reinterpret_cast<BYTE *>(text),
                                           sizeof text - sizeof(wchar_t), nullptr))
        return {};
    return narrow(text);
}

std::string interface_path(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *iface)
{
    DWORD size = 0;
    // This call only asks for the size and is expected to fail for want of a buffer, so its result
    // is ignored and the size is checked instead.
    SetupDiGetDeviceInterfaceDetailW(set, iface, nullptr, 0, &size, nullptr);
    if (size < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
        return {};
    std::vector<std::uint8_t> buf(size);
    auto *detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W *>(buf.data());
    // cbSize is the size of the fixed structure, not of the buffer with the path behind it;
    // Windows refuses the call otherwise.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, iface, detail, size, nullptr, nullptr))
        return {};
    return narrow(detail->DevicePath);
}

// Walks the devices and, inside each, its interfaces of the class, so that every path can be
// paired with the id of its device. The fields alternate path, instance; a device with two
// interfaces repeats its id.
Answer class_interfaces(const Call &c)
{
    GUID g;
    if (!guid_from_text(c.arg("class"), &g))
        return failed(ERROR_INVALID_PARAMETER);
    HDEVINFO set = SetupDiGetClassDevsW(&g, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE)
        return failed(GetLastError());
    Answer a;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        const std::string id = instance_id(set, &info);
        SP_DEVICE_INTERFACE_DATA iface{};
        iface.cbSize = sizeof iface;
        for (DWORD m = 0; SetupDiEnumDeviceInterfaces(set, &info, &g, m, &iface); ++m) {
            const std::string path = interface_path(set, &iface);
            if (!path.empty())
                a.add("path", path).add("instance", id);
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return a;
}

// Each device opens with its instance field, and driver and description follow it in the full
// listing. A device without an id is skipped whole, since its other fields would seem to belong to
// the device before it.
Answer present_devices(bool interfacesOnly)
{
    const DWORD flags = DIGCF_ALLCLASSES | DIGCF_PRESENT | (interfacesOnly ? DIGCF_DEVICEINTERFACE : 0);
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE)
        return failed(GetLastError());
    Answer a;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        const std::string id = instance_id(set, &info);
        if (id.empty())
            continue;
        a.add("instance", id);
        if (!interfacesOnly)
            a.add("driver", registry_text(set, &info, SPDRP_DRIVER))
                .add("description", registry_text(set, &info, SPDRP_DEVICEDESC));
    }
    SetupDiDestroyDeviceInfoList(set);
    return a;
}

bool locate(const std::string &id, DEVINST *node)
{
    // CM_Locate_DevNodeW takes a writable string, hence the local copy. The NORMAL flag finds only
    // devices that are present now, and an empty id gives the root of the device tree.
    std::wstring w = widen(id);
    return CM_Locate_DevNodeW(node, &w[0], CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS;
}

std::string node_id(DEVINST node)
{
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
        return {};
    return narrow(id);
}

Answer child_nodes(const Call &c)
{
    DEVINST node = 0, child = 0;
    if (!locate(c.arg("instance"), &node))
        return failed(ERROR_FILE_NOT_FOUND);
    Answer a;
    // Having no children is a valid, empty answer; only an instance that cannot be located is an
    // error.
    if (CM_Get_Child(&child, node, 0) != CR_SUCCESS)
        return a;
    // Lists direct children only. The same variable is input and output, so each round moves on to
    // the next sibling; a caller that wants deeper levels has to ask again for each child.
    do
        a.add("child", node_id(child));
    while (CM_Get_Sibling(&child, child, 0) == CR_SUCCESS);
    return a;
}

Answer parent_node(const Call &c)
{
    DEVINST node = 0, up = 0;
    if (!locate(c.arg("instance"), &node) || CM_Get_Parent(&up, node, 0) != CR_SUCCESS)
        return failed(ERROR_FILE_NOT_FOUND);
    return Answer().add("parent", node_id(up));
}

// The keys of the node properties read (devpkey.h's values).
const DEVPROPKEY kLastArrivalDate = {
    {0x83da6326, 0x97a6, 0x4088, {0x94, 0x53, 0xa1, 0x92, 0x3f, 0x57, 0x3b, 0x29}}, 102};
const DEVPROPKEY kDeviceAddress = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 30};

Answer device_property(const Call &c)
{
    DEVINST node = 0;
    if (!locate(c.arg("instance"), &node))
        return failed(ERROR_FILE_NOT_FOUND);
    const std::string name = c.arg("property");
    // The node number is already known from locating the device, so this name is answered before a
    // property key is needed.
    if (name == "devnode")
        return Answer().add("value", std::uint64_t(node));
    DEVPROPTYPE type = 0;
    std::uint8_t buf[16] = {};
    ULONG size = sizeof buf;
    const DEVPROPKEY *key = name == "arrival"   ? &kLastArrivalDate
                            : name == "address" ? &kDeviceAddress
                                                : nullptr;
    if (!key)
        return failed(ERROR_INVALID_PARAMETER);
    if (CM_Get_DevNode_PropertyW(node, key, &type, buf, &size, 0) != CR_SUCCESS)
        return failed(ERROR_NOT_FOUND);
    // The arrival time is a 64-bit FILETIME. Sixteen zero-padded hex digits give a fixed width, so
    // comparing two of these texts also orders the arrivals by time.
    if (name == "arrival") {
        std::uint64_t t = 0;
        std::memcpy(&t, buf, sizeof t);
        char text[20];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(t));
        return Answer().add("value", text);
    }
    std::uint32_t v = 0;
    std::memcpy(&v, buf, sizeof v);
    return Answer().add("value", v);
}

Answer create_file(const Call &c)
{
    // OPEN_EXISTING never creates a file. The handle is opened without the overlapped flag, which
    // the null overlapped pointer in device_io_control relies on: each request finishes before
    // that call returns.
    HANDLE h = CreateFileW(widen(c.arg("path")).c_str(), number_arg(c, "access"), number_arg(c, "share"),
                           nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return failed(GetLastError());
    return Answer().add("handle", handle_text(h));
}

Answer device_io_control(const Call &c)
{
    Bytes in, out(std::size_t(number_arg(c, "outSize")));
    if (!from_hex(c.arg("in"), &in))
        return failed(ERROR_INVALID_PARAMETER);
    // The control code is read as hex, unlike the decimal sizes and masks that go through
    // number_arg.
    const DWORD code = DWORD(std::strtoul(c.arg("code").c_str(), nullptr, 16));
    const bool direct = code == IOCTL_SCSI_PASS_THROUGH_DIRECT && c.buffer;
    if (direct) {
        // The block names the live buffer; the text of the call holds zero there.
        if (in.size() < sizeof(SCSI_PASS_THROUGH_DIRECT))
            return failed(ERROR_INVALID_PARAMETER);
        void *p = c.buffer;
        // Copied byte by byte at the member's offset, because the vector holds plain bytes and the
        // pointer's width depends on the build. The size check above keeps the write inside the
        // block.
        std::memcpy(in.data() + offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), &p, sizeof p);
    }
    DWORD returned = 0;
    const BOOL ok =
        DeviceIoControl(handle_arg(c), code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                        out.empty() ? nullptr : out.data(), DWORD(out.size()), &returned, nullptr);
    // Taken at once, before a later system call can replace the last error.
    const DWORD error = ok ? 0 : GetLastError();
    // Keeps only the bytes the driver returned: with outSize 1024 and 36 returned, 36 remain. A
    // failed call gives none.
    out.resize(ok ? returned : 0);
    // The driver hands the block back with the buffer's address in it. Zeroing it keeps a value
    // that changes from run to run out of the answer.
    if (direct && out.size() >= sizeof(SCSI_PASS_THROUGH_DIRECT))
        std::memset(out.data() + offsetof(SCSI_PASS_THROUGH_DIRECT, DataBuffer), 0, sizeof(void *));
    Answer a;
    a.error = error;
    a.add("out", to_hex(out));
    // The live buffer is reported only if the call names dataIn and the request succeeded. Its
    // full length is sent, whatever count the driver returned for the block.
    if (c.buffer && !c.arg("dataIn").empty() && ok)
        a.add("data", to_hex(c.buffer, c.bufferLength));
    return a;
}

Answer find_volumes()
{
    wchar_t name[MAX_PATH + 1] = {};
    HANDLE find = FindFirstVolumeW(name, MAX_PATH);
    if (find == INVALID_HANDLE_VALUE)
        return failed(GetLastError());
    Answer a;
    // FindFirstVolumeW has already delivered the first name, so it is added before the next one is
    // asked for.
    do
        a.add("volume", narrow(name));
    while (FindNextVolumeW(find, name, MAX_PATH));
    FindVolumeClose(find);
    return a;
}

Answer volume_path_names(const Call &c)
{
    std::vector<wchar_t> buf(1024);
    DWORD needed = 0;
    const std::wstring volume = widen(c.arg("volume"));
    if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), buf.data(), DWORD(buf.size()), &needed)) {
        // ERROR_MORE_DATA means that the list is longer than 1024 characters and that needed holds
        // its length; the second attempt uses that size. Any other error is final.
        if (GetLastError() != ERROR_MORE_DATA)
            return failed(GetLastError());
        buf.assign(needed + 1, L'\0');
        if (!GetVolumePathNamesForVolumeNameW(volume.c_str(), buf.data(), DWORD(buf.size()), &needed))
            return failed(GetLastError());
    }
    Answer a;
    for (const wchar_t *p = buf.data(); *p; p += std::wcslen(p) + 1)
        a.add("path", narrow(p));
    return a;
}

Answer volume_information(const Call &c)
{
    wchar_t label[MAX_PATH + 1] = {}, fs[MAX_PATH + 1] = {};
    DWORD serial = 0, maxLength = 0, flags = 0;
    if (!GetVolumeInformationW(widen(c.arg("root")).c_str(), label, MAX_PATH, &serial, &maxLength, &flags, fs,
                               MAX_PATH))
        return failed(GetLastError());
    return Answer().add("label", narrow(label)).add("fs", narrow(fs)).add("flags", std::uint64_t(flags));
}

Answer text_answer(const char *field, const std::wstring &text, bool ok)
{
    if (!ok)
        return failed(GetLastError());
    return Answer().add(field, narrow(text.c_str()));
}

Answer page_files()
{
    const wchar_t *key = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
    DWORD size = 0;
    LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ExistingPageFiles", RRF_RT_REG_MULTI_SZ, nullptr,
                              nullptr, &size);
    // Registry functions return their error code directly and do not set the last error.
    if (rc != ERROR_SUCCESS)
        return failed(DWORD(rc));
    // The size is in bytes. For 20 bytes the buffer gets 12 characters, of which 11 (22 bytes) are
    // offered to the second call; the last one stays zero, so the walk below finds its end.
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 2, L'\0');
    size = DWORD((buf.size() - 1) * sizeof(wchar_t));
    rc = RegGetValueW(HKEY_LOCAL_MACHINE, key, L"ExistingPageFiles", RRF_RT_REG_MULTI_SZ, nullptr, buf.data(),
                      &size);
    if (rc != ERROR_SUCCESS)
        return failed(DWORD(rc));
    Answer a;
    for (const wchar_t *p = buf.data(); *p; p += std::wcslen(p) + 1)
        a.add("file", narrow(p));
    return a;
}

Answer register_notification(const Call &c)
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    if (!guid_from_text(c.arg("class"), &filter.dbcc_classguid))
        return failed(ERROR_INVALID_PARAMETER);
    // The messages go to the window named in the call, so that window must exist by now. The
    // handle returned is what UnregisterDeviceNotification needs later.
    HDEVNOTIFY h =
        RegisterDeviceNotificationW(reinterpret_cast<HWND>(c.window), &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (!h)
        return failed(GetLastError());
    return Answer().add("handle", handle_text(h));
}

// Opens the volume of a drive ("E:") for writing.
HANDLE open_volume(const Call &c)
{
    const std::string drive = c.arg("drive");
    // Only the two-character form is accepted: with a trailing backslash the path would name the
    // root folder and not the volume. The last error is set by hand because flush_volume reads it
    // for every failure to open.
    if (drive.size() != 2 || drive[1] != ':') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return CreateFileW(widen("\\\\.\\" + drive).c_str(), GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

Answer flush_volume(const Call &c, bool dismount)
{
    HANDLE v = open_volume(c);
    if (v == INVALID_HANDLE_VALUE)
        return failed(GetLastError());
    DWORD returned = 0;
    BOOL ok = FlushFileBuffers(v);
    // The lock is refused while others have files open on the volume, and the dismount is then not
    // tried. The first step that fails ends the chain and leaves its error as the last one.
    if (ok && dismount)
        ok = DeviceIoControl(v, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr) &&
             DeviceIoControl(v, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr);
    // Saved before CloseHandle, which could overwrite it.
    const DWORD error = ok ? 0 : GetLastError();
    CloseHandle(v); // also unlocks
    return ok ? Answer() : failed(error);
}

Answer run_process(const Call &c)
{
    std::vector<std::string> args;
    // Arguments come as repeated fields named arg and keep their order; the other fields of the
    // call are read by name.
    for (const Field &f : c.args)
        if (f.name == "arg")
            args.push_back(f.value);
    const ProcessResult r = ProcessRunner::run(c.arg("program"), args, c.arg("input"),
                                               std::chrono::milliseconds(number_arg(c, "timeoutMs")));
    // A program that did not start or ran out of time is described by these fields and not by an
    // error code, so a caller has to check started and timedOut before trusting exitCode.
    return Answer()
        .add("started", r.started ? "1" : "0")
        .add("timedOut", r.timedOut ? "1" : "0")
        .add("exitCode", std::to_string(r.exitCode))
        .add("output", r.output);
}

} // namespace

// Names are compared exactly. Some stand for a single Windows function, others, such as Children
// or DismountVolume, for a series of calls answered as one. An unknown name gives
// ERROR_CALL_NOT_IMPLEMENTED.
Answer RealWin32Api::transact(const Call &c)
{
    const std::string &n = c.name;
    if (n == "CreateFileW")
        return create_file(c);
    if (n == "CloseHandle")
        return CloseHandle(handle_arg(c)) ? Answer() : failed(GetLastError());
    if (n == "DeviceIoControl")
        return device_io_control(c);
    if (n == "ClassInterfaces")
        return class_interfaces(c);
    if (n == "PresentDevices")
        return present_devices(false);
    if (n == "InterfaceDevices")
        return present_devices(true);
    if (n == "Children")
        return child_nodes(c);
    if (n == "CM_Get_Parent")
        return parent_node(c);
    if (n == "DeviceProperty")
        return device_property(c);
    if (n == "FindVolumes")
        return find_volumes();
    if (n == "GetVolumePathNamesForVolumeNameW")
        return volume_path_names(c);
    if (n == "GetVolumeInformationW")
        return volume_information(c);
    if (n == "SetVolumeLabelW")
        return SetVolumeLabelW(widen(c.arg("root")).c_str(), widen(c.arg("label")).c_str())
                   ? Answer()
                   : failed(GetLastError());
    if (n == "GetWindowsDirectoryW") {
        wchar_t buf[MAX_PATH + 1] = {};
        return text_answer("path", buf, GetWindowsDirectoryW(buf, MAX_PATH) != 0);
    }
    if (n == "GetVolumePathNameW") {
        wchar_t buf[MAX_PATH + 1] = {};
        return text_answer("mountPoint", buf,
                           GetVolumePathNameW(widen(c.arg("path")).c_str(), buf, MAX_PATH));
    }
    if (n == "GetVolumeNameForVolumeMountPointW") {
        wchar_t buf[MAX_PATH + 1] = {};
        return text_answer(
            "volume", buf,
            GetVolumeNameForVolumeMountPointW(widen(c.arg("mountPoint")).c_str(), buf, MAX_PATH));
    }
    if (n == "ExistingPageFiles")
        return page_files();
    if (n == "RegisterDeviceNotificationW")
        return register_notification(c);
    if (n == "UnregisterDeviceNotification")
        return UnregisterDeviceNotification(reinterpret_cast<HDEVNOTIFY>(handle_arg(c)))
                   ? Answer()
                   : failed(GetLastError());
    if (n == "FlushVolume")
        return flush_volume(c, false);
    if (n == "DismountVolume")
        return flush_volume(c, true);
    if (n == "RunProcess")
        return run_process(c);
    return failed(ERROR_CALL_NOT_IMPLEMENTED);
}

// Append mode keeps earlier recordings, with the comment line marking where each run begins, and
// binary mode keeps line ends as a bare \n. If the file cannot be opened, calls still pass through
// and nothing is recorded.
RecordingWin32Api::RecordingWin32Api(std::unique_ptr<Win32Api> inner, const std::string &path)
    : m_inner(std::move(inner)), m_file(_wfopen(widen(path).c_str(), L"ab"))
{
    if (m_file)
        std::fprintf(m_file, "# recorded by the Windows backend\n");
}

RecordingWin32Api::~RecordingWin32Api()
{
    if (m_file)
        std::fclose(m_file);
}

Answer RecordingWin32Api::transact(const Call &call)
{
    // Runs before the lock is taken, so a slow device request does not hold up other threads. With
    // several threads, lines therefore follow the order in which calls finished, not the order in
    // which they began.
    const Answer a = m_inner->transact(call);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file) {
        const std::string line = transaction_line(call, a) + "\n";
        std::fwrite(line.data(), 1, line.size(), m_file);
        // Flushed after each line, so the record still reaches up to the last finished call if the
        // process ends abruptly.
        std::fflush(m_file);
    }
    return a;
}

std::unique_ptr<Win32Api> make_system_api()
{
    std::unique_ptr<Win32Api> real = std::make_unique<RealWin32Api>();
    // The environment is read each time an API is made. An unset or empty variable gives the plain
    // executor with no recording.
    const wchar_t *file = _wgetenv(widen(kRecordVariable).c_str());
    if (!file || !*file)
        return real;
    // The recorder takes over ownership of the real API, so the caller holds a single object
    // either way.
    return std::make_unique<RecordingWin32Api>(std::move(real), narrow(file));
}

} // namespace platform::windows
