// Test helpers shared by the logger's suites: a file read whole, an
// integer passed as log2_ioctl's argument pointer, the threads of a name.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline const void *as_arg(intptr_t v)
{
    return reinterpret_cast<const void *>(v);
}

// The task directories of the threads named name, in the order a walk of
// /proc/self/task finds them.
inline std::vector<std::string> tasks_named(const char *name)
{
    std::vector<std::string> found;
    DIR *d = opendir("/proc/self/task");
    if (d == nullptr)
        return found;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        if (slurp(task + "/comm") == std::string(name) + "\n")
            found.push_back(task);
    }
    closedir(d);
    return found;
}

// Threads of the process named name, now.
inline int threads_named(const char *name)
{
    return static_cast<int>(tasks_named(name).size());
}

// Threads named name at one moment. A walk is no snapshot: a thread that
// gives up the name and another that takes it during one walk are both
// found. One found earlier and still so named once the walk is over bore
// the name all along, so also when the last one was found.
inline int threads_named_at_once(const char *name)
{
    const std::vector<std::string> found = tasks_named(name);
    int n = found.empty() ? 0 : 1;
    for (size_t i = 0; i + 1 < found.size(); i++) {
        if (slurp(found[i] + "/comm") == std::string(name) + "\n")
            n++;
    }
    return n;
}
