#pragma once
// The disks the agent may work on: the machine's own (/sys/block) or files named on the
// command line, which stand in for disks in tests and in the lab.

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Whole reads and writes at an offset, through interruptions and short transfers; a disk
// that ends early fails with EIO (read) or ENOSPC (write).
bool preadAll(int fd, std::uint8_t* p, std::size_t n, std::uint64_t offset);
bool pwriteAll(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t offset);

// A file descriptor closed with its owner.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads and writes of a whole disk at offsets; every call does all of n or fails (errno
// says why).
class DiskIo {
public:
    virtual ~DiskIo() = default;
    virtual bool read(std::uint8_t* p, std::size_t n, std::uint64_t offset) = 0;
    virtual bool write(const std::uint8_t* p, std::size_t n, std::uint64_t offset) = 0;
    // Everything written reaches the disk, and the cache of it is dropped, so that what is
    // read next comes from the disk.
    virtual bool sync() = 0;
};

// The device (or file) opened for reading and writing; nullptr with a reason when it cannot
// be opened.
std::unique_ptr<DiskIo> openDiskIo(const std::string& device, std::string& error);

} // namespace kes::agent
