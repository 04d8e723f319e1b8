#pragma once
// The disks the agent may work on: the machine's own (/sys/block) or files named on the
// command line, which stand in for disks in tests and in the lab.

#include <cstdint>
#include <string>
#include <vector>

namespace kes::agent {

struct Disk {
    std::string device; // "/dev/sda", or the file's path
    std::uint64_t size = 0;
    std::string model;
    std::string serial;
};

// "PATH[,serial=S][,model=M]": a regular file (its size is the disk's) or a block device.
// False with a reason when the path is neither or an option is unknown.
bool parseDiskOption(const std::string& text, Disk& disk, std::string& error);

// The machine's whole disks from /sys/block (no partitions, loop, RAM or optical devices).
std::vector<Disk> systemDisks(const std::string& sysBlock = "/sys/block");

// The size of an open disk (file or block device); 0 when it cannot be told.
std::uint64_t diskSize(int fd);

} // namespace kes::agent
