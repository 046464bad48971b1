// The device list and the device record.
//
// Dlist::DEVICE_INF is one attached bridge: an openable device handle (every
// command facade takes it directly) and a small bag of values keyed by
// integer roles. How the rest of the tool uses it:
//  - open the device with dev.open_fd(), check !dev.is_invalid(), send the
//    commands, and call dev.close_fd() from the same thread. Only one thread
//    holds a device open at a time; a second opener waits up to
//    DeviceLockTimeout for it. close_fd from another thread is ignored.
//  - roles are read with userData into a preset value (the preset stays when
//    the role is absent or holds another type) and written with setUserData.
//    Role reads and writes are safe from any thread: each record guards its
//    map with a mutex of its own, so a worker that reads a record while the
//    GUI thread merges an arrival into it never sees a torn value.
//  - the list belongs to the enumerator (ENUM_DEVICE). Pointers into it
//    (DLIST_SEL) stay valid until the next full search.
#pragma once

#include "bridge/dhandle.h"

#include <QMetaType>

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

namespace Dlist
{

// Roles and the one value type each holds.
enum Role : int {
    RoleDevicePath = 2,      // std::string: the path open_fd opens
    RoleDeviceName = 3,      // std::string: the bridge's name; the display label after a search
    RoleIcSeries = 22,       // ICSeries: the controller model
    RoleTrackId = 23,        // std::uint32_t: 0 when it could not be read or assigned
    RoleIcUuid = 24,         // std::uint32_t: 0xFFFFFFFF when the eFuse read failed
    RoleUsbPort = 25,        // std::string: the port the search found it on, "1-3.2" (controller-port.port)
    RoleInterfacePath = 101, // std::string: identity used to match a removal
    RoleNotifyType = 102,    // std::uint32_t: 1 disk, 2 CD-ROM, 4 volume
    RoleReportedAt = 103,    // std::chrono::steady_clock::time_point: when the system reported the change
    RoleModelIndex = 501,    // QModelIndex: the device's item in the device model
    RoleRowItem = 1000,      // QStandardItem*: column 0 of the device's row
    RoleColumnItem1 = 1001,  // QStandardItem*: columns 1 to 3 (role = 1000 + column)
    RoleColumnItem2 = 1002,
    RoleColumnItem3 = 1003,
};

constexpr std::uint32_t kIcUuidUnknown = 0xFFFFFFFF;

// How long open_fd waits for a device another thread holds open. A setting,
// so that tests need not wait the full time.
std::chrono::milliseconds DeviceLockTimeout();
void setDeviceLockTimeout(std::chrono::milliseconds timeout);

// Logs a role read of the wrong type (the text of the bad cast).
void log_bad_cast(const char *what);

class DEVICE_INF : public dHandle
{
public:
    DEVICE_INF() = default;
    // A new record with the same handle state and a copy of the roles; its
    // lock is free and it has no owner.
    DEVICE_INF(const DEVICE_INF &other);
    // Copies the handle state and the roles; the lock and owner stay.
    DEVICE_INF &operator=(const DEVICE_INF &other);
    // Does not close the handle: every opener calls close_fd.
    ~DEVICE_INF() override = default;

    template <typename T> bool userData(int role, T &out) const
    {
        std::lock_guard<std::mutex> guard(m_dataMutex);
        auto it = m_userData.find(role);
        if (it == m_userData.end())
            return false;
        try {
            out = std::any_cast<T>(it->second);
        } catch (const std::bad_any_cast &e) {
            log_bad_cast(e.what());
            return false;
        }
        return true;
    }

    // String roles: empty when the read fails.
    std::string userData(int role) const;

    template <typename T> void setUserData(int role, T value)
    {
        std::lock_guard<std::mutex> guard(m_dataMutex);
        m_userData[role] = std::any(std::move(value));
    }

    bool hasRole(int role) const;
    // A uint32 role, 0 when absent or of another type (no log).
    std::uint32_t roleValue(int role) const;

    // Copies the given roles of `source` (every role it holds when `roles`
    // is empty) into this record, replacing values and types.
    void copyUserData(const DEVICE_INF &source, const std::vector<int> &roles = {});

    // Same bridge: the same IC UUID (not 0xFFFFFFFF), or the same track ID
    // (not 0). An absent role reads as 0.
    bool operator==(const DEVICE_INF &other) const;
    bool operator!=(const DEVICE_INF &other) const { return !(*this == other); }

    // Takes the device lock and opens RoleDevicePath; the caller checks
    // is_invalid() afterwards.
    DEVICE_INF &open_fd();
    // Whether the calling thread holds the device open. The record is shared
    // between threads: while one thread holds it, the handle is valid, but
    // for every other thread (one whose open_fd timed out, say) the record
    // reads as not open, so that it never sends commands on another
    // thread's handle. The command facades see the handle itself.
    bool is_invalid() const;
    // Closes and releases the lock; 0, or -1 when the close failed (the lock
    // is then still held). Ignored (0) from a thread other than the opener.
    int close_fd();
    // How many other threads are waiting in open_fd for this record's lock.
    int waiting() const;

private:
    std::map<int, std::any> snapshot() const;
    void release_lock();

    std::map<int, std::any> m_userData;
    mutable std::mutex m_dataMutex;
    mutable std::mutex m_lockMutex;
    std::condition_variable m_lockCond;
    int m_lockState = 0;                    // 0 free, -1 held
    int m_waiting = 0;                      // openers inside the wait below; under m_lockMutex
    std::atomic<std::thread::id> m_owner{}; // the thread that last took the lock; never cleared
};

using DLIST_SEL = std::vector<DEVICE_INF *>;

class list
{
public:
    virtual ~list() = default;
    // The first record whose uint32 role equals `value` (absent reads as 0).
    DEVICE_INF *findByRole(int role, std::uint32_t value);

    std::vector<DEVICE_INF> devices; // in enumeration order
};

// Registers "Dlist::DEVICE_INF" and "Dlist::DLIST_SEL". Safe to call often.
void register_meta_types();

} // namespace Dlist

Q_DECLARE_METATYPE(Dlist::DEVICE_INF)
Q_DECLARE_METATYPE(Dlist::DLIST_SEL)
Q_DECLARE_METATYPE(Dlist::list *)
