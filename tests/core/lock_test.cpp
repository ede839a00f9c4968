// The session's locks: the recursive session lock given up and retaken at
// its depth, and the first-come first-served hand-over of the result and
// request mutexes.
#include <gtest/gtest.h>

#include <libldap/internal.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// True once the thread tid sleeps (state S in /proc), waiting up to 10 s.
bool wait_until_asleep(pid_t tid)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t end = text.rfind(')');
        if (end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST(SessionLock, RecursiveAndGivenUpWholly)
{
    quv::SessionMutex lock;
    EXPECT_FALSE(lock.held_by_me());
    EXPECT_EQ(lock.release_all(), 0);
    lock.lock();
    lock.lock();
    lock.lock();
    EXPECT_TRUE(lock.held_by_me());
    EXPECT_EQ(lock.release_all(), 3);
    EXPECT_FALSE(lock.held_by_me());

    // Given up, another thread can take it; taken back, it is held at the
    // same depth again.
    std::atomic<bool> taken{false};
    std::thread other([&] {
        lock.lock();
        taken = lock.held_by_me();
        lock.unlock();
    });
    other.join();
    EXPECT_TRUE(taken.load());
    lock.reacquire(3);
    EXPECT_TRUE(lock.held_by_me());
    lock.unlock();
    lock.unlock();
    EXPECT_TRUE(lock.held_by_me());
    lock.unlock();
    EXPECT_FALSE(lock.held_by_me());
    // Unlocking a lock this thread does not hold changes nothing.
    lock.unlock();
    EXPECT_FALSE(lock.held_by_me());
}

TEST(SessionLock, ResultMutexGoesToItsWaitersInArrivalOrder)
{
    quv::FairMutex mutex;
    mutex.lock();
    constexpr int kWaiters = 6;
    std::mutex order_lock;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; i++) {
        std::atomic<pid_t> tid{0};
        waiters.emplace_back([&, i] {
            tid = static_cast<pid_t>(syscall(SYS_gettid));
            mutex.lock();
            {
                std::lock_guard<std::mutex> guard(order_lock);
                order.push_back(i);
            }
            mutex.unlock();
        });
        while (tid.load() == 0)
            std::this_thread::yield();
        ASSERT_TRUE(wait_until_asleep(tid.load())) << "waiter " << i;
    }
    // Giving it up and asking again at once queues this thread behind them.
    mutex.unlock();
    mutex.lock();
    for (auto &waiter : waiters)
        waiter.join();
    mutex.unlock();
    std::vector<int> expected;
    for (int i = 0; i < kWaiters; i++)
        expected.push_back(i);
    EXPECT_EQ(order, expected);
}

} // namespace
