#include "daemon/connection_watch.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include "daemon/unsent_answers.hpp"
#include "kestrum/env/settings.hpp"
#include "kestrum/error/error.hpp"
#include "kestrum/error/os_error.hpp"
#include "kestrum/log/log.hpp"

namespace kestrum::daemon {

namespace {

constexpr std::string_view kTarget = "kestrum_client";

// The refusal warning is repeated at most this often per listener.
constexpr auto kWarningInterval = std::chrono::seconds(10);

// The thread looks at its deadlines at least this often, whatever it waits for.
constexpr auto kLongestWait = std::chrono::milliseconds(1000);

// The descriptors below which connection_of() and call_arrived() (after a connection's first
// call) need no lock: the process's descriptor limit, up to a million (8 bytes each).
std::size_t on_fd_table_size() {
    constexpr rlim_t kLargest = rlim_t{1} << 20;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
    return static_cast<std::size_t>(limit.rlim_cur == RLIM_INFINITY ? kLargest : std::min(limit.rlim_cur, kLargest));
}

// The epoll event data of a connection: its serial and the descriptor gRPC holds. The wake-up
// descriptor is told apart by a serial no connection has.
constexpr std::uint32_t kWakeSerial = std::numeric_limits<std::uint32_t>::max();

std::uint64_t pack(int fd, std::uint32_t serial) {
    return (std::uint64_t{serial} << 32) | static_cast<std::uint32_t>(fd);
}

int fd_of(ConnectionId id) { return static_cast<int>(static_cast<std::uint32_t>(id)); }
std::uint32_t serial_of(ConnectionId id) { return static_cast<std::uint32_t>(id >> 32); }

// A descriptor table entry: the connection's serial and whether it has called.
std::uint64_t entry(std::uint32_t serial, bool called) { return (std::uint64_t{serial} << 1) | (called ? 1 : 0); }

// The descriptor in a peer named "fd:N"; -1 for any other peer.
int descriptor_of(std::string_view peer) {
    constexpr std::string_view kPrefix = "fd:";
    if (peer.substr(0, kPrefix.size()) != kPrefix) return -1;
    peer.remove_prefix(kPrefix.size());
    int fd = -1;
    auto [end, ec] = std::from_chars(peer.data(), peer.data() + peer.size(), fd);
    if (ec != std::errc() || end != peer.data() + peer.size()) return -1;
    return fd;
}

}  // namespace

ConnectionLimits connection_limits_from_settings() {
    ConnectionLimits limits;
    limits.max_connections = static_cast<std::size_t>(
        std::min<std::uint64_t>(env::KESTRUM_SDK_MAX_CONNECTIONS.get(), std::numeric_limits<std::size_t>::max()));
    // Saturated well below the clock's range: the deadline is added to a time point.
    constexpr std::uint64_t kLongest = std::uint64_t{1} << 40;
    limits.first_request_timeout = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min(env::KESTRUM_SDK_FIRST_REQUEST_TIMEOUT_MS.get(), kLongest)));
    limits.answer_send_timeout = answer_send_timeout_from_settings();
    // gRPC takes the bound as an int.
    limits.max_calls_per_connection = static_cast<std::size_t>(std::min<std::uint64_t>(
        env::KESTRUM_SDK_MAX_CALLS_PER_CONNECTION.get(), std::numeric_limits<std::int32_t>::max()));
    return limits;
}

ConnectionWatch::ConnectionWatch(ConnectionLimits limits, std::string_view listener)
    : limits_(limits), listener_(listener) {
    on_fd_size_ = on_fd_table_size();
    on_fd_ = std::make_unique<std::atomic<std::uint64_t>[]>(on_fd_size_);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw last_os_error().context("failed to watch SDK connections");
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = pack(-1, kWakeSerial);
    if (wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
        Error error = last_os_error().context("failed to watch SDK connections");
        if (wake_ >= 0) ::close(wake_);
        ::close(epoll_);
        throw error;
    }
    thread_ = std::thread([this] { run(); });
}

ConnectionWatch::~ConnectionWatch() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake();
    thread_.join();
    for (auto& [fd, conn] : open_) ::close(conn.duplicate);
    ::close(wake_);
    ::close(epoll_);
}

void ConnectionWatch::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
}

bool ConnectionWatch::admit(int fd) {
    std::unique_lock lock(mu_);
    const auto now = Clock::now();
    if (open_.size() >= limits_.max_connections) {
        ++refused_since_warning_;
        if (last_warning_ == Clock::time_point{} || now - last_warning_ >= kWarningInterval) {
            const std::size_t refused = std::exchange(refused_since_warning_, 0);
            last_warning_ = now;
            lock.unlock();
            KESTRUM_LOG_WARN(kTarget, "SDK connection limit reached; closing new connections",
                             log::field("listener", listener_), log::field("max_connections", limits_.max_connections),
                             log::field("refused", refused));
        }
        return false;
    }
    // A descriptor that gRPC has closed may come back from accept before its hang-up was read:
    // that connection is gone, so its entry goes.
    if (open_.count(fd) != 0) forget_locked(fd);
    const int duplicate = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (duplicate < 0) return false;
    const std::uint32_t serial = next_serial_++ % kWakeSerial;
    // No event asked for: epoll always reports a hang-up and an error, and nothing else is wanted
    // (the bytes are gRPC's).
    epoll_event ev{};
    ev.events = 0;
    ev.data.u64 = pack(fd, serial);
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, duplicate, &ev) != 0) {
        ::close(duplicate);
        return false;
    }
    open_.emplace(fd, Connection{duplicate, serial, false, false});
    if (static_cast<std::size_t>(fd) < on_fd_size_) on_fd_[fd].store(entry(serial, false), std::memory_order_release);
    if (limits_.first_request_timeout.count() == 0) return true;
    const bool first = deadlines_.empty();
    deadlines_.push_back(Deadline{now + limits_.first_request_timeout, fd, serial});
    lock.unlock();
    if (first) wake();
    return true;
}

ConnectionId ConnectionWatch::connection_of(std::string_view peer) {
    const int fd = descriptor_of(peer);
    if (fd < 0) return kNoConnection;
    if (static_cast<std::size_t>(fd) < on_fd_size_) {
        return pack(fd, static_cast<std::uint32_t>(on_fd_[fd].load(std::memory_order_acquire) >> 1));
    }
    std::lock_guard lock(mu_);
    auto it = open_.find(fd);
    return it == open_.end() ? kNoConnection : pack(fd, it->second.serial);
}

void ConnectionWatch::call_arrived(ConnectionId connection) {
    if (connection == kNoConnection) return;
    const int fd = fd_of(connection);
    const std::uint32_t serial = serial_of(connection);
    const bool in_table = static_cast<std::size_t>(fd) < on_fd_size_;
    if (in_table && on_fd_[fd].load(std::memory_order_relaxed) == entry(serial, true)) return;
    std::lock_guard lock(mu_);
    auto it = open_.find(fd);
    // A connection gone, or one admitted on its descriptor since: the note is not theirs.
    if (it == open_.end() || it->second.serial != serial) return;
    it->second.called = true;
    if (in_table) on_fd_[fd].store(entry(serial, true), std::memory_order_relaxed);
}

void ConnectionWatch::cut_unless_released(ConnectionId connection, std::weak_ptr<const void> held,
                                          std::chrono::milliseconds grace) {
    if (connection == kNoConnection) return;
    const int fd = fd_of(connection);
    const std::uint32_t serial = serial_of(connection);
    std::unique_lock lock(mu_);
    auto it = open_.find(fd);
    // A connection already gone has dropped what it held.
    if (it == open_.end() || it->second.serial != serial) return;
    // Answers of clients that read are let go long before they come due: those at either end are
    // dropped here (new entries mostly go at the back), so the list holds about the answers
    // still unsent, not every answer of the last `grace`.
    while (!overdue_.empty() && overdue_.front().held.expired()) overdue_.pop_front();
    while (!overdue_.empty() && overdue_.back().held.expired()) overdue_.pop_back();
    const auto now = Clock::now();
    const auto at = now + grace;
    auto place = std::upper_bound(overdue_.begin(), overdue_.end(), at,
                                  [](Clock::time_point t, const Overdue& o) { return t < o.at; });
    // The thread looks at its lists at least once per kLongestWait and then waits no longer
    // than the first entry's time: an entry that comes due later than that needs no wake-up.
    const bool wake_now = place == overdue_.begin() && grace < kLongestWait;
    overdue_.insert(place, Overdue{at, fd, serial, std::move(held)});
    lock.unlock();
    if (wake_now) wake();
}

std::size_t ConnectionWatch::open() {
    std::lock_guard lock(mu_);
    return open_.size();
}

bool ConnectionWatch::wait_until_none_open(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return none_open_.wait_for(lock, limit, [this] { return open_.empty(); });
}

void ConnectionWatch::cut_all() {
    std::lock_guard lock(mu_);
    for (auto& [fd, conn] : open_) ::shutdown(conn.duplicate, SHUT_RDWR);
}

void ConnectionWatch::forget_locked(int fd) {
    auto it = open_.find(fd);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, it->second.duplicate, nullptr);
    ::close(it->second.duplicate);
    open_.erase(it);
    if (open_.empty()) none_open_.notify_all();
}

void ConnectionWatch::run() {
    constexpr int kBatch = 64;
    epoll_event events[kBatch];
    std::chrono::milliseconds wait = kLongestWait;
    for (;;) {
        const int n = ::epoll_wait(epoll_, events, kBatch, static_cast<int>(wait.count()));
        std::lock_guard lock(mu_);
        if (stopping_) return;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t data = events[i].data.u64;
            const auto serial = static_cast<std::uint32_t>(data >> 32);
            if (serial == kWakeSerial) {
                std::uint64_t count;
                [[maybe_unused]] auto r = ::read(wake_, &count, sizeof count);
                continue;
            }
            const int fd = static_cast<int>(static_cast<std::uint32_t>(data));
            auto it = open_.find(fd);
            if (it != open_.end() && it->second.serial == serial) forget_locked(fd);
        }
        wait = cut_due_locked(Clock::now());
    }
}

std::chrono::milliseconds ConnectionWatch::cut_due_locked(Clock::time_point now) {
    // The connection named, if it is still the one that was meant and not cut already (an
    // answer's bound and its loan's may both come due). Its hang-up comes next.
    auto still_open = [this](int fd, std::uint32_t serial) -> Connection* {
        auto it = open_.find(fd);
        return it == open_.end() || it->second.serial != serial || it->second.cut ? nullptr : &it->second;
    };
    // Connections past their deadline without a call are cut.
    while (!deadlines_.empty() && deadlines_.front().at <= now) {
        const Deadline d = deadlines_.front();
        deadlines_.pop_front();
        auto* conn = still_open(d.fd, d.serial);
        if (conn == nullptr || conn->called) continue;
        KESTRUM_LOG_DEBUG(kTarget, "closing SDK connection that sent no request in time",
                          log::field("listener", listener_));
        conn->cut = true;
        ::shutdown(conn->duplicate, SHUT_RDWR);
    }
    // So are connections whose answer still holds its memory when its time is up.
    while (!overdue_.empty() && overdue_.front().at <= now) {
        const Overdue d = std::move(overdue_.front());
        overdue_.pop_front();
        auto* conn = still_open(d.fd, d.serial);
        if (conn == nullptr || d.held.expired()) continue;
        KESTRUM_LOG_WARN(kTarget, "closing SDK connection whose answer outlived its deadline",
                         log::field("listener", listener_));
        conn->cut = true;
        ::shutdown(conn->duplicate, SHUT_RDWR);
    }
    auto next = Clock::time_point::max();
    if (!deadlines_.empty()) next = deadlines_.front().at;
    if (!overdue_.empty()) next = std::min(next, overdue_.front().at);
    if (next == Clock::time_point::max()) return kLongestWait;
    return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(next - now), std::chrono::milliseconds(1),
                      kLongestWait);
}

}  // namespace kestrum::daemon
