/*
 * Keeps the device records usable from several threads with two separate mutexes per record: one
 * guards the role map, the other guards the state of the device lock. open_fd takes the device
 * lock, waiting with a deadline, and then opens the path held in the roles; close_fd gives the
 * lock back once the handle is closed. The thread that took the lock is remembered, and is_invalid
 * compares against it, so the same record can read as open in one thread and as not open in
 * another.
 */
#include "qtbridge/disklist.h"

#include "common/log.h"

namespace Dlist
{

namespace
{

std::atomic<long long> g_lockTimeoutMs{10000};

} // namespace

std::chrono::milliseconds DeviceLockTimeout()
{
    return std::chrono::milliseconds(g_lockTimeoutMs.load());
}

void setDeviceLockTimeout(std::chrono::milliseconds timeout)
{
    g_lockTimeoutMs.store(timeout.count());
}

void log_bad_cast(const char *what)
{
    MP_LOG(LogLevel::Critical, "Dlist::DEVICE_INF::userData", "%s", what);
}

DEVICE_INF::DEVICE_INF(const DEVICE_INF &other) : dHandle(other), m_userData(other.snapshot()) {}

DEVICE_INF &DEVICE_INF::operator=(const DEVICE_INF &other)
{
    if (this == &other)
        return *this;
    dHandle::operator=(other);
    // The other record's mutex is released again before this one's is taken. Holding both would
    // let two threads that assign a to b and b to a wait for each other forever.
    std::map<int, std::any> data = other.snapshot();
    std::lock_guard<std::mutex> guard(m_dataMutex);
    m_userData = std::move(data);
    return *this;
}

std::map<int, std::any> DEVICE_INF::snapshot() const
{
    std::lock_guard<std::mutex> guard(m_dataMutex);
    return m_userData;
}

std::string DEVICE_INF::userData(int role) const
{
    std::string s;
    if (!userData(role, s))
        return {};
    return s;
}

bool DEVICE_INF::hasRole(int role) const
{
    std::lock_guard<std::mutex> guard(m_dataMutex);
    return m_userData.count(role) != 0;
}

std::uint32_t DEVICE_INF::roleValue(int role) const
{
    std::lock_guard<std::mutex> guard(m_dataMutex);
    auto it = m_userData.find(role);
    if (it == m_userData.end())
        return 0;
    // The pointer form of any_cast returns null for another type instead of throwing, so a
    // mismatch becomes 0.
    const auto *v = std::any_cast<std::uint32_t>(&it->second);
    return v ? *v : 0;
}

void DEVICE_INF::copyUserData(const DEVICE_INF &source, const std::vector<int> &roles)
{
    if (&source == this)
        return;
    std::map<int, std::any> from = source.snapshot();
    std::lock_guard<std::mutex> guard(m_dataMutex);
    if (roles.empty()) {
        for (auto &kv : from)
            m_userData[kv.first] = std::move(kv.second);
        return;
    }
    // A role that the source lacks is skipped, so the value held here survives.
    for (int role : roles) {
        auto it = from.find(role);
        if (it != from.end())
            m_userData[role] = it->second;
    }
}

bool DEVICE_INF::operator==(const DEVICE_INF &other) const
{
    const std::uint32_t uuid = roleValue(RoleIcUuid);
    // An unknown UUID never counts as a match, even when both records hold 0xFFFFFFFF; the track
    // IDs decide then.
    if (uuid != kIcUuidUnknown && uuid == other.roleValue(RoleIcUuid))
        return true;
    const std::uint32_t track = roleValue(RoleTrackId);
    return track != 0 && track == other.roleValue(RoleTrackId);
}

bool DEVICE_INF::is_invalid() const
{
    // The owner is checked as well as the handle because m_owner keeps its value after a release;
    // from then on it is the closed handle that makes the record read as invalid.
    return m_owner.load() != std::this_thread::get_id() || dHandle::is_invalid();
}

DEVICE_INF &DEVICE_INF::open_fd()
{
    // Only the holder's own second open is a no-op; any other thread waits
    // for the lock even though the handle it would see is valid.
    if (!is_invalid()) {
        MP_LOG(LogLevel::Debug, "Dlist::DEVICE_INF::open_fd", "fd already opend.");
        // Opens aren't counted: after a nested open_fd, the first close_fd closes the device for
        // both.
        return *this;
    }
    {
        std::unique_lock<std::mutex> lock(m_lockMutex);
        const auto deadline = std::chrono::steady_clock::now() + DeviceLockTimeout();
        ++m_waiting;
        // The predicate is tested again after each wake-up, so a spurious one doesn't end the
        // wait, and the deadline stays fixed however often that happens.
        const bool free = m_lockCond.wait_until(lock, deadline, [this] { return m_lockState == 0; });
        --m_waiting;
        if (!free) {
            lock.unlock();
            MP_LOG(LogLevel::Debug, "Dlist::DEVICE_INF::open_fd", "Acquire mutex fail.");
            return *this;
        }
        m_lockState = -1;
        m_owner = std::this_thread::get_id();
    }
    // A handle still valid here came with a copy of another record, which
    // owns that device and will close it: forget it, never close it.
    if (!dHandle::is_invalid())
        dHandle::operator=(dHandle());
    // A failed open gives the lock back at once, so a caller that finds the record invalid has
    // nothing to close.
    if (open(userData(RoleDevicePath)) != 0)
        release_lock();
    return *this;
}

int DEVICE_INF::close_fd()
{
    if (std::this_thread::get_id() != m_owner.load())
        return 0;
    if (!dHandle::is_invalid()) {
        const int rc = close();
        // After a failed close the lock stays held, so the same thread can call close_fd again.
        if (rc == 0)
            release_lock();
        return rc;
    }
    MP_LOG(LogLevel::Debug, "Dlist::DEVICE_INF::close_fd", "fd is invalid prior to close.");
    release_lock();
    return 0;
}

int DEVICE_INF::waiting() const
{
    std::lock_guard<std::mutex> lock(m_lockMutex);
    return m_waiting;
}

void DEVICE_INF::release_lock()
{
    {
        std::lock_guard<std::mutex> lock(m_lockMutex);
        m_lockState = 0;
    }
    // One waiter is enough to wake, since only one can take the lock.
    m_lockCond.notify_one();
}

DEVICE_INF *list::findByRole(int role, std::uint32_t value)
{
    // An absent role reads as 0, so a search for 0 also finds records without the role; callers
    // should rule out 0 first. The returned pointer lasts only until the vector is cleared or
    // reallocates.
    for (DEVICE_INF &d : devices)
        if (d.roleValue(role) == value)
            return &d;
    return nullptr;
}

void register_meta_types()
{
    // Queued signals between threads copy their arguments through the meta type system, which
    // needs these names registered.
    qRegisterMetaType<Dlist::DEVICE_INF>("Dlist::DEVICE_INF");
    qRegisterMetaType<Dlist::DLIST_SEL>("Dlist::DLIST_SEL");
    qRegisterMetaType<Dlist::list *>("Dlist::list*");
}

} // namespace Dlist
