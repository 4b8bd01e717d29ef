// Test helper: descriptor 2 redirected into a temporary file until take(),
// for the logger's complaints on standard error. A process that dies while
// it captures (a sanitizer's report, an uncaught exception, an abort) first
// gives what it captured back to the real standard error, so that the
// report that ended it is seen rather than left in a deleted file.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define ZORV_TEST_SANITIZED 1
#endif

class stderr_capture {
public:
    stderr_capture()
    {
        fflush(stderr);
        std::string path = ::testing::TempDir() + "zorv_log2_XXXXXX";
        fd_ = mkstemp(path.data());
        unlink(path.c_str());
        saved_ = dup(STDERR_FILENO);
        dup2(fd_, STDERR_FILENO);
        on_death_give_back(this);
    }
    ~stderr_capture()
    {
        restore();
        close(fd_);
    }
    stderr_capture(const stderr_capture &) = delete;
    stderr_capture &operator=(const stderr_capture &) = delete;

    std::string take()
    {
        restore();
        std::string out;
        char buf[65536];
        lseek(fd_, 0, SEEK_SET);
        ssize_t n = 0;
        while ((n = read(fd_, buf, sizeof(buf))) > 0) {
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }

private:
    void restore()
    {
        if (saved_ >= 0) {
            on_death_give_back(nullptr);
            fflush(stderr);
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            saved_ = -1;
        }
    }

    // The capture in force, for the death hooks below; they are set once
    // per process and do nothing while none is.
    static std::atomic<stderr_capture *> &active()
    {
        static std::atomic<stderr_capture *> a{nullptr};
        return a;
    }

    // Async-signal-safe: only descriptors. What was captured, then what
    // comes (the report itself when it is written after this), goes to the
    // real standard error.
    static void give_back()
    {
        stderr_capture *c = active().exchange(nullptr);
        if (c == nullptr)
            return;
        dup2(c->saved_, STDERR_FILENO);
        constexpr char head[] = "\n---- standard error captured by the test until it died ----\n";
        (void)!write(STDERR_FILENO, head, sizeof(head) - 1);
        char buf[4096];
        ssize_t n = 0;
        for (off_t at = 0; (n = pread(c->fd_, buf, sizeof(buf), at)) > 0; at += n)
            (void)!write(STDERR_FILENO, buf, static_cast<size_t>(n));
        constexpr char tail[] = "---- end of the captured standard error ----\n";
        (void)!write(STDERR_FILENO, tail, sizeof(tail) - 1);
    }

    static void on_death_give_back(stderr_capture *c)
    {
        active().store(c);
        static const bool hooked = [] {
#ifdef ZORV_TEST_SANITIZED
            __sanitizer_set_death_callback(give_back);
#endif
            static const std::terminate_handler prev = std::set_terminate([] {
                give_back();
                prev();
            });
            struct sigaction sa {};
            sa.sa_handler = [](int sig) {
                give_back();
                signal(sig, SIG_DFL);
                raise(sig);
            };
            sigemptyset(&sa.sa_mask);
            sigaction(SIGABRT, &sa, nullptr);
            return true;
        }();
        (void)hooked;
    }

    int fd_ = -1;
    int saved_ = -1;
};
