// Test helper: the kernel's TCP socket tables (/proc/net/tcp and tcp6) as
// rows, for tests that look at sockets from outside: who listens on a port,
// what state a connection is in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct tcp_row {
    uint32_t local_port;
    uint32_t remote_port;
    unsigned state;     // the kernel's number: 0x0A listening, 0x04 FIN-WAIT-1
    std::string inode;  // as in a descriptor's "socket:[inode]"
};

inline std::vector<tcp_row> tcp_rows()
{
    std::vector<tcp_row> rows;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        FILE *f = fopen(table, "r");
        if (f == nullptr)
            continue;
        char line[512];
        while (fgets(line, sizeof(line), f) != nullptr) {
            // sl local remote st tx:rx tr:when retransmits uid timeout inode
            char local[64], remote[64], inode[32];
            unsigned state = 0;
            if (sscanf(line, "%*d: %63s %63s %x %*s %*s %*s %*u %*u %31s", local, remote, &state, inode) != 4)
                continue;
            const char *lc = strrchr(local, ':');
            const char *rc = strrchr(remote, ':');
            if (lc != nullptr && rc != nullptr)
                rows.push_back({static_cast<uint32_t>(strtoul(lc + 1, nullptr, 16)),
                                static_cast<uint32_t>(strtoul(rc + 1, nullptr, 16)), state, inode});
        }
        fclose(f);
    }
    return rows;
}
