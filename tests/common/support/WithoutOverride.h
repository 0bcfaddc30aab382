#pragma once
// Root reads and writes whatever the permissions say. While a WithoutOverride
// lives, the calling thread, and every thread it starts meanwhile, lacks the
// rights that override them, as a unit run by another user does; the thread
// gets them back at the end, the threads it started do not. A test starts the
// unit's threads under one to see what a permission change does to them,
// while its own thread still writes anywhere.

#include <gtest/gtest.h>

#include <cstdint>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testsupport {

class WithoutOverride
{
public:
    WithoutOverride() { set(false); }
    ~WithoutOverride() { set(true); }
    WithoutOverride(const WithoutOverride&) = delete;
    WithoutOverride& operator=(const WithoutOverride&) = delete;

private:
    static void set(bool on)
    {
        __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        ASSERT_EQ(syscall(SYS_capget, &hdr, data), 0);
        const uint32_t rights = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
        data[0].effective = on ? data[0].effective | (data[0].permitted & rights) : data[0].effective & ~rights;
        ASSERT_EQ(syscall(SYS_capset, &hdr, data), 0);
    }
};

} // namespace testsupport
